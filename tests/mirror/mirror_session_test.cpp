// The sending step of a session on a socket pair, and its statistics line.
#include "mirror/mirror_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirror_test_support.h"
#include "platform/codepage.h"
#include "receiver/stream_parser.h"
#include "core/log.h"

namespace kv {
namespace {

// Fixture that wires a MirrorSession's video socket to one end of a UNIX stream socket pair and
// reads what the session sends from the other end. Every test here sets `s_.writer` before
// sending, because the session sends nothing without a writer.
class SessionStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    reader_ = sv[1];
    // video_fd and video_socket share one descriptor, so TearDown closes it once through video_fd.
    s_.video_fd = sv[0];
    s_.video_socket = sv[0];
    s_.play_state = &play_state_;
    s_.host_name = "studio";
  }
  void TearDown() override {
    close(reader_);
    close(s_.video_fd);
  }
  // Reads without blocking until the pair is empty, so it returns everything the earlier Send
  // calls wrote and never waits for more.
  std::string Drain() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(reader_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
    return out;
  }
  // Wraps the vector in an EncodedPacket that points into it, so the vector must outlive the call.
  // The result is SendEncodedPacket's: 0 on success and -1 on the failures tested below.
  int Send(const std::vector<uint8_t>& bytes, bool key) {
    EncodedPacket p;
    p.data = bytes.data();
    p.size = static_cast<int>(bytes.size());
    p.key = key;
    return SendEncodedPacket(s_, p);
  }

  std::atomic<int> play_state_{0};
  MirrorSession s_;
  testing::RecordingSink sink_;
  int reader_ = -1;
};

// kInter is one start-coded non-IDR slice. kIdr is an SPS, a PPS, an SEI and an IDR slice, each
// behind a four-byte start code.
const std::vector<uint8_t> kInter = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
const std::vector<uint8_t> kIdr = {
    0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0x8C, 0, 0, 0, 1,    0x68, 0xCE, 0x3C, 0x80,
    0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80, 0,    0, 0, 1, 0x65, 0x88, 0x84, 0x00};

// An inter frame sent before any SPS still goes out as a frame part at timestamp 0. The header
// part only appears with the IDR, so the drained stream holds four parts: inter, header, IDR,
// inter.
TEST_F(SessionStepTest, MultipartSequenceHeaderWaitsForAnSps) {
  s_.writer = MakeStreamWriter(kMirrorPlayer);
  ASSERT_EQ(Send(kInter, false), 0);
  ASSERT_EQ(Send(kIdr, true), 0);
  ASSERT_EQ(Send(kInter, false), 0);
  receiver::MultipartParser parser;
  std::vector<receiver::Part> parts;
  ASSERT_TRUE(parser.Feed(Drain(), &parts)) << parser.error();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].type, "video/h264frm/tid=1");
  EXPECT_EQ(parts[0].timestamp, 0);
  EXPECT_EQ(parts[1].type, "video/h264hdr|hostname/studio");
  // The bytes before 00 00 01 06: SPS, PPS and the zero that begins the
  // SEI's 4-byte start code.
  EXPECT_EQ(parts[1].body, std::string(kIdr.begin(), kIdr.begin() + 18));
  EXPECT_EQ(parts[2].body, std::string(kIdr.begin(), kIdr.end()));
  EXPECT_EQ(parts[3].body, std::string(kInter.begin(), kInter.end()));
  EXPECT_TRUE(s_.header_sent);
  EXPECT_EQ(s_.packet_count, 3);
  // Counts the payload bytes of all three packets: 2*7 + 33 = 47.
  EXPECT_EQ(s_.video_bytes.load(), static_cast<int64_t>(2 * kInter.size() + kIdr.size()));
  EXPECT_EQ(sink_.Count(static_cast<int>(WindowMessage::kWaveInFailed)), 0);
}

TEST_F(SessionStepTest, FlvTagsAndAFailedSend) {
  s_.writer = MakeStreamWriter(kMirrorFlv);
  ASSERT_EQ(Send(kIdr, true), 0);
  ASSERT_EQ(Send(kInter, false), 0);
  receiver::FlvParser parser;
  std::vector<receiver::FlvTag> all, tags;
  // Puts a 13-byte FLV file header (audio and video flags, first previous-tag size 0) in front of
  // the drained tags so the parser accepts them.
  ASSERT_TRUE(parser.Feed(std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13) + Drain(), &all));
  // The silent track's configuration follows the video's, and its frames
  // never run ahead of the pictures.
  int audio = 0;
  for (const auto& t : all) {
    if (t.type == 0x09) tags.push_back(t);
    if (t.type != 0x08) continue;
    // The first audio tag must be the AAC sequence header (0xAF 0x00), and every later one raw AAC
    // (0xAF 0x01).
    EXPECT_EQ(t.data.substr(0, 2), std::string(audio++ == 0 ? "\xAF\x00" : "\xAF\x01", 2));
    EXPECT_LE(t.timestamp, all.back().timestamp);
  }
  EXPECT_GE(audio, 2);
  ASSERT_EQ(all[1].type, 0x08);
  ASSERT_EQ(tags.size(), 3u);
  // Video tags must be the key-frame AVC sequence header, then the key-frame NALUs, then the
  // inter-frame NALUs.
  EXPECT_EQ(tags[0].data.substr(0, 2), std::string("\x17\x00", 2));
  EXPECT_EQ(tags[1].data.substr(0, 2), "\x17\x01");
  EXPECT_EQ(tags[2].data.substr(0, 2), "\x27\x01");
  // 4-byte lengths instead of start codes.
  EXPECT_EQ(tags[2].data.substr(5), std::string("\0\0\0\x03\x41\x9A\x02", 7));

  // Closing the reading end makes the next send fail. A fresh socket goes into reader_ so that
  // TearDown still has a descriptor to close.
  close(reader_);
  reader_ = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(Send(kInter, false), -1);
  EXPECT_EQ(s_.alive.load(), 0);
  EXPECT_EQ(s_.video_socket.load(), -1);
}

TEST_F(SessionStepTest, AudioWantedWithoutCaptureTellsTheMainWindow) {
  s_.writer = MakeStreamWriter(kMirrorPlayer);
  s_.audio_wanted = 1;
  // With audio wanted and no capture device, opening audio must post exactly one kWaveInFailed to
  // the sink.
  OpenSessionAudio(s_, nullptr, sink_);
  ASSERT_EQ(Send(kIdr, true), 0);
  EXPECT_EQ(sink_.Count(static_cast<int>(WindowMessage::kWaveInFailed)), 1);
  // Audio parts wait for an audio connection.
  const uint8_t pcm[16] = {};
  EXPECT_EQ(s_.SendAudioPart(pcm, sizeof pcm), 0);
}

// The writer is chosen by the request class; only the player's stream
// carries sound, so only its sessions open sound capture (or report that
// they could not).
TEST_F(SessionStepTest, WriterOfEachRequestClassAndWhoOpensSound) {
  const struct {
    MirrorRequestClass request_class;
    bool writer;
    bool audio;
  } cases[] = {
      {kMirrorPlayer, true, true},
      {kMirrorFlv, true, false},
      {kMirrorFlvRange, true, false},
      {kMirrorNotServed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.request_class));
    MirrorSession s;
    s.writer = MakeStreamWriter(c.request_class);
    ASSERT_EQ(s.writer != nullptr, c.writer);
    s.audio_wanted = 1;
    testing::RecordingSink sink;
    OpenSessionAudio(s, nullptr, sink);
    EXPECT_EQ(sink.Count(WindowMessage::kWaveInFailed), c.audio ? 1 : 0);
  }
  // Without a writer nothing is sent.
  s_.writer.reset();
  EXPECT_EQ(Send(kIdr, true), -1);
  EXPECT_EQ(Drain(), "");
}

// Uses a directory named after the process id, so concurrent runs never share a log file.
TEST(SessionStatistics, LineAndReset) {
  const std::string dir = std::filesystem::temp_directory_path().string() + "/kv_stats_" +
                          std::to_string(getpid()) + "/";
  std::filesystem::create_directories(dir);
  TheLog().SetDirectory(dir);
  MirrorSession s;
  s.last_report_clock = 1000;
  s.video_bytes = 3840120;
  s.packet_count = 600;
  s.capture_ms = 1200;
  s.encode_ms = 3000;
  // The report is due only once more than 30000 ms have passed since last_report_clock.
  ReportSessionStatistics(s, 31000);  // 30000 ms: not yet
  EXPECT_EQ(s.packet_count, 600);
  ReportSessionStatistics(s, 31001);
  EXPECT_EQ(s.packet_count, 1);
  EXPECT_EQ(s.video_bytes.load(), 0);
  EXPECT_EQ(s.capture_ms, 0);
  EXPECT_EQ(s.last_report_clock, 31001);
  std::ifstream in(TheLog().Path(), std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), {}};
  // The log is UTF-16 little-endian after a two-byte prefix.
  const std::string text = Utf16ToUtf8(LeBytesToUtf16(raw.substr(2)));
  // 3840120 bytes over 30.001 s is 128000 bytes/s, shown as 1000.0kbps. 600 packets over 30 s give
  // 20.0fps, and 1200/600 and 3000/600 give 2.0ms and 5.0ms per packet.
  EXPECT_NE(text.find("]1000.0kbps/   0.0kbps @ 20.0fps,2.0ms/5.0ms\r\n"), std::string::npos)
      << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv
