/*
 * Checks the FLV stream writer byte by byte over a Unix socket pair: the file header and
 * onMetaData tag, H.264 video tags and the sequence header, the silent AAC track, and the refusal
 * and failure rules of SessionSend. It also checks the Annex B helpers that build the AVC
 * configuration record, turn start codes into length prefixes and find start codes. Each test
 * writes into the pair's writer end and then reads back whatever is queued with Pair::ReadAll, so
 * every write must finish before the read. Sessions get play_state pointed at the pair's counter,
 * and the pair's atomic socket stands for the session's descriptor.
 */
#include "mirror/flv_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "mirror/annex_b.h"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

// Each int is truncated to its low 8 bits, so callers pass values from 0 to 255.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
// Joins the parts in order; used to assemble an expected stream from header, payload and trailer
// pieces.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A connected socket pair: the writer's end and the reader's end.
class Pair {
 public:
  // sv[0] is written by the code under test and sv[1] is read back. socket starts as a copy of
  // writer because SessionSend may set it to -1 on failure, while writer keeps the descriptor for
  // the destructor.
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    writer = sv[0];
    reader = sv[1];
    socket = writer;
  }
  // Closes only the ends still open; a test that closes reader itself sets it to -1 so it is not
  // closed twice.
  ~Pair() {
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  }
  // Drains what is already queued without blocking: with MSG_DONTWAIT, recv returns -1 once the
  // queue is empty and 0 once the peer has closed, and either ends the loop.
  Bytes ReadAll() {
    Bytes out;
    uint8_t buf[65536];
    while (true) {
      ssize_t n = recv(reader, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  int writer = -1, reader = -1;
  std::atomic<int> socket{-1};
  // SessionSend reads this counter through the session and refuses to send while it is -1.
  std::atomic<int> play_state{0};
  StreamSession session;
};

TEST(FlvWriter, FileHeaderAndMetadata) {
  Pair p;
  ASSERT_EQ(WriteFlvHeader(p.writer), 0);
  ASSERT_EQ(WriteFlvMetadata(p.writer, 1280, 704, 20), 0);
  Bytes got = p.ReadAll();
  // The 13-byte file header, then the metadata tag: an 11-byte tag header, 225 bytes of data and a
  // 4-byte previous-tag size, 253 bytes in all.
  ASSERT_EQ(got.size(), 13u + 11 + 225 + 4);
  // Flags 0x05: video and the silent sound track.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 13),
            B({0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00}));
  // Tag type 0x12, data size 0xE1 = 225, then a zero timestamp and stream id.
  EXPECT_EQ(Bytes(got.begin() + 13, got.begin() + 24),
            B({0x12, 0x00, 0x00, 0xE1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // The data ends with the 00 00 09 end-of-object marker, and the trailing size 0xEC = 236 is the
  // 11 header bytes plus the 225 data bytes.
  EXPECT_EQ(Bytes(got.end() - 7, got.end()), B({0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0xEC}));
  const std::string data(got.begin() + 24, got.begin() + 24 + 225);
  // The data opens with a string value holding the name: a type byte, a two-byte length of 10 and
  // the ten characters.
  EXPECT_EQ(data.substr(0, 13), std::string("\x02\x00\x0A"
                                            "onMetaData",
                                            13));
  // Next comes a five-byte array start whose count field says ten entries follow.
  EXPECT_EQ(data.substr(13, 5), std::string("\x08\x00\x00\x00\x0A", 5));
  // The numbers as big-endian doubles: the size and rate the session sends
  // and the sound track's.
  const struct {
    const char* key;
    const char* value;
  } kNumbers[] = {{"width", "\x40\x94\x00\x00\x00\x00\x00\x00"},
                  {"height", "\x40\x86\x00\x00\x00\x00\x00\x00"},
                  {"framerate", "\x40\x34\x00\x00\x00\x00\x00\x00"},
                  {"videocodecid", "\x40\x1C\x00\x00\x00\x00\x00\x00"},
                  {"audiocodecid", "\x40\x24\x00\x00\x00\x00\x00\x00"},
                  {"audiosamplerate", "\x40\xE5\x88\x80\x00\x00\x00\x00"}};
  for (const auto& n : kNumbers) {
    // Each key is searched for in its encoded form: a two-byte big-endian length whose high byte
    // is zero for these short names, then the characters.
    const std::string key = std::string("\x00", 1) + static_cast<char>(std::strlen(n.key)) + n.key;
    const size_t at = data.find(key);
    ASSERT_NE(at, std::string::npos) << n.key;
    // After the key come the number's type byte 0x00 and its eight value bytes.
    EXPECT_EQ(data.substr(at + key.size(), 9), std::string("\x00", 1) + std::string(n.value, 8))
        << n.key;
  }
  EXPECT_NE(data.find(std::string("\x00\x06stereo\x01\x00", 10)), std::string::npos);
  const size_t d = data.find("duration");
  double duration;
  uint64_t bits = 0;
  // "duration" has 8 characters and is followed by one type byte, so the value starts at d + 9.
  // Its bytes are read big-endian into an integer and then copied bit for bit into the double.
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<uint8_t>(data[d + 9 + i]);
  std::memcpy(&duration, &bits, 8);
  EXPECT_DOUBLE_EQ(duration, 15238.161664112171);

  // A second pair whose reader is closed at once, so writes to its writer end fail and both calls
  // must return a negative value.
  Pair closed;
  close(closed.reader);
  closed.reader = -1;
  EXPECT_LT(WriteFlvHeader(closed.writer), 0);
  EXPECT_LT(WriteFlvMetadata(closed.writer, 1280, 704, 20), 0);
}

TEST(FlvWriter, VideoTags) {
  Pair p;
  p.session.play_state = &p.play_state;
  Bytes payload(1000, 0xAB);
  // A 1000-byte key frame at 40 ms. The data size 0x3ED = 1005 is the payload plus the 5-byte
  // video header (0x17, packet type 1 and three zero composition-time bytes), the timestamp byte
  // 0x28 is 40, and the trailer 0x3F8 = 1016 is 11 + 1005.
  ASSERT_EQ(
      WriteFlvVideoTag(payload.data(), p.socket, kFlvKeyFrame, payload.size(), 40, &p.session), 0);
  EXPECT_EQ(p.ReadAll(),
            Cat({B({0x09, 0x00, 0x03, 0xED, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00}),
                 B({0x17, 0x01, 0x00, 0x00, 0x00}), payload, B({0x00, 0x00, 0x03, 0xF8})}));

  Bytes small = B({1, 2, 3});
  // The timestamp needs more than 24 bits, so the tag carries its low three bytes 34 56 78
  // big-endian and then the high byte 0x12. An inter frame starts with 0x27; its data size is 8 =
  // 3 + 5 and its trailer is 0x13 = 19 = 11 + 8.
  ASSERT_EQ(WriteFlvVideoTag(small.data(), p.socket, kFlvInterFrame, 3, 0x12345678, &p.session), 0);
  EXPECT_EQ(p.ReadAll(), Cat({B({0x09, 0x00, 0x00, 0x08, 0x34, 0x56, 0x78, 0x12, 0, 0, 0}),
                              B({0x27, 0x01, 0, 0, 0, 1, 2, 3}), B({0, 0, 0, 0x13})}));
  // 0x01000000 has its low 24 bits all zero, so bytes 4 to 7 show only the extra high byte.
  ASSERT_EQ(WriteFlvVideoTag(small.data(), p.socket, kFlvKeyFrame, 3, 0x01000000, &p.session), 0);
  Bytes got = p.ReadAll();
  EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 8), B({0x00, 0x00, 0x00, 0x01}));

  // Sequence header: 17 00 and timestamp 0.
  const Bytes header =
      B({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80});
  // The sequence header goes out at timestamp 0 with packet type 0 and the record built from the
  // Annex B header. The record starts with 0x01 and then the three SPS bytes that follow its type
  // byte.
  ASSERT_EQ(WriteAvcSequenceHeader(p.socket, &p.session, header.data(), header.size()), 0);
  got = p.ReadAll();
  ASSERT_GE(got.size(), 16u);
  EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 8), B({0, 0, 0, 0}));
  EXPECT_EQ(Bytes(got.begin() + 11, got.begin() + 16), B({0x17, 0x00, 0, 0, 0}));
  EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 22), B({0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1}));

  // No record (no PPS): nothing is sent.
  const Bytes sps_only = B({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F});
  // Without a PPS no record can be built; the call still returns 0, but nothing reaches the
  // socket.
  EXPECT_EQ(WriteAvcSequenceHeader(p.socket, &p.session, sps_only.data(), sps_only.size()), 0);
  EXPECT_TRUE(p.ReadAll().empty());
}

// The silent track: the AAC configuration at 0, then 1024-sample frames
// (23.2 ms) up to each picture's time and never beyond it; a stall is
// skipped over, not filled.
TEST(FlvWriter, SilenceTrack) {
  Pair p;
  p.session.play_state = &p.play_state;
  FlvSilence silence;
  // WriteStart sends one audio tag at timestamp 0 carrying the 4-byte AAC configuration, 19 bytes
  // with its trailer 0x0F = 15 = 11 + 4.
  ASSERT_EQ(silence.WriteStart(p.socket, &p.session), 0);
  EXPECT_EQ(p.ReadAll(), B({0x08, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0xAF, 0x00, 0x12, 0x08,
                            0x00, 0x00, 0x00, 0x0F}));
  // Every silent frame is a 21-byte tag (11 header, 6 data and 4 trailer bytes) with the same
  // data. The helper checks that fixed part and reads each timestamp from bytes 5 and 6, which is
  // enough for values below 65536.
  auto timestamps = [&](uint32_t up_to) {
    EXPECT_EQ(silence.WriteUpTo(up_to, p.socket, &p.session), 0);
    std::vector<uint32_t> ts;
    Bytes got = p.ReadAll();
    for (size_t at = 0; at + 21 <= got.size(); at += 21) {
      EXPECT_EQ(Bytes(got.begin() + at + 11, got.begin() + at + 21),
                B({0xAF, 0x01, 0x01, 0x18, 0x20, 0x07, 0x00, 0x00, 0x00, 0x11}));
      ts.push_back(static_cast<uint32_t>(got[at + 5] << 8 | got[at + 6]));
    }
    EXPECT_EQ(got.size() % 21, 0u);
    return ts;
  };
  // Up to 0 gives the frame at 0. Up to 50 gives 23 and 46, because the next frame, near 69, would
  // pass 50. Up to 60 gives none, since that frame is still past 60.
  EXPECT_EQ(timestamps(0), (std::vector<uint32_t>{0}));
  EXPECT_EQ(timestamps(50), (std::vector<uint32_t>{23, 46}));
  EXPECT_EQ(timestamps(60), (std::vector<uint32_t>{}));
  // After the jump to 5000 a single frame is sent at 5000 and counting restarts there, so up to
  // 5030 gives 5023.
  EXPECT_EQ(timestamps(5000), (std::vector<uint32_t>{5000}));
  EXPECT_EQ(timestamps(5030), (std::vector<uint32_t>{5023}));
}

TEST(FlvWriter, SessionSendRefusesAndFails) {
  Pair p;
  p.session.play_state = &p.play_state;
  const char x[] = "abc";
  // A null session is refused with -1 before anything is sent.
  EXPECT_EQ(SessionSend(x, 3, p.socket, nullptr), -1);
  // play_state at -1 refuses, and so does alive at 0; only when neither holds does the send go
  // through and return its byte count.
  p.play_state = -1;
  EXPECT_EQ(SessionSend(x, 3, p.socket, &p.session), -1);
  p.play_state = 0;
  p.session.alive = 0;
  EXPECT_EQ(SessionSend(x, 3, p.socket, &p.session), -1);
  p.session.alive = 1;
  EXPECT_EQ(SessionSend(x, 3, p.socket, &p.session), 3);

  // The reader goes away: the send fails, the session is no longer alive,
  // the socket reads -1 and the descriptor stays open for its owner.
  close(p.reader);
  p.reader = -1;
  EXPECT_LT(SessionSend(x, 3, p.socket, &p.session), 3);
  EXPECT_EQ(p.session.alive.load(), 0);
  EXPECT_EQ(p.socket.load(), -1);
  // F_GETFD fails on a closed descriptor, so any result other than -1 shows that SessionSend left
  // writer open.
  EXPECT_NE(fcntl(p.writer, F_GETFD), -1);
  // Every later write of the session is refused at once.
  Bytes payload(10, 1);
  // Once alive is 0, the video tag writer returns -1 without sending anything.
  EXPECT_EQ(WriteFlvVideoTag(payload.data(), p.socket, kFlvKeyFrame, 10, 0, &p.session), -1);
}

TEST(AvcConfigRecord, Build) {
  uint8_t out[kAvcConfigRecordMax];
  const Bytes sps = B({0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40});
  const Bytes pps = B({0x68, 0xEE, 0x3C, 0x80});
  const Bytes header = Cat({B({0, 0, 0, 1}), sps, B({0, 0, 0, 1}), pps});
  // The record is version 1, then sps[1..3], 0xFF, 0xE1, the SPS length 7 in two bytes, the SPS, a
  // PPS count of 1, the PPS length 4 in two bytes and the PPS; the start codes are dropped.
  const Bytes expected =
      Cat({B({0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x07}), sps, B({0x01, 0x00, 0x04}), pps});
  ASSERT_EQ(BuildAvcConfigRecord(header.data(), header.size(), out), expected.size());
  EXPECT_EQ(Bytes(out, out + expected.size()), expected);

  // Three-byte start codes, an SEI in between, and the last SPS/PPS win.
  const Bytes old_sps = B({0x67, 0x42, 0x00, 0x0A});
  // The first SPS, given with a three-byte start code, is replaced by the later one, and the
  // type-6 NAL between them is ignored, so the result equals the record above.
  const Bytes mixed = Cat({B({0, 0, 1}), old_sps, B({0, 0, 1, 0x06, 0x05, 0x01}), B({0, 0, 1}), sps,
                           B({0, 0, 0, 1}), pps});
  ASSERT_EQ(BuildAvcConfigRecord(mixed.data(), mixed.size(), out), expected.size());
  EXPECT_EQ(Bytes(out, out + expected.size()), expected);

  // Not a start code: already a record, copied.
  EXPECT_EQ(BuildAvcConfigRecord(expected.data(), expected.size(), out), expected.size());
  EXPECT_EQ(Bytes(out, out + expected.size()), expected);

  // Missing PPS, missing SPS, too short SPS, too long: nothing.
  const Bytes no_pps = Cat({B({0, 0, 0, 1}), sps});
  EXPECT_EQ(BuildAvcConfigRecord(no_pps.data(), no_pps.size(), out), 0u);
  const Bytes no_sps = Cat({B({0, 0, 0, 1}), pps});
  EXPECT_EQ(BuildAvcConfigRecord(no_sps.data(), no_sps.size(), out), 0u);
  const Bytes short_sps = Cat({B({0, 0, 0, 1, 0x67, 0x64}), B({0, 0, 0, 1}), pps});
  // A two-byte SPS lacks the three bytes after its type byte that the record copies.
  EXPECT_EQ(BuildAvcConfigRecord(short_sps.data(), short_sps.size(), out), 0u);
  // The 2000 bytes contain no start code, so they lengthen the SPS until the record would exceed
  // kAvcConfigRecordMax.
  Bytes huge = Cat({B({0, 0, 0, 1}), sps, Bytes(2000, 0x55), B({0, 0, 0, 1}), pps});
  EXPECT_EQ(BuildAvcConfigRecord(huge.data(), huge.size(), out), 0u);
  // Null input with length 0 gives 0.
  EXPECT_EQ(BuildAvcConfigRecord(nullptr, 0, out), 0u);
}

TEST(LengthPrefixed, Convert) {
  std::vector<uint8_t> out;
  const Bytes picture = Cat(
      {B({0, 0, 0, 1, 0x09, 0xF0}), B({0, 0, 1, 0x06, 0x05}), B({0, 0, 0, 1, 0x65, 0x88, 0x84})});
  // Each start code, whether three or four bytes, is replaced by the NAL's length as four
  // big-endian bytes: 2, 2 and 3 here.
  ToLengthPrefixed(picture.data(), picture.size(), &out);
  EXPECT_EQ(out, Cat({B({0, 0, 0, 2, 0x09, 0xF0}), B({0, 0, 0, 2, 0x06, 0x05}),
                      B({0, 0, 0, 3, 0x65, 0x88, 0x84})}));

  // Many 3-byte start codes: each becomes a 4-byte length, whatever their
  // number (the buffer grows; nothing is written past it).
  Bytes many = B({0, 0, 0, 1, 0x41});
  // Each of the 500 three-byte codes grows the output by one byte, giving 501 one-byte NALs of 5
  // bytes each.
  for (int i = 0; i < 500; ++i) {
    many.insert(many.end(), {0, 0, 1, 0x41});
  }
  ToLengthPrefixed(many.data(), many.size(), &out);
  ASSERT_EQ(out.size(), 501u * 5);
  for (size_t i = 0; i < out.size(); i += 5) {
    EXPECT_EQ(Bytes(out.begin() + i, out.begin() + i + 5), B({0, 0, 0, 1, 0x41}));
  }

  // out is replaced, not appended to: a zero-length input leaves it empty even though it held the
  // previous result.
  ToLengthPrefixed(picture.data(), 0, &out);
  EXPECT_TRUE(out.empty());
}

TEST(StartCode, Search) {
  // In d, 00 00 01 first occurs at index 5, inside the four-byte code that starts at 4, so the
  // search returns the position of the three-byte pattern. The next match is at 9, and a search
  // that finds none, from 10 or within the first 2 bytes, returns the length searched.
  const Bytes d = B({1, 0, 2, 0, 0, 0, 0, 1, 5, 0, 0, 1});
  EXPECT_EQ(FindStartCode(d.data(), d.size(), 0), 5u);
  EXPECT_EQ(FindStartCode(d.data(), d.size(), 6), 9u);
  EXPECT_EQ(FindStartCode(d.data(), d.size(), 10), d.size());
  EXPECT_EQ(FindStartCode(d.data(), 2, 0), 2u);
}

}  // namespace
}  // namespace kv
