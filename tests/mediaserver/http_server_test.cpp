/*
 * Starts a CHTTPServer on a port the system picks and checks its answers byte by byte through the
 * raw loopback client: status lines, headers, bodies, byte ranges, DLNA headers, which names are
 * served and the fixed error page. MediaServerTest::SetUpWith builds a temporary folder of sample
 * files and links, creates the server with the given ServerLimits and pushes a path in that
 * folder, because names in requests resolve against the folder of the latest pushed path. Each Ask
 * opens one connection, sends one request and reads until the server closes. MediaServerLimitTest
 * skips that setup so each test can start the server with its own connection bound and deadlines.
 * Several tests poll ActiveConnectionCount, WorkerThreadCount and /proc/self/fd to show that
 * connections, threads and descriptors end.
 */
#include "mediaserver/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "http_client.h"
#include "mediaserver/dlna_features.h"
#include "mediaserver/dlna_test_files.h"
#include "mediaserver/media_url_name.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Exchange;
using test::Reply;

// Byte i is (i * 7 + seed * 13) % 251, so seed 0 gives 0, 7, 14, … and each file written with its
// own seed has its own contents. A body therefore shows which file was served, and a range that is
// off by one byte no longer matches. Because 7 and 251 share no factor, the values only repeat
// every 251 bytes.
std::string Pattern(size_t size, int seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed * 13) % 251);
  return out;
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// value() throws if the encoder refuses a name, so the test fails there instead of sending a
// request it did not mean to send.
std::string Encode(const std::string& name) {
  return EncodeMediaUrlName(name).value();
}

// The target is "/" followed by the given text, so an empty target asks for "/" alone. Each header
// line in `extra` must end in CRLF, because the final "\r\n" only closes the head.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& extra = "") {
  return method + " /" + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n" + extra +
         "\r\n";
}

// Counts the entries of /proc/self/fd, which is specific to Linux. The count includes the
// descriptor the iteration itself holds open, but callers only compare two counts taken this same
// way, so that extra entry cancels out.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The error page: fixed text but for the date, the body's real length.
void ExpectErrorPage(const Reply& reply, const std::string& status) {
  // The page always comes as HTTP/1.0, whatever the request used. Content-Length is 14 because
  // that is the length of "File Not found". The Date value is copied from the reply itself, so any
  // date passes, but a reply with no Date header puts "<absent>" into the expected text and fails.
  EXPECT_EQ(reply.raw, "HTTP/1.0 " + status +
                           "\r\nContent-Length: 14\r\nContent-Type: text/html\r\nDate: " +
                           reply.Get("Date") + "\r\nServer: MiniHttpd\r\n\r\nFile Not found");
  EXPECT_TRUE(reply.closed);
}

class MediaServerTest : public ::testing::Test {
 protected:
  // Keeps every default except the wait after a body, so the many Ask calls in each test do not
  // each hold the connection open for the program's own pause.
  static ServerLimits FastLimits() {
    ServerLimits limits;
    limits.after_body_wait = 20ms;  // the program's 500 ms has a test of its own
    return limits;
  }

  void SetUp() override { SetUpWith(FastLimits()); }

  void SetUpWith(ServerLimits limits) {
    // The folder name holds the process id and the test's name, so parallel runs and the tests of
    // one binary never share files. remove_all then clears whatever an earlier run that crashed
    // left behind.
    dir_ = fs::temp_directory_path() /
           ("kvmedia_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    media_ = dir_ / "media";
    fs::create_directories(media_);
    fs::create_directories(dir_ / "outside");
    WriteFile(media_ / "a.mp4", Pattern(1000, 0));
    // Same extension as "movie.mp4" in another case, with a stem that starts like it, so it is
    // what a request for the missing movie.mp4 falls back to.
    WriteFile(media_ / "Movie (2).MP4", Pattern(500, 1));
    // A stem that also matches "movie", but with another extension, so it must never stand in for
    // an .mp4 request.
    WriteFile(media_ / "movie (1).mkv", Pattern(10, 9));
    WriteFile(media_ / "电影.mkv", Pattern(300, 2));
    WriteFile(media_ / "s.MP3", Pattern(200, 3));
    WriteFile(media_ / "data.xyz", Pattern(100, 4));
    WriteFile(media_ / "photo.jpg", Pattern(50, 5));
    WriteFile(media_ / "empty.mp4", "");
    WriteFile(media_ / "big.jpg", test::Jpeg(1920, 1080));
    WriteFile(media_ / "song.m4a", test::AacM4a(2));
    WriteFile(media_ / "my_video.mp4", Pattern(40, 6));
    // A folder named like a media file, which must be refused even though its name fits.
    fs::create_directories(media_ / "sub.mp4");
    WriteFile(dir_ / "outside" / "secret.mp4", "secret");
    // Points out of the media folder, so it must be refused even though its target exists.
    fs::create_symlink("../outside/secret.mp4", media_ / "link.mp4");
    // Points inside the same folder, so it is served with a.mp4's bytes.
    fs::create_symlink("a.mp4", media_ / "inlink.mp4");
    fs::create_symlink("/nonexistent/x.mp4", media_ / "dangling.mp4");

    // Port 0 lets the system choose; BoundPort reports the port that was actually taken.
    server_ = std::make_unique<CHTTPServer>(state_, "/", "", 0, 0, limits);
    // x.mkv does not exist. Only its folder matters here, because requests name files in the
    // folder of the pushed path.
    server_->SetServedMediaPath((media_ / "x.mkv").string());
    // Start returns 1 on success and 0 when it cannot start, as StartTwiceAndTakenPortFail shows.
    ASSERT_EQ(server_->Start(), 1);
    port_ = server_->BoundPort();
    ASSERT_NE(port_, 0);
  }

  // The server goes first, so no connection is still reading files while the folder is deleted.
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // Each call uses a fresh connection with a 10 s timeout. A failed connect or send yields an
  // empty Reply whose closed flag is false, which makes the closed checks fail.
  Reply Ask(const std::string& request) { return Exchange(port_, request); }

  // Shared with the server, which reads play_state and sets mirror_client in it.
  ProgramState state_;
  fs::path dir_, media_;
  std::unique_ptr<CHTTPServer> server_;
  uint16_t port_ = 0;
};

TEST_F(MediaServerTest, AnswersFilesAndRanges) {
  const std::string a = Pattern(1000, 0);
  const std::string a_mp4 = Encode("a.mp4");
  struct Case {
    const char* what;
    std::string request;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // nullopt: no body at all
  } cases[] = {
      {"whole file",
       Request("GET", a_mp4),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "1000"},
        {"Content-Type", "video/mp4"},
        {"Accept-Ranges", "bytes"},
        {"Connection", "close"},
        {"Server", "MiniHttpd"},
        {"Content-Range", "<absent>"},
        {"transferMode.dlna.org", "Streaming"},
        {"contentFeatures.dlna.org", "<absent>"}},
       a},
      {"keep-alive asked",
       Request("GET", a_mp4, "Connection: Keep-Alive\r\n"),
       "HTTP/1.1 200 OK",
       {{"Connection", "Keep-Alive"}},
       a},
      {"keep-alive in another case is not seen",
       Request("GET", a_mp4, "Connection: keep-alive\r\n"),
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       a},
      {"the header name in any case",
       Request("GET", a_mp4, "CONNECTION: Keep-Alive\r\n"),
       "HTTP/1.1 200 OK",
       {{"Connection", "Keep-Alive"}},
       a},
      {"open range",
       Request("GET", a_mp4, "Range: bytes=100-\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Content-Length", "900"}, {"Content-Range", "bytes 100-999/1000"}},
       a.substr(100)},
      {"closed range",
       Request("GET", a_mp4, "Range: bytes=100-199\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Content-Length", "100"}, {"Content-Range", "bytes 100-199/1000"}},
       a.substr(100, 100)},
      {"0-9",
       Request("GET", a_mp4, "Range: bytes=0-9\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Content-Length", "10"}, {"Content-Range", "bytes 0-9/1000"}},
       a.substr(0, 10)},
      {"only the first range of a list",
       Request("GET", a_mp4, "Range: bytes=10-19,30-39\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Content-Range", "bytes 10-19/1000"}},
       a.substr(10, 10)},
      {"last byte beyond the end is cut",
       Request("GET", a_mp4, "Range: bytes=900-5000\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Content-Length", "100"}, {"Content-Range", "bytes 900-999/1000"}},
       a.substr(900)},
      {"20-digit last byte",
       Request("GET", a_mp4, "Range: bytes=990-99999999999999999999\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Content-Range", "bytes 990-999/1000"}},
       a.substr(990)},
      {"a negative last byte is no range",
       Request("GET", a_mp4, "Range: bytes=995--3\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "1000"}, {"Content-Range", "<absent>"}},
       a},
      {"empty fields are no range",
       Request("GET", a_mp4, "Range: bytes=-\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "1000"}, {"Content-Range", "<absent>"}},
       a},
      {"reversed range is ignored",
       Request("GET", a_mp4, "Range: bytes=500-100\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "1000"}, {"Content-Range", "<absent>"}},
       a},
      {"no dash: no range",
       Request("GET", a_mp4, "Range: bytes=100\r\nX-Other: 1-2\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "1000"}},
       a},
      {"first byte at the end",
       Request("GET", a_mp4, "Range: bytes=1000-\r\n"),
       "HTTP/1.1 416 Requested Range Not Satisfiable",
       {{"Content-Range", "bytes */1000"}, {"Content-Length", "0"}},
       ""},
      {"20-digit first byte",
       Request("GET", a_mp4, "Range: bytes=99999999999999999999-\r\n"),
       "HTTP/1.1 416 Requested Range Not Satisfiable",
       {{"Content-Range", "bytes */1000"}},
       ""},
      {"HEAD: the header of GET, no body",
       Request("HEAD", a_mp4),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "1000"}, {"Content-Type", "video/mp4"}},
       ""},
      {"HEAD with a range",
       Request("HEAD", a_mp4, "Range: bytes=100-199\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Content-Length", "100"}, {"Content-Range", "bytes 100-199/1000"}},
       ""},
      {"substitute: same stem prefix and extension, any case",
       Request("GET", Encode("movie.mp4")),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "500"}, {"Content-Type", "video/mp4"}},
       Pattern(500, 1)},
      {"Chinese file name",
       Request("GET", Encode("电影.mkv")),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "300"}, {"Content-Type", "video/x-matroska"}},
       Pattern(300, 2)},
      {"upper-case extension looked up in lower case",
       Request("GET", Encode("s.MP3")),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "audio/mpeg"}},
       Pattern(200, 3)},
      {"a picture: interactive transfer, DLNA features when asked",
       Request("GET", Encode("photo.jpg"), "getcontentFeatures.dlna.org: 1\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "image/jpeg"},
        {"transferMode.dlna.org", "Interactive"},
        {"contentFeatures.dlna.org",
         "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000"}},
       Pattern(50, 5)},
      {"video DLNA features",
       Request("GET", a_mp4, "GetContentFeatures.DLNA.ORG:1\r\n"),
       "HTTP/1.1 200 OK",
       {{"contentFeatures.dlna.org",
         "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"}},
       a},
      {"a JPEG's profile by its size",
       Request("HEAD", Encode("big.jpg"), "getcontentFeatures.dlna.org: 1\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "image/jpeg"},
        {"contentFeatures.dlna.org",
         "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
         "DLNA.ORG_FLAGS=00F00000000000000000000000000000"}},
       std::nullopt},
      {"AAC in MP4: its profile and the profile's type",
       Request("HEAD", Encode("song.m4a"), "getcontentFeatures.dlna.org: 1\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "audio/mp4"},
        {"transferMode.dlna.org", "Streaming"},
        {"contentFeatures.dlna.org",
         "DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
         "DLNA.ORG_FLAGS=01700000000000000000000000000000"}},
       std::nullopt},
      {"transfer mode asked as it can be given",
       Request("GET", a_mp4, "transferMode.dlna.org: Streaming\r\n"),
       "HTTP/1.1 200 OK",
       {{"transferMode.dlna.org", "Streaming"}},
       a},
      {"background transfer of a picture",
       Request("GET", Encode("photo.jpg"), "transferMode.dlna.org: Background\r\n"),
       "HTTP/1.1 200 OK",
       {{"transferMode.dlna.org", "Background"}},
       Pattern(50, 5)},
      {"real-time info is not live content: answered as a file",
       Request("GET", a_mp4, "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n"),
       "HTTP/1.1 200 OK",
       {{"realTimeInfo.dlna.org", "<absent>"}},
       a},
      {"lower-case hexadecimal digits",
       Request("GET", "_61_00.mp4"),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "1000"}},
       a},
      {"a decoded leading slash is dropped",
       Request("GET", "_2F_00_61_00.mp4"),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "1000"}},
       a},
      {"link to a file of the same folder",
       Request("GET", Encode("inlink.mp4")),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "1000"}},
       a},
      {"empty file",
       Request("GET", Encode("empty.mp4")),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "0"}},
       ""},
      {"range of an empty file",
       Request("GET", Encode("empty.mp4"), "Range: bytes=0-\r\n"),
       "HTTP/1.1 416 Requested Range Not Satisfiable",
       {{"Content-Range", "bytes */0"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = Ask(c.request);
    // Every answer ends with the server closing the connection, even when it echoes Connection:
    // Keep-Alive.
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.status_line, c.status_line);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reply.Get(name), value) << name;
    EXPECT_TRUE(reply.Has("Date"));
    if (c.body) {
      // Compared with == rather than EXPECT_EQ, so a mismatch prints only the size instead of up
      // to 1000 binary bytes.
      EXPECT_TRUE(reply.body == *c.body) << reply.body.size() << " body bytes";
    }
  }
}

// Ranges and headers as HTTP defines them: a suffix is the file's end, a
// range past the end or of no bytes is unsatisfiable, header names have no
// case, and nothing after the request head counts.
TEST_F(MediaServerTest, RangesAndHeadersFollowHttpSemantics) {
  const std::string a = Pattern(1000, 0);
  const std::string a_mp4 = Encode("a.mp4");
  // The cases below add bytes after this complete head. The first one drops its final CRLF to slip
  // in a Content-Length of 18, the length of "Range: bytes=0-9\r\n", followed by a body.
  const std::string plain = Request("GET", a_mp4);
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    std::string content_range;  // "<absent>" for a 200
    std::string body;
  } cases[] = {
      {"suffix: the last 100 bytes", Request("GET", a_mp4, "Range: bytes=-100\r\n"), "206",
       "bytes 900-999/1000", a.substr(900)},
      {"suffix longer than the file: all of it", Request("GET", a_mp4, "Range: bytes=-5000\r\n"),
       "206", "bytes 0-999/1000", a},
      {"0-0: the first byte", Request("GET", a_mp4, "Range: bytes=0-0\r\n"), "206",
       "bytes 0-0/1000", a.substr(0, 1)},
      {"999-999: the last byte", Request("GET", a_mp4, "Range: bytes=999-999\r\n"), "206",
       "bytes 999-999/1000", a.substr(999)},
      {"-0: no bytes", Request("GET", a_mp4, "Range: bytes=-0\r\n"), "416", "bytes */1000", ""},
      {"first byte past the end", Request("GET", a_mp4, "Range: bytes=1500-1600\r\n"), "416",
       "bytes */1000", ""},
      {"last byte past the end is cut", Request("GET", a_mp4, "Range: bytes=990-1500\r\n"), "206",
       "bytes 990-999/1000", a.substr(990)},
      {"lower-case header name and unit", Request("GET", a_mp4, "range: BYTES=10-19\r\n"), "206",
       "bytes 10-19/1000", a.substr(10, 10)},
      {"blanks around the value", Request("GET", a_mp4, "Range:bytes=10-19  \r\n"), "206",
       "bytes 10-19/1000", a.substr(10, 10)},
      {"a Range line in the body",
       plain.substr(0, plain.size() - 2) + "Content-Length: 18\r\n\r\nRange: bytes=0-9\r\n\r\n",
       "200", "<absent>", a},
      {"a Range line in a pipelined request",
       plain + "GET /" + a_mp4 + " HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n", "200", "<absent>", a},
      {"a body not ending in a blank line is not waited for", plain + "xyz", "200", "<absent>", a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = Ask(c.request);
    // Only the first 12 characters are compared, which covers the version and the status code but
    // not the reason phrase.
    EXPECT_EQ(reply.status_line.substr(0, 12), "HTTP/1.1 " + c.status);
    EXPECT_EQ(reply.Get("Content-Range"), c.content_range);
    // Content-Length must equal the body's size in every case, including "0" for a 416.
    EXPECT_EQ(reply.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(reply.body == c.body) << reply.body.size() << " body bytes";
  }
}

TEST_F(MediaServerTest, HeadAnswersExactlyTheHeaderOfGet) {
  // Runs once without a range and once with a range, so both the 200 and the 206 headers are
  // compared.
  for (const std::string extra : {"", "Range: bytes=10-20\r\n"}) {
    Reply get = Ask(Request("GET", Encode("a.mp4"), extra));
    Reply head = Ask(Request("HEAD", Encode("a.mp4"), extra));
    // Takes the Reply by value, so erasing Date leaves get and head untouched. Date is dropped
    // because the two answers may fall in different seconds.
    auto without_date = [](Reply r) {
      r.headers.erase("Date");
      return r.headers;
    };
    EXPECT_EQ(get.status_line, head.status_line);
    EXPECT_EQ(without_date(get), without_date(head));
    EXPECT_TRUE(head.body.empty());
  }
}

// Every case expects the same fixed page as ExpectErrorPage. Names that decode to "." or "..", to
// a path, to a NUL, to an odd number of bytes or to invalid text all fail like a missing file. The
// two 406 cases on real files, next to the 404 for a missing file in Interactive mode, show that
// the file is looked up before the transfer mode is checked.
TEST_F(MediaServerTest, AnswersTheErrorPageForWhatCannotBeServed) {
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  } cases[] = {
      {"no such file, no substitute", Request("GET", Encode("missing.mp4")),
       "404 Resource not found"},
      {"HEAD of a missing file gets the whole page", Request("HEAD", Encode("missing.mp4")),
       "404 Resource not found"},
      {"POST", Request("POST", Encode("a.mp4")), "501 Not Implemented"},
      {"other methods", Request("DELETE", Encode("a.mp4")), "501 Not Implemented"},
      {"method case matters", Request("get", Encode("a.mp4")), "501 Not Implemented"},
      {"empty method", " /x HTTP/1.1\r\n\r\n", "501 Not Implemented"},
      {"no HTTP after the path", "GET /" + Encode("a.mp4") + "\r\n\r\n", "404 Resource not found"},
      {"empty name", Request("GET", ""), "404 Resource not found"},
      {"decodes to ..", Request("GET", Encode("..")), "404 Resource not found"},
      {"decodes to .", Request("GET", "_2E_00"), "404 Resource not found"},
      {"decodes to a path", Request("GET", Encode("../outside/secret") + ".mp4"),
       "404 Resource not found"},
      {"plain path in the request", Request("GET", "../outside/secret.mp4"),
       "404 Resource not found"},
      {"decodes with a NUL", Request("GET", "_61_00_00_00_62_00.mp4"), "404 Resource not found"},
      {"link out of the folder", Request("GET", Encode("link.mp4")), "404 Resource not found"},
      {"dangling link", Request("GET", Encode("dangling.mp4")), "404 Resource not found"},
      {"a folder", Request("GET", Encode("sub.mp4")), "404 Resource not found"},
      {"odd number of bytes", Request("GET", "_61.mp4"), "404 Resource not found"},
      {"underscore at the end", Request("GET", "_61_00_"), "404 Resource not found"},
      {"unpaired surrogate", Request("GET", "_3D_D8.mp4"), "404 Resource not found"},
      {"not UTF-8", Request("GET", "\xff\xfe.mp4"), "404 Resource not found"},
      {"name too long", Request("GET", std::string(2000, 'a')), "404 Resource not found"},
      {"underscore names are encoded, never plain", Request("GET", "my_video.mp4"),
       "404 Resource not found"},
      {"interactive transfer of a video",
       Request("GET", Encode("a.mp4"), "transferMode.dlna.org: Interactive\r\n"),
       "406 Not Acceptable"},
      {"streaming a picture",
       Request("GET", Encode("photo.jpg"), "transferMode.dlna.org: Streaming\r\n"),
       "406 Not Acceptable"},
      {"a time seek", Request("GET", Encode("a.mp4"), "TimeSeekRange.dlna.org: npt=5-\r\n"),
       "406 Not Acceptable"},
      {"a missing file stays missing whatever the mode",
       Request("GET", Encode("missing.mp4"), "transferMode.dlna.org: Interactive\r\n"),
       "404 Resource not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectErrorPage(Ask(c.request), c.status);
  }
}

// Unlike the empty-method case, which still gets a 501 page, a first line with no space at all
// gets no answer: the server only closes.
TEST_F(MediaServerTest, RequestWithoutSpaceIsClosedWithoutAnswer) {
  Reply reply = Ask("GARBAGE\r\n\r\n");
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.raw, "");
}

// The target "/" after the leading slash asks for the pushed file itself, here my_video.mp4 with
// its own bytes.
TEST_F(MediaServerTest, RootRequestServesThePushedFile) {
  server_->SetServedMediaPath((media_ / "my_video.mp4").string());
  Reply reply = Ask("GET // HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(reply.body, Pattern(40, 6));
}

// The order matters: each SetServedMediaPath replaces the folder. An empty path and a relative
// path give no folder, so a.mp4 is missing. other/b.mkv does not exist, yet its folder becomes the
// source of a.mp4, and pushing media/a.mp4 switches back.
TEST_F(MediaServerTest, FilesComeFromTheFolderOfTheLatestPushedPath) {
  const std::string request = Request("GET", Encode("a.mp4"));
  server_->SetServedMediaPath("");
  ExpectErrorPage(Ask(request), "404 Resource not found");
  server_->SetServedMediaPath("relative.mp4");
  ExpectErrorPage(Ask(request), "404 Resource not found");
  fs::create_directories(dir_ / "other");
  WriteFile(dir_ / "other" / "a.mp4", "other");
  server_->SetServedMediaPath((dir_ / "other" / "b.mkv").string());
  EXPECT_EQ(Ask(request).body, "other");
  server_->SetServedMediaPath((media_ / "a.mp4").string());
  EXPECT_EQ(Ask(request).body, Pattern(1000, 0));
}

// Beside the pushed film only the folder's media files are served; the rest
// is answered exactly as a missing file.
TEST_F(MediaServerTest, ServesOnlyThePushedFileAndTheFoldersMediaFiles) {
  const fs::path folder = dir_ / "films";
  fs::create_directories(folder);
  WriteFile(folder / "film.mkv", "film");
  WriteFile(folder / "sibling.mp4", "sibling");
  WriteFile(folder / "notes.txt", "notes");
  WriteFile(folder / ".secret", "secret");
  WriteFile(folder / "id_rsa", "key");
  WriteFile(folder / ".hidden.mp4", "hidden");
  // Shares the pushed film's stem, but a request for film.txt must not reach it.
  WriteFile(folder / "Film.txt", "a film's stem, not a film");
  fs::create_symlink("id_rsa", folder / "key.mp4");
  fs::create_symlink("../outside/secret.mp4", folder / "away.mp4");
  server_->SetServedMediaPath((folder / "film.mkv").string());
  for (const char* name : {"film.mkv", "sibling.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Ask(Request("GET", Encode(name))).status_line, "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(Ask("GET // HTTP/1.1\r\n\r\n").body, "film");
  // Kept as a reference for the refused names below. Comparing sizes rather than bytes lets the
  // Date differ while still showing that a refused file answers exactly like a missing one.
  const std::string missing = Ask(Request("GET", Encode("missing.mp4"))).raw;
  for (const char* name :
       {"notes.txt", ".secret", "id_rsa", ".hidden.mp4", "key.mp4", "away.mp4", "film.txt"}) {
    SCOPED_TRACE(name);
    Reply reply = Ask(Request("GET", Encode(name)));
    ExpectErrorPage(reply, "404 Resource not found");
    EXPECT_EQ(reply.raw.size(), missing.size());
  }
  // A substitute obeys the same rule: ".hidden.mp4" does not stand in for ".h.mp4".
  ExpectErrorPage(Ask(Request("GET", Encode(".h.mp4"))), "404 Resource not found");
  // "sib.mp4" does not exist, but sibling.mp4 has the same extension and a stem that starts with
  // "sib", so it is served as the substitute.
  EXPECT_EQ(Ask(Request("GET", Encode("sib.mp4"))).body, "sibling");

  // The pushed file itself is served whatever its name.
  server_->SetServedMediaPath((media_ / "data.xyz").string());
  // The pushed file is served even with an extension outside the media list; that type falls back
  // to application/octet-stream.
  Reply pushed = Ask(Request("GET", Encode("data.xyz")));
  EXPECT_EQ(pushed.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(pushed.body, Pattern(100, 4));
}

// MOVIE (0).mp4 must win over Movie (2).MP4, which the fixture also provides. The folder "movie
// (-).mp4" has a matching stem and extension but is no regular file, so it never counts as a
// match.
TEST_F(MediaServerTest, SubstituteIsTheFirstMatchInNameOrder) {
  WriteFile(media_ / "MOVIE (0).mp4", "zero");
  WriteFile(media_ / "movie (3).mp4", "three");
  fs::create_directories(media_ / "movie (-).mp4");
  EXPECT_EQ(Ask(Request("GET", Encode("movie.mp4"))).body, "zero");
  // Another extension does not qualify.
  ExpectErrorPage(Ask(Request("GET", Encode("movie.avi"))), "404 Resource not found");
}

TEST_F(MediaServerTest, AnswersOnlyOnceTheRequestIsComplete) {
  UniqueFd fd = test::ConnectLoopback(port_);
  const std::string request = Request("GET", Encode("a.mp4"));
  // cut1 = 7 stops inside the request line. cut2 = size - 3 leaves "\n\r\n" unsent, so the blank
  // line that ends the head arrives last. Neither part may draw an answer within 300 ms.
  const size_t cut1 = 7, cut2 = request.size() - 3;
  ASSERT_TRUE(test::SendText(fd.get(), request.substr(0, cut1)));
  EXPECT_FALSE(test::Readable(fd.get(), 300));
  ASSERT_TRUE(test::SendText(fd.get(), request.substr(cut1, cut2 - cut1)));
  EXPECT_FALSE(test::Readable(fd.get(), 300));
  ASSERT_TRUE(test::SendText(fd.get(), request.substr(cut2)));
  Reply reply = test::ParseReply(test::ReadUntilClosed(fd.get(), 10s));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, Pattern(1000, 0));
}

TEST_F(MediaServerTest, ServesBeyondFourGibibytes) {
  const int64_t size = 5LL << 30;
  // 9 << 29 is 4831838208. The marker therefore starts at 4831838211, beyond what 32-bit offsets
  // can hold.
  const int64_t marker_at = (9LL << 29) + 3;  // 4.5 GiB + 3
  {
    UniqueFd big(::open((media_ / "big.mkv").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(big.valid());
    // ftruncate makes a sparse file, so 5 GiB of zeros take almost no disk space.
    ASSERT_EQ(::ftruncate(big.get(), size), 0);
    ASSERT_EQ(::pwrite(big.get(), "MARK", 4, marker_at), 4);
  }
  const std::string name = Encode("big.mkv");
  Reply head = Ask(Request("HEAD", name));
  EXPECT_EQ(head.Get("Content-Length"), "5368709120");
  // Seven bytes starting three before the marker, so the body is three zero bytes followed by
  // "MARK".
  Reply range = Ask(Request("GET", name, "Range: bytes=4831838208-4831838214\r\n"));
  EXPECT_EQ(range.status_line, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(range.Get("Content-Range"), "bytes 4831838208-4831838214/5368709120");
  EXPECT_EQ(range.body, std::string("\0\0\0MARK", 7));
  // 5368709120 - 2 is the second-to-last byte, so the open range yields 2 bytes.
  Reply tail = Ask(Request("GET", name, "Range: bytes=5368709118-\r\n"));
  EXPECT_EQ(tail.Get("Content-Length"), "2");
  EXPECT_EQ(tail.body, std::string("\0\0", 2));
  Reply past = Ask(Request("GET", name, "Range: bytes=5368709120-\r\n"));
  EXPECT_EQ(past.Get("Content-Range"), "bytes */5368709120");
}

TEST_F(MediaServerTest, CountsClientsAndMarksTheMirrorClientFlag) {
  state_.mirror_client.store(0);
  // Three separate connections from the same address: the count reaches 3, the flag is set once to
  // 1, and the address list holds one entry.
  for (int i = 0; i < 3; ++i) Ask(Request("GET", Encode("a.mp4")));
  EXPECT_EQ(state_.mirror_client.load(), 1);
  EXPECT_EQ(server_->ConnectionCount(), 3u);
  EXPECT_EQ(server_->ClientAddresses(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(MediaServerTest, StartTwiceAndTakenPortFail) {
  EXPECT_EQ(server_->Start(), 0);
  ProgramState other_state;
  // Asks for the port this fixture's server already holds, so Start fails.
  CHTTPServer other(other_state, "/", "", port_, 0);
  EXPECT_EQ(other.Start(), 0);
  EXPECT_EQ(server_->document_root(), "/");
}

TEST_F(MediaServerTest, ConnectionBoundFitsTheDescriptorLimit) {
  // Four services of two descriptors a connection fit, with 256 left over.
  EXPECT_EQ(server_->MaxConnections(), std::min<size_t>(1024, [] {
              rlimit r{};
              getrlimit(RLIMIT_NOFILE, &r);
              return r.rlim_cur == RLIM_INFINITY ? 1024 : (r.rlim_cur - 256) / 4 / 2;
            }()));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ProgramState other_state;
  CHTTPServer other(other_state, "/", "", 0, 0);
  // The server is built and started while the limit is 512, so its bound is fixed under that
  // limit: (512 - 256) / 4 / 2 = 32.
  int started = other.Start();
  // The limit is restored before any ASSERT, so a failing check cannot leave the rest of the run
  // with only 512 descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(started, 1);
  EXPECT_EQ(other.MaxConnections(), 32u);
}

TEST_F(MediaServerTest, PeerLeavingMidBodyEndsOnlyThatConnection) {
  {
    UniqueFd big(::open((media_ / "big.mp4").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    // 256 MiB, so sendfile is still busy when each client below goes away after reading only 4096
    // bytes.
    ASSERT_EQ(::ftruncate(big.get(), 256LL << 20), 0);
  }
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd = test::ConnectLoopback(port_);
    ASSERT_TRUE(test::SendText(fd.get(), Request("GET", Encode("big.mp4"))));
    char buffer[4096];
    ASSERT_GT(::recv(fd.get(), buffer, sizeof buffer, 0), 0);
    // Closing with unread data resets the connection in the middle of sendfile.
  }
  // Another request is still served in full after the three resets.
  EXPECT_EQ(Ask(Request("GET", Encode("a.mp4"))).body, Pattern(1000, 0));
  // Waits up to 200 × 50 ms = 10 s for the dropped connections to finish.
  for (int i = 0; i < 200 && server_->ActiveConnectionCount() > 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server_->ActiveConnectionCount(), 0u);
}

TEST_F(MediaServerTest, NoThreadOrDescriptorOutlivesItsConnection) {
  Ask(Request("GET", Encode("a.mp4")));  // the first request opens what stays open
  const size_t descriptors = OpenDescriptors();
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([this] {
      for (int i = 0; i < 10; ++i) {
        Ask(Request("GET", Encode("a.mp4"), "Range: bytes=1-2\r\n"));
        Ask("GET /x HTTP/1.1\r\n\r\n");
        Ask("NOSPACE\r\n\r\n");
        test::ConnectLoopback(port_);  // connects and goes away
      }
    });
  }
  // Every loop run opens 4 connections, so the eight threads make 8 × 10 × 4 = 320, plus the first
  // Ask, which matches the count checked below.
  for (auto& c : clients) c.join();
  // The last workers end after their pause and a short idle wait.
  auto settled = [&] {
    return server_->ActiveConnectionCount() == 0 && server_->WorkerThreadCount() == 0 &&
           OpenDescriptors() == descriptors;
  };
  // Polls for up to 10 s, since workers end only after their pause and an idle wait.
  for (int i = 0; i < 200 && !settled(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_->ActiveConnectionCount(), 0u);
  EXPECT_EQ(server_->WorkerThreadCount(), 0u);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(server_->ConnectionCount(), 1u + 8 * 10 * 4);
}

TEST_F(MediaServerTest, StopEndsConnectionsThatWaitOrStall) {
  {
    UniqueFd big(::open((media_ / "big.mp4").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(big.get(), 256LL << 20), 0);
  }
  // Three ways of holding a connection: sending nothing, sending part of a head, and sending a
  // full request for a large file whose body is never read.
  UniqueFd silent = test::ConnectLoopback(port_);
  UniqueFd partial = test::ConnectLoopback(port_);
  ASSERT_TRUE(test::SendText(partial.get(), "GET /x HT"));
  UniqueFd stalled = test::ConnectLoopback(port_);  // never reads its body
  ASSERT_TRUE(test::SendText(stalled.get(), Request("GET", Encode("big.mp4"))));
  for (int i = 0; i < 250 && server_->ActiveConnectionCount() < 3; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server_->ActiveConnectionCount(), 3u);
  // Gives the three connections time to settle into their waits before Stop.
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // Well below every 30 s time-out: Stop wakes them instead of waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(server_->ActiveConnectionCount(), 0u);
  // After Stop the listener is closed, so a new connect is refused.
  EXPECT_FALSE(test::ConnectLoopback(port_).valid());
  EXPECT_TRUE(test::ReadUntilClosed(silent.get(), 5s).closed);
}

TEST_F(MediaServerTest, PlayStateMinusOneEndsTheListener) {
  // Only state_ is changed and the server is never called; the listener must notice by itself
  // within 100 × 50 ms.
  state_.play_state.store(static_cast<int>(PlayState::kExiting));
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    std::this_thread::sleep_for(50ms);
    refused = !test::ConnectLoopback(port_).valid();
  }
  EXPECT_TRUE(refused);
}

// The program's own pause after a file answer: the connection closes no
// sooner than 500 ms after the request, for GET and HEAD alike.
TEST_F(MediaServerTest, ClosesHalfASecondAfterAFileAnswer) {
  // Rebuilt with the default ServerLimits, because the fixture shortened the wait after a body.
  server_.reset();
  ServerLimits limits;  // the program's values
  server_ = std::make_unique<CHTTPServer>(state_, "/", "", 0, 0, limits);
  server_->SetServedMediaPath((media_ / "x.mkv").string());
  ASSERT_EQ(server_->Start(), 1);
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    UniqueFd fd = test::ConnectLoopback(server_->BoundPort());
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::SendText(fd.get(), Request(method, Encode("a.mp4"))));
    Reply reply = test::ParseReply(test::ReadUntilClosed(fd.get(), 10s));
    EXPECT_TRUE(reply.closed);
    // Measured from just before sending, for HEAD as well, which sends no body.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
    EXPECT_EQ(reply.Get("Content-Length"), "1000");
  }
}

class MediaServerLimitTest : public MediaServerTest {
 protected:
  // Left empty, so each test starts the server itself through StartWith with its own limits.
  void SetUp() override {}
  void StartWith(size_t max_connections, std::chrono::milliseconds deadline) {
    ServerLimits limits = FastLimits();
    limits.max_connections = max_connections;
    limits.request_deadline = deadline;
    // The I/O timeout equals the request deadline in every limit test.
    limits.io_timeout = deadline;
    SetUpWith(limits);
  }
};

TEST_F(MediaServerLimitTest, OversizedRequestIsClosedWithoutAnswer) {
  StartWith(16, 30s);
  UniqueFd fd = test::ConnectLoopback(port_);
  std::string request = "GET /" + Encode("a.mp4") + " HTTP/1.1\r\nX-Pad: ";
  // 16 KiB of padding exceeds the head limit while the 15 KiB below fits, so the bound lies
  // between those sizes.
  request += std::string(16 * 1024, 'x');
  // The result is ignored, because a send cut short by the server's close is expected here.
  test::SendText(fd.get(), request);  // the server may close before all is sent
  test::ReadResult read = test::ReadUntilClosed(fd.get(), 10s);
  EXPECT_TRUE(read.closed);
  EXPECT_EQ(read.data, "");
  // Just under the bound is still a request.
  std::string fits =
      Request("GET", Encode("a.mp4"), "X-Pad: " + std::string(15 * 1024, 'x') + "\r\n");
  EXPECT_EQ(Ask(fits).status_line, "HTTP/1.1 200 OK");
}

TEST_F(MediaServerLimitTest, TricklingOrSilentPeersAreClosedAtTheDeadline) {
  StartWith(16, 1500ms);
  UniqueFd silent = test::ConnectLoopback(port_);
  UniqueFd trickle = test::ConnectLoopback(port_);
  const std::string request = Request("GET", Encode("a.mp4"));
  bool closed = false;
  auto start = std::chrono::steady_clock::now();
  // Sends one byte every 100 ms and never the last one, so the head never completes. The gaps stay
  // below the 1.5 s I/O timeout, so the close must come from the deadline for the whole request.
  for (size_t i = 0; i < request.size() - 1 && !closed; ++i) {
    closed =
        !test::SendText(trickle.get(), request.substr(i, 1)) || test::Readable(trickle.get(), 100);
  }
  test::ReadResult read = test::ReadUntilClosed(trickle.get(), 10s);
  EXPECT_TRUE(read.closed);
  EXPECT_EQ(read.data, "");
  // The deadline is 1.5 s, and 8 s leaves room for scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(test::ReadUntilClosed(silent.get(), 10s).closed);
}

// A peer over its bound is closed at once, never queued, and another peer
// (here the same address after its connections went away) is served.
TEST_F(MediaServerLimitTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  StartWith(4, 30s);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(test::ConnectLoopback(port_));
  for (int i = 0; i < 250 && server_->ActiveConnectionCount() < 4; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server_->ActiveConnectionCount(), 4u);
  UniqueFd over = test::ConnectLoopback(port_);
  // The fifth connection is still accepted at the TCP level; the server then closes it without a
  // byte instead of queueing it.
  ASSERT_TRUE(over.valid());
  test::SendText(over.get(), Request("GET", Encode("a.mp4")));
  auto start = std::chrono::steady_clock::now();
  test::ReadResult read = test::ReadUntilClosed(over.get(), 10s);
  EXPECT_TRUE(read.closed);
  EXPECT_EQ(read.data, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Closing the four idle connections frees the bound, so the same address is served once they are
  // gone.
  idle.clear();
  for (int i = 0; i < 250 && server_->ActiveConnectionCount() > 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Ask(Request("GET", Encode("a.mp4"))).body, Pattern(1000, 0));
}

// Idle connections hold no thread: a request that comes in pieces behind
// many silent connections is answered at once.
TEST_F(MediaServerLimitTest, SilentConnectionsDoNotDelayARequestInPieces) {
  StartWith(64, 30s);
  std::vector<UniqueFd> idle;
  // 15 idle connections stay open while the split request is served.
  for (int i = 0; i < 15; ++i) idle.push_back(test::ConnectLoopback(port_));
  const std::string request = Request("GET", Encode("a.mp4"));
  UniqueFd fd = test::ConnectLoopback(port_);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::SendText(fd.get(), request.substr(0, 7)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(test::SendText(fd.get(), request.substr(7)));
  Reply reply = test::ParseReply(test::ReadUntilClosed(fd.get(), 10s));
  EXPECT_EQ(reply.body, Pattern(1000, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // At most one worker exists, so the idle connections hold no thread while they wait.
  EXPECT_LE(server_->WorkerThreadCount(), 1u);
}

}  // namespace
}  // namespace kv
