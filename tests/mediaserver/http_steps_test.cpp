// The media server's request steps one by one: parse, resolve, range, answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mediaserver/http_server.h"

namespace kv::media_http {
namespace {

// Renders an optional range bound for a trace message, printing "none" when the bound is absent.
std::string Show(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : "none";
}

// The target is the request path with one leading slash removed, so "/a.mp4" gives "a.mp4", "//"
// gives "/" and "/" gives "". In the shown cases a POST and a request line without a version both
// parse, but with an empty target.
TEST(MediaHttpSteps, ParseRequestHead) {
  struct Case {
    const char* what;
    std::string request;
    bool parsed;
    std::string method, target;
    // The expected values mirror the RequestHead fields checked in the loop, so a table row reads
    // like the parsed head.
    bool has_version, keep_alive, features;
    std::optional<std::string> range;
  } cases[] = {
      {"plain GET", "GET /a.mp4 HTTP/1.1\r\nHost: h\r\n\r\n", true, "GET", "a.mp4", true, false,
       false, std::nullopt},
      {"no space: nothing to answer", "GARBAGE\r\n\r\n", false, "", "", false, false, false,
       std::nullopt},
      {"the pushed file", "GET // HTTP/1.1\r\n\r\n", true, "GET", "/", true, false, false,
       std::nullopt},
      {"empty target", "GET / HTTP/1.1\r\n\r\n", true, "GET", "", true, false, false, std::nullopt},
      {"no version", "GET /a.mp4\r\n\r\n", true, "GET", "", false, false, false, std::nullopt},
      {"other method: no target", "POST /a.mp4 HTTP/1.1\r\n\r\n", true, "POST", "", false, false,
       false, std::nullopt},
      {"keep-alive, features and range",
       "HEAD /a.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\ngetcontentFeatures.dlna.org: 1\r\n"
       "Range: bytes=1-2\r\n\r\n",
       true, "HEAD", "a.mp4", true, true, true, "bytes=1-2"},
      {"features need the value 1", "GET /a HTTP/1.1\r\nGETCONTENTFEATURES.DLNA.ORG: 0\r\n\r\n",
       true, "GET", "a", true, false, false, std::nullopt},
      {"names without case, values trimmed",
       "GET /a HTTP/1.1\r\nconnection:Keep-Alive\r\nRANGE:  bytes=1-2 \r\n"
       "GetContentFeatures.DLNA.ORG:1\r\n\r\n",
       true, "GET", "a", true, true, true, "bytes=1-2"},
      {"the first of repeated headers",
       "GET /a HTTP/1.1\r\nRange: bytes=1-2\r\nRange: bytes=3-4\r\n\r\n", true, "GET", "a", true,
       false, false, "bytes=1-2"},
      {"nothing after the head counts",
       "GET /a HTTP/1.1\r\n\r\nRange: bytes=1-2\r\nConnection: Keep-Alive\r\n\r\n", true, "GET",
       "a", true, false, false, std::nullopt},
      {"the version only on the request line", "GET /a\r\nX: HTTP\r\n\r\n", true, "GET", "", false,
       false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<RequestHead> head = ParseRequestHead(c.request);
    // ASSERT leaves the whole test on the first row whose parse result differs, because a mismatch
    // here makes the field checks meaningless.
    ASSERT_EQ(head.has_value(), c.parsed);
    // Rows that are expected not to parse carry no meaningful fields, so they are not compared.
    if (!head) continue;
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->target, c.target);
    EXPECT_EQ(head->has_version, c.has_version);
    EXPECT_EQ(head->keep_alive, c.keep_alive);
    EXPECT_EQ(head->wants_content_features, c.features);
    EXPECT_EQ(head->range, c.range);
  }
}

TEST(MediaHttpSteps, TransferModeAsked) {
  struct Case {
    const char* what;
    std::string header;
    bool picture;
    std::optional<std::string> answer;  // nullopt: 406
  } cases[] = {
      {"not asked: video streams", "", false, "Streaming"},
      {"not asked: a picture is interactive", "", true, "Interactive"},
      {"Streaming for a video", "transferMode.dlna.org: Streaming\r\n", false, "Streaming"},
      {"value without case", "TRANSFERMODE.DLNA.ORG: streaming\r\n", false, "Streaming"},
      {"Interactive for a picture", "transferMode.dlna.org: Interactive\r\n", true, "Interactive"},
      {"Background for either", "transferMode.dlna.org: Background\r\n", true, "Background"},
      {"Interactive for a video", "transferMode.dlna.org: Interactive\r\n", false, std::nullopt},
      {"Streaming for a picture", "transferMode.dlna.org: Streaming\r\n", true, std::nullopt},
      {"unknown mode", "transferMode.dlna.org: Fast\r\n", false, std::nullopt},
      {"empty mode", "transferMode.dlna.org:\r\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each request is one fixed GET line, then the row's header line, then the blank line that
    // ends the head; an empty header sends no transferMode at all.
    std::optional<RequestHead> head = ParseRequestHead("GET /a HTTP/1.1\r\n" + c.header + "\r\n");
    ASSERT_TRUE(head);
    // No row sends a TimeSeekRange header, so time_seek must stay false throughout.
    EXPECT_FALSE(head->time_seek);
    EXPECT_EQ(TransferModeAnswer(head->transfer_mode, c.picture), c.answer);
  }
  // A time-seek request sets time_seek but leaves transfer_mode unset, since it carries no
  // transferMode header.
  std::optional<RequestHead> seek = ParseRequestHead(
      "GET /a HTTP/1.1\r\nTimeSeekRange.dlna.org: npt=10-\r\nrealTimeInfo.dlna.org: "
      "DLNA.ORG_TLAG=*\r\n\r\n");
  ASSERT_TRUE(seek);
  EXPECT_TRUE(seek->time_seek);
  EXPECT_FALSE(seek->transfer_mode);
}

// ResolveName turns a request target into a folder and file name, using the path of the pushed
// file as the folder to serve from.
TEST(MediaHttpSteps, ResolveName) {
  const std::string served = "/m/film.mp4";
  struct Case {
    const char* what;
    std::string target, served;
    std::optional<std::string> name;  // nullopt: answered as missing
  } cases[] = {
      {"encoded name", "_61_00.mp4", served, "a.mp4"},
      {"the pushed file", "/", served, "film.mp4"},
      {"nothing pushed", "_61_00.mp4", "", std::nullopt},
      {"pushed path without folder", "_61_00.mp4", "film.mp4", std::nullopt},
      {"empty name", "", served, std::nullopt},
      {"decodes to ..", "_2E_00_2E_00", served, std::nullopt},
      {"decodes to a path", "_61_00_2F_00_62_00.mp4", served, std::nullopt},
      {"a decoded leading slash is dropped", "_2F_00_61_00.mp4", served, "a.mp4"},
      {"does not decode", "_61.mp4", served, std::nullopt},
      {"not a media file", "_61_00.txt", served, std::nullopt},
      {"a hidden media file", "_2E_00_61_00.mp4", served, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ResolvedName> resolved = ResolveName(c.target, c.served);
    ASSERT_EQ(resolved.has_value(), c.name.has_value());
    if (!resolved) continue;
    // The folder comes from the served path, not the target, so every resolved row expects "/m/"
    // with its trailing slash; a served path without a folder ("film.mp4") resolves nothing.
    EXPECT_EQ(resolved->folder, "/m/");
    EXPECT_EQ(resolved->name, *c.name);
  }
}

// Names are servable by media extension, matched without case ("Song.MP3"), and hidden names are
// refused; the pushed name itself is servable even when hidden or not media. An empty name is
// refused even when the pushed name is also empty.
TEST(MediaHttpSteps, ServableNames) {
  struct Case {
    const char* name;
    const char* pushed;
    bool servable;
  } cases[] = {
      {"film.mkv", "x.mp4", true},
      {"Song.MP3", "x.mp4", true},
      {"photo.jpeg", "x.mp4", true},
      {"list.m3u8", "x.mp4", true},
      {"notes.txt", "x.mp4", false},
      {"id_rsa", "x.mp4", false},
      {".secret", "x.mp4", false},
      {".hidden.mp4", "x.mp4", false},
      {"film.mp4.part", "x.mp4", false},
      {"", "x.mp4", false},
      {"..", "x.mp4", false},
      {"data.xyz", "data.xyz", true},
      {".pushed.mp4", ".pushed.mp4", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsServableName(c.name, c.pushed), c.servable);
  }
}

TEST(MediaHttpSteps, RangeOffsetAndLength) {
  // One file size of 1000 bytes is used for every table row.
  constexpr int64_t kSize = 1000;
  using K = RangeAnswer::Kind;
  struct Case {
    std::optional<std::string> header;
    K kind;
    // For kWhole the expected offset and length are 0 and the file size; for kUnsatisfiable both
    // are 0.
    int64_t offset, length;
  } cases[] = {
      {std::nullopt, K::kWhole, 0, 1000},
      {"bytes=100-", K::kPartial, 100, 900},
      {"bytes=100-199", K::kPartial, 100, 100},
      {"bytes=0-9", K::kPartial, 0, 10},
      {"bytes=10-19,30-39", K::kPartial, 10, 10},
      {"bytes=900-5000", K::kPartial, 900, 100},
      {"bytes=990-99999999999999999999", K::kPartial, 990, 10},
      {"bytes=-500", K::kPartial, 500, 500},
      {"bytes=-1", K::kPartial, 999, 1},
      {"bytes=-5000", K::kPartial, 0, 1000},
      {"bytes=0-0", K::kPartial, 0, 1},
      {"bytes=999-", K::kPartial, 999, 1},
      {"BYTES = 1-2 , 5-6", K::kPartial, 1, 2},
      {"bytes=995--3", K::kWhole, 0, 1000},
      {"bytes=-", K::kWhole, 0, 1000},
      {"bytes=+1-2", K::kWhole, 0, 1000},
      {"bytes=1-x", K::kWhole, 0, 1000},
      {"bytes=500-100", K::kWhole, 0, 1000},
      {"bytes=100", K::kWhole, 0, 1000},
      {"items=1-2", K::kWhole, 0, 1000},
      {"bytes=-0", K::kUnsatisfiable, 0, 0},
      {"bytes=1000-", K::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", K::kUnsatisfiable, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("no header"));
    std::optional<ByteRange> range;
    // A row without a header leaves range empty, which must answer the whole file.
    if (c.header) range = ParseRangeHeader(*c.header);
    if (range) SCOPED_TRACE(Show(range->first) + "-" + Show(range->last));
    // Worked examples from the table: "bytes=100-199" gives length 199-100+1 = 100,
    // "bytes=900-5000" is clipped to 100 bytes at the end of the file, "bytes=-500" takes the last
    // 500 bytes starting at 1000-500 = 500, and a suffix larger than the file, "bytes=-5000",
    // starts at 0.
    RangeAnswer answer = GetRangeOffsetAndLength(range, kSize);
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.offset, c.offset);
    EXPECT_EQ(answer.length, c.length);
  }
  // An empty file has no byte to start at; a suffix of it is the whole (empty) file.
  EXPECT_EQ(GetRangeOffsetAndLength(ParseRangeHeader("bytes=0-"), 0).kind, K::kUnsatisfiable);
  // A whole answer here means a 200 with an empty body rather than a 416.
  EXPECT_EQ(GetRangeOffsetAndLength(ParseRangeHeader("bytes=-10"), 0).kind, K::kWhole);
}

TEST(MediaHttpSteps, FileAnswerHeader) {
  // The date is passed in rather than read from the clock, so the expected header text is fixed.
  const std::string date = "Sun, 13 Dec 2026 04:00:00 GMT";
  FileAnswer whole;
  whole.content_type = "video/mp4";
  whole.size = 1000;
  whole.range = {RangeAnswer::kWhole, 0, 1000};
  // Each variant copies an earlier answer and changes only the fields its row tests.
  FileAnswer partial = whole;
  partial.range = {RangeAnswer::kPartial, 100, 50};
  partial.keep_alive = true;
  FileAnswer picture = whole;
  picture.content_type = "image/jpeg";
  picture.picture = true;
  // Without its own features string, the picture's contentFeatures line uses the default value
  // shown in its expected text.
  picture.content_features = true;
  FileAnswer profiled = picture;
  profiled.features = "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=X";
  // A transfer mode that is set is written as given, replacing the Interactive a picture would
  // otherwise get.
  profiled.transfer_mode = "Background";
  FileAnswer unsatisfiable = whole;
  unsatisfiable.range = {RangeAnswer::kUnsatisfiable, 0, 0};
  // Even with content features asked for, the 416 answer carries neither contentFeatures nor
  // transferMode and has Content-Length 0.
  unsatisfiable.content_features = true;
  // These lines follow the status line in every answer, in this order.
  const std::string head = "Date: " + date + "\r\nServer: MiniHttpd\r\nAccept-Ranges: bytes\r\n";
  struct Case {
    const char* what;
    // The rows hold references to the local answers above, which outlive the loop.
    const FileAnswer& answer;
    std::string expected;
  } cases[] = {
      {"whole", whole,
       "HTTP/1.1 200 OK\r\n" + head +
           "Content-Length: 1000\r\nConnection: close\r\nContent-Type: video/mp4\r\n"
           "transferMode.dlna.org: Streaming\r\n\r\n"},
      {"partial", partial,
       "HTTP/1.1 206 Partial Content\r\n" + head +
           "Content-Length: 50\r\nContent-Range: bytes 100-149/1000\r\nConnection: Keep-Alive\r\n"
           "Content-Type: video/mp4\r\ntransferMode.dlna.org: Streaming\r\n\r\n"},
      {"picture with features", picture,
       "HTTP/1.1 200 OK\r\n" + head +
           "Content-Length: 1000\r\nConnection: close\r\nContent-Type: image/jpeg\r\n"
           "transferMode.dlna.org: Interactive\r\ncontentFeatures.dlna.org: "
           "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000\r\n\r\n"},
      {"features and mode as given", profiled,
       "HTTP/1.1 200 OK\r\n" + head +
           "Content-Length: 1000\r\nConnection: close\r\nContent-Type: image/jpeg\r\n"
           "transferMode.dlna.org: Background\r\ncontentFeatures.dlna.org: "
           "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=X\r\n\r\n"},
      {"unsatisfiable", unsatisfiable,
       "HTTP/1.1 416 Requested Range Not Satisfiable\r\n" + head +
           "Content-Length: 0\r\nContent-Range: bytes */1000\r\nConnection: close\r\n"
           "Content-Type: video/mp4\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For the partial row the Content-Range end is offset + length - 1 = 100 + 50 - 1 = 149.
    EXPECT_EQ(FileAnswerHeader(c.answer, date), c.expected);
  }
  // The type is taken from the extension of the target as sent, matched without case.
  EXPECT_EQ(ContentTypeOf("_61_00.MP3"), "audio/mpeg");
  // A name with no extension falls back to application/octet-stream.
  EXPECT_EQ(ContentTypeOf("noext"), "application/octet-stream");
  EXPECT_TRUE(IsPictureName("a.jpg"));
  EXPECT_FALSE(IsPictureName("a.xpm"));  // in both lists: a video
}

}  // namespace
}  // namespace kv::media_http
