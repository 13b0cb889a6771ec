/*
 * Checks the request-side helpers of the mirror server with literal inputs and expected values.
 * These are a self-inverse byte scramble with hex conversion, which carries a player descriptor
 * inside the User-Agent, and the parser that reads that descriptor into a MirrorRequest. They also
 * include the classifier that turns the first bytes of an HTTP request into a class, head flag,
 * wanted track and session id, plus the encode-size chooser, the fixed response header texts and
 * the multipart part heads. Req and Player build request texts so that cases differ only in the
 * request line and extra headers. No state is shared between tests; only HeaderForms touches
 * sockets, through its own socket pair.
 */
#include "mirror/mirror_request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "mirror/annex_b.h"
#include "mirror/multipart_format.h"
#include "core/text_scramble.h"

namespace kv {
namespace {

// The only resource name the classifier serves; the table below varies its case, extension,
// leading slashes and query to show which spellings still match.
const std::string kPath = "/plimmirror-760ba1810b647cb0.flv";

// Joins the request line, a fixed Host header, any extra header lines (each already ending in
// CRLF) and the blank line that ends the head.
std::string Req(const std::string& first_line, const std::string& headers = "") {
  return first_line + "\r\nHost: 10.0.0.2:55550\r\n" + headers + "\r\n";
}
// A User-Agent line whose value carries the descriptor, scrambled and hex-encoded by
// MakePlayerUserAgent.
std::string Player(const std::string& descriptor) {
  return "User-Agent: " + MakePlayerUserAgent(descriptor) + "\r\n";
}

// The three-byte case pins the exact scrambled bytes; applying ScrambleText a second time must
// give the input back, so the same function both scrambles and unscrambles.
TEST(TextScramble, ExampleAndInverse) {
  std::string abc = "abc";
  ScrambleText(&abc);
  EXPECT_EQ(abc, std::string("\xEC\x57\x63"));
  ScrambleText(&abc);
  EXPECT_EQ(abc, "abc");
  // p = n/2 - 1 for longer texts: that byte never changes.
  std::string text = "1.0/receiver/1920x1080/core=1";
  const std::string before = text;
  ScrambleText(&text);
  // For this 29-byte text the fixed position is 29 / 2 - 1 = 13; only that byte is compared, while
  // the whole text must still differ.
  EXPECT_EQ(text[text.size() / 2 - 1], before[before.size() / 2 - 1]);
  EXPECT_NE(text, before);
  ScrambleText(&text);
  EXPECT_EQ(text, before);
  // An empty string must come through unchanged.
  std::string empty;
  ScrambleText(&empty);
  EXPECT_TRUE(empty.empty());
}

TEST(TextScramble, Hex) {
  EXPECT_EQ(HexToBytes("ec5763"), std::string("\xEC\x57\x63"));
  EXPECT_EQ(HexToBytes("EC5763"), std::string("\xEC\x57\x63"));
  // Traced: "zz" gives 0x00, "1g" gives 0x10 with g read as 0, and the lone trailing "5" is
  // dropped, so the result is two bytes.
  EXPECT_EQ(HexToBytes("zz1g5"),
            std::string("\x00\x10", 2));  // bad digits count as 0, odd last ignored
  // Output is lower case, so "ec5763" round-trips exactly but "EC5763" does not.
  EXPECT_EQ(BytesToHex(std::string("\xEC\x57\x63")), "ec5763");
}

TEST(PlayerDescriptor, ReadsFields) {
  MirrorRequest r;
  std::string scrambled = "1.5/TV-01/1920x1080/core=2";
  ScrambleText(&scrambled);
  // The descriptor is scrambled and hex-encoded exactly as it travels in the agent. The return
  // value is the number of fields read: version, receiver id, width, height and core, so 5 here.
  EXPECT_EQ(ReadPlayerDescriptor(BytesToHex(scrambled), &r), 5);
  EXPECT_FLOAT_EQ(r.player_version, 1.5f);
  EXPECT_EQ(r.receiver_id, "TV-01");
  EXPECT_EQ(r.view_width, 1920);
  EXPECT_EQ(r.view_height, 1080);

  struct Case {
    std::string text;
    int fields;
  } cases[] = {{"1.0/tv/1280x720", 4},
               {"1.0/tv/1280", 3},
               {"1.0//1280x720", 1},
               {"x/tv/1280x720/core=1", 0},
               {"1.0/tv/99999999999x-5/core=1", 5}};
  // Each case uses a fresh MirrorRequest so no field carries over from an earlier case.
  for (const auto& c : cases) {
    MirrorRequest q;
    std::string s = c.text;
    ScrambleText(&s);
    EXPECT_EQ(ReadPlayerDescriptor(BytesToHex(s), &q), c.fields) << c.text;
  }
  // Width 99999999999 does not fit an int and is stored as INT_MAX, 2147483647. The negative
  // height is kept as read, and both still count as fields.
  MirrorRequest q;
  std::string s = "1.0/tv/99999999999x-5/core=1";
  ScrambleText(&s);
  ReadPlayerDescriptor(BytesToHex(s), &q);
  EXPECT_EQ(q.view_width, 2147483647);
  EXPECT_EQ(q.view_height, -5);
}

// Beyond plain matches, the table pins several rules. A Range of bytes=0- or an unparsable one is
// a range request, any other start is refused. A valid player agent wins over a Range header. A
// descriptor with fewer than four fields falls back to plain FLV. Text with no line end in 511
// bytes, or with a leading zero byte, is not served.
TEST(MirrorRequestClassifier, Table) {
  // A descriptor with all five fields, so this agent alone makes a request kMirrorPlayer.
  const std::string player = Player("1.0/TV/1280x720/core=1");
  struct Case {
    const char* name;
    std::string request;
    int klass;
    bool head;
    int wanted;
  } cases[] = {
      {"plain GET", Req("GET " + kPath + " HTTP/1.1"), kMirrorFlv, false, kWantVideo},
      {"HTTP/1.0", Req("GET " + kPath + " HTTP/1.0"), kMirrorFlv, false, kWantVideo},
      {"HEAD", Req("HEAD " + kPath + " HTTP/1.1"), kMirrorFlv, true, kWantVideo},
      {"two slashes", Req("GET //plimmirror-760ba1810b647cb0.flv HTTP/1.1"), kMirrorFlv, false,
       kWantVideo},
      {"blanks before version", Req("GET " + kPath + "   HTTP/1.1"), kMirrorFlv, false, kWantVideo},
      {"query string", Req("GET " + kPath + "?a=1 HTTP/1.1"), kMirrorNotServed, false, kWantVideo},
      {"other case", Req("GET /PLIMMIRROR-760ba1810b647cb0.flv HTTP/1.1"), kMirrorNotServed, false,
       kWantVideo},
      {"other resource", Req("GET /index.html HTTP/1.1"), kMirrorNotServed, false, kWantVideo},
      {"POST", Req("POST " + kPath + " HTTP/1.1"), kMirrorNotServed, false, kWantVideo},
      {"no version", Req("GET " + kPath), kMirrorNotServed, false, kWantVideo},
      {"HTTP/2", Req("GET " + kPath + " HTTP/2"), kMirrorNotServed, false, kWantVideo},
      {"range from 0", Req("GET " + kPath + " HTTP/1.1", "Range: bytes=0-\r\n"), kMirrorFlvRange,
       false, kWantVideo},
      {"range from 100", Req("GET " + kPath + " HTTP/1.1", "Range: bytes=100-\r\n"),
       kMirrorNotServed, false, kWantVideo},
      {"range garbage", Req("GET " + kPath + " HTTP/1.1", "Range: bytes=x\r\n"), kMirrorFlvRange,
       false, kWantVideo},
      {"player", Req("GET " + kPath + " HTTP/1.1", player), kMirrorPlayer, false, kWantVideo},
      {"player HEAD", Req("HEAD " + kPath + " HTTP/1.1", player), kMirrorPlayer, true, kWantVideo},
      {"player with range", Req("GET " + kPath + " HTTP/1.1", player + "Range: bytes=100-\r\n"),
       kMirrorPlayer, false, kWantVideo},
      {"player name lower case",
       Req("GET " + kPath + " HTTP/1.1",
           "User-Agent: plimmirrorplayer/" +
               MakePlayerUserAgent("1.0/TV/1280x720/core=1").substr(17) + "\r\n"),
       kMirrorPlayer, false, kWantVideo},
      {"player, three fields", Req("GET " + kPath + " HTTP/1.1", Player("1.0/TV/1280")), kMirrorFlv,
       false, kWantVideo},
      {"player, bad hex",
       Req("GET " + kPath + " HTTP/1.1", "User-Agent: PlimMirrorPlayer/zzzzqqqq\r\n"), kMirrorFlv,
       false, kWantVideo},
      {"player, no descriptor",
       Req("GET " + kPath + " HTTP/1.1", "User-Agent: PlimMirrorPlayer\r\n"), kMirrorFlv, false,
       kWantVideo},
      {"other agent", Req("GET " + kPath + " HTTP/1.1", "User-Agent: Lavf/59.27.100\r\n"),
       kMirrorFlv, false, kWantVideo},
      {"audio", Req("GET " + kPath + " HTTP/1.1", player + "Accept: audio/*\r\n"), kMirrorPlayer,
       false, kWantAudio},
      {"audio upper case", Req("GET " + kPath + " HTTP/1.1", player + "Accept: AUDIO/*\r\n"),
       kMirrorPlayer, false, kWantAudio},
      {"video accept", Req("GET " + kPath + " HTTP/1.1", "Accept: video/*\r\n"), kMirrorFlv, false,
       kWantVideo},
      {"other accept", Req("GET " + kPath + " HTTP/1.1", "Accept: */*\r\n"), kMirrorFlv, false,
       kWantVideo},
      {"empty", "", kMirrorNotServed, false, kWantVideo},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", kMirrorNotServed, false,
       kWantVideo},
      {"511 bytes, no line end", "GET /" + std::string(506, 'a'), kMirrorNotServed, false,
       kWantVideo},
      {"request after a zero byte", std::string("\0", 1) + Req("GET " + kPath + " HTTP/1.1"),
       kMirrorNotServed, false, kWantVideo},
      // The same resource as a transport stream: a range from the start gets
      // the whole live stream, the player's agent gets no multipart from it.
      {"ts GET", Req("GET /plimmirror-760ba1810b647cb0.ts HTTP/1.1"), kMirrorTs, false, kWantVideo},
      {"ts HEAD", Req("HEAD /plimmirror-760ba1810b647cb0.ts HTTP/1.1"), kMirrorTs, true,
       kWantVideo},
      {"ts range from 0",
       Req("GET /plimmirror-760ba1810b647cb0.ts HTTP/1.1", "Range: bytes=0-\r\n"), kMirrorTs,
       false, kWantVideo},
      {"ts range from 100",
       Req("GET /plimmirror-760ba1810b647cb0.ts HTTP/1.1", "Range: bytes=100-\r\n"),
       kMirrorNotServed, false, kWantVideo},
      {"ts for the player", Req("GET /plimmirror-760ba1810b647cb0.ts HTTP/1.1", player), kMirrorTs,
       false, kWantVideo},
      {"other extension", Req("GET /plimmirror-760ba1810b647cb0.mp4 HTTP/1.1"), kMirrorNotServed,
       false, kWantVideo},
      {"ts prefix only", Req("GET /plimmirror-760ba1810b647cb0.tsx HTTP/1.1"), kMirrorNotServed,
       false, kWantVideo},
  };
  // Every case is classified on its own with the same default sid; the case name labels any
  // failure.
  for (const auto& c : cases) {
    MirrorRequest r = ClassifyMirrorRequest(c.request, "default-sid");
    EXPECT_EQ(r.request_class, c.klass) << c.name;
    EXPECT_EQ(r.head, c.head) << c.name;
    EXPECT_EQ(r.wanted, c.wanted) << c.name;
  }
}

// wants_features is set when the getcontentFeatures.dlna.org header is present, with its name
// matched regardless of case, and is clear otherwise.
TEST(MirrorRequestClassifier, AskedForContentFeatures) {
  const std::string get = "GET /plimmirror-760ba1810b647cb0.ts HTTP/1.1";
  EXPECT_TRUE(ClassifyMirrorRequest(Req(get, "getcontentFeatures.dlna.org: 1\r\n"), "d")
                  .wants_features);
  EXPECT_TRUE(ClassifyMirrorRequest(Req(get, "GETCONTENTFEATURES.DLNA.ORG: 1\r\n"), "d")
                  .wants_features);
  EXPECT_FALSE(ClassifyMirrorRequest(Req(get), "d").wants_features);
}

TEST(MirrorRequestClassifier, ValuesAndLimits) {
  // A SID header overrides the default sid passed in, and the descriptor's fields are copied into
  // the request.
  MirrorRequest r = ClassifyMirrorRequest(
      Req("GET " + kPath + " HTTP/1.1", Player("2.0/Lounge/1920x1080/core=4") + "SID: abc-123\r\n"),
      "default-sid");
  EXPECT_EQ(r.request_class, kMirrorPlayer);
  EXPECT_EQ(r.sid, "abc-123");
  EXPECT_EQ(r.view_width, 1920);
  EXPECT_EQ(r.view_height, 1080);
  EXPECT_EQ(r.receiver_id, "Lounge");

  // A 100-character SID keeps only its first 63 characters.
  r = ClassifyMirrorRequest(
      Req("GET " + kPath + " HTTP/1.1", "SID: " + std::string(100, 's') + "\r\n"), "d");
  EXPECT_EQ(r.sid, std::string(63, 's'));
  // With no SID header, the default passed as the second argument becomes the sid as it stands.
  r = ClassifyMirrorRequest(Req("GET " + kPath + " HTTP/1.1"), "0000001a-0000002b0000003c");
  EXPECT_EQ(r.sid, "0000001a-0000002b0000003c");

  // Only the first 511 bytes are looked at: a header beyond them is not seen.
  std::string padded = Req("GET " + kPath + " HTTP/1.1",
                           "X-Pad: " + std::string(480, 'p') + "\r\nAccept: audio/*\r\n");
  EXPECT_EQ(ClassifyMirrorRequest(padded, "d").wanted, kWantVideo);
  // A User-Agent value is read up to 99 characters: a longer descriptor is cut.
  std::string long_agent = MakePlayerUserAgent("1.0/" + std::string(60, 'n') + "/1280x720/core=1");
  // Guards the premise: the agent must be longer than 99 characters for the cut to happen. The cut
  // descriptor then no longer gives enough fields, so the request is plain FLV.
  ASSERT_GT(long_agent.size(), 99u);
  EXPECT_EQ(ClassifyMirrorRequest(
                Req("GET " + kPath + " HTTP/1.1", "User-Agent: " + long_agent + "\r\n"), "d")
                .request_class,
            kMirrorFlv);
}

// Every size in this table is a multiple of 32, e.g. a 720-line view becomes 704. Setting 1 gives
// a rate of 22050, settings 2 and 3 give 11025, and any other setting leaves the rate as passed
// in.
TEST(EncodeSize, Examples) {
  struct Case {
    int sw, sh, vw, vh, setting, w, h, rate;
  } cases[] = {
      {1920, 1080, 1280, 720, 1, 1280, 704, 22050},
      {2560, 1440, 1920, 1080, 2, 1248, 704, 11025},
      {1920, 1080, 1920, 1080, 3, 800, 448, 11025},
      // A view smaller in one direction only: the larger ratio wins.
      {1920, 1080, 1920, 540, 1, 960, 512, 22050},
      // A view larger than the screen keeps the screen size.
      {1280, 720, 3840, 2160, 1, 1280, 704, 22050},
      // Any other setting: no limit, rate unchanged.
      {3840, 2160, 3840, 2160, 7, 3840, 2144, 44100},
      // A view of 0 or below counts as the screen size (no division by zero).
      {1920, 1080, 0, 720, 1, 1920, 1056, 22050},
      {1920, 1080, -1280, -720, 2, 1248, 704, 11025},
      // A tiny view still gives an encodable size.
      {1920, 1080, 8, 8, 1, 32, 32, 22050},
  };
  for (const auto& c : cases) {
    // Starting from 44100 shows whether ChooseEncodeSize wrote the rate: it stays 44100 only for
    // the unlimited setting.
    int rate = 44100;
    EncodeSize s = ChooseEncodeSize(c.sw, c.sh, c.vw, c.vh, c.setting, &rate);
    EXPECT_EQ(s.width, c.w) << c.sw << "x" << c.sh << " view " << c.vw << "x" << c.vh;
    EXPECT_EQ(s.height, c.h) << c.sw << "x" << c.sh << " view " << c.vw << "x" << c.vh;
    EXPECT_EQ(rate, c.rate);
  }
}

TEST(MirrorResponse, HeaderForms) {
  EXPECT_EQ(MirrorResponseHeaderText(MirrorResponse::kMultipart),
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n"
            "Content-Length: 2147483647\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(MirrorResponseHeaderText(MirrorResponse::kFlv200),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 2147483647\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(MirrorResponseHeaderText(MirrorResponse::kFlv206),
            "HTTP/1.1 206 Partial Content\r\nContent-Length: 2147483647\r\n"
            "Content-Range: bytes 0-2147483646/2147483647\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(MirrorResponseHeaderText(MirrorResponse::kNotFound),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(MirrorResponseHeaderText(MirrorResponse::kForbidden),
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
  // The live transport stream has no length: players that see one take the
  // stream for a file and seek to its end.
  EXPECT_EQ(MirrorResponseHeaderText(MirrorResponse::kTs),
            "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nConnection: close\r\n\r\n");
  // DLNA lines go into a stream's answer only, before the last line.
  EXPECT_EQ(MirrorResponseHeaderText(MirrorResponse::kFlv200, "DLNA.ORG_OP=00"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 2147483647\r\ncontentFeatures.dlna.org: DLNA.ORG_OP=00\r\n"
            "transferMode.dlna.org: Streaming\r\nConnection: close\r\n\r\n");
  // Error answers take no DLNA lines even when a features text is passed.
  EXPECT_EQ(MirrorResponseHeaderText(MirrorResponse::kNotFound, "DLNA.ORG_OP=00"),
            MirrorResponseHeaderText(MirrorResponse::kNotFound));

  // A connected Unix socket pair gives a real descriptor to write to without any network.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // On success the return value is the byte count of the header text.
  EXPECT_EQ(WriteMirrorResponseHeader(MirrorResponse::kFlv206, sv[0]),
            static_cast<long>(MirrorResponseHeaderText(MirrorResponse::kFlv206).size()));
  close(sv[1]);
  // Once the peer end is closed the write fails and -1 is returned.
  EXPECT_EQ(WriteMirrorResponseHeader(MirrorResponse::kNotFound, sv[0]), -1);
  close(sv[0]);
}

// Every part head is the boundary line, Content-Type, Content-Length, Timestamp and a blank line.
// With its flag set, the sequence header's type also carries channels, rate, bits and frames per
// second.
TEST(MultipartFormat, Heads) {
  EXPECT_EQ(SequenceHeaderHead("studio", false, 2, 22050, 16, 10, 27, 0),
            "--myboundary\r\nContent-Type: video/h264hdr|hostname/studio\r\nContent-Length: 27\r\n"
            "Timestamp: 0\r\n\r\n");
  EXPECT_EQ(
      SequenceHeaderHead("studio", true, 2, 22050, 16, 10, 27, 0),
      "--myboundary\r\nContent-Type: video/h264hdr|hostname/studio|audio/wav:c=2,r=22050,b=16,"
      "fps=10\r\nContent-Length: 27\r\nTimestamp: 0\r\n\r\n");
  EXPECT_EQ(VideoPartHead(1, 4711, 1234),
            "--myboundary\r\nContent-Type: video/h264frm/tid=1\r\nContent-Length: 4711\r\n"
            "Timestamp: 1234\r\n\r\n");
  EXPECT_EQ(
      AudioPartHead(8820, 100),
      "--myboundary\r\nContent-Type: audio/wav\r\nContent-Length: 8820\r\nTimestamp: 100\r\n\r\n");
  // Three NAL units with four-byte start codes: types 7, 8 and 6. The result 13 is where the
  // three-byte start code 00 00 01 in front of the type-6 unit begins.
  const uint8_t packet[] = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 6, 5};
  EXPECT_EQ(FindFirstSei(packet, sizeof packet), 13u);
  // Cut to 12 bytes, no such unit is found, and the length passed in comes back.
  EXPECT_EQ(FindFirstSei(packet, 12), 12u);
}

}  // namespace
}  // namespace kv
