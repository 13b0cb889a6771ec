#include "mirror/flv_writer.h"

#include <sys/socket.h>

#include <array>
#include <cstring>

#include "mirror/annex_b.h"

namespace kv {
namespace {

void Put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  Put24(p + 1, v);
}

// A plain send of the whole block; negative when it sent less.
int PlainSend(int socket, const void* data, size_t len) {
  if (socket < 0) return -1;
  ssize_t n = ::send(socket, data, len, MSG_NOSIGNAL);
  if (n < 0 || static_cast<size_t>(n) != len) return -1;
  return static_cast<int>(n);
}

void PutAmfKey(std::vector<uint8_t>* out, const char* key) {
  size_t n = std::strlen(key);
  out->push_back(static_cast<uint8_t>(n >> 8));
  out->push_back(static_cast<uint8_t>(n));
  out->insert(out->end(), key, key + n);
}

// Appends an AMF0 object key and boolean.
void PutAmfBool(std::vector<uint8_t>* out, const char* key, bool value) {
  PutAmfKey(out, key);
  out->push_back(0x01);
  out->push_back(value ? 1 : 0);
}

// Appends an AMF0 object key and number.
void PutAmfNumber(std::vector<uint8_t>* out, const char* key, double value) {
  PutAmfKey(out, key);
  out->push_back(0x00);
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace

int WriteFlvHeader(int socket) {
  // Flags 0x05: video and sound. A stream that announces video only keeps
  // common demuxers probing for seconds before the first picture, waiting for
  // further tracks; the sound track is the silent one of WriteFlvSilence.
  static constexpr uint8_t kHeader[9] = {'F', 'L', 'V', 0x01, 0x05, 0x00, 0x00, 0x00, 0x09};
  static constexpr uint8_t kPreviousTagSize0[4] = {0, 0, 0, 0};
  if (PlainSend(socket, kHeader, sizeof kHeader) < 0) return -1;
  if (PlainSend(socket, kPreviousTagSize0, sizeof kPreviousTagSize0) < 0) return -1;
  return 0;
}

int WriteFlvMetadata(int socket, int view_width, int view_height, int frame_rate) {
  std::vector<uint8_t> data;
  data.reserve(256);
  static constexpr char kName[] = "onMetaData";
  data.push_back(0x02);
  data.push_back(0x00);
  data.push_back(sizeof kName - 1);
  data.insert(data.end(), kName, kName + sizeof kName - 1);
  data.insert(data.end(), {0x08, 0x00, 0x00, 0x00, 0x0A});
  PutAmfNumber(&data, "duration", 15238.161664112171);
  PutAmfNumber(&data, "width", static_cast<double>(view_width));
  PutAmfNumber(&data, "height", static_cast<double>(view_height));
  PutAmfNumber(&data, "videodatarate", 976.0);
  PutAmfNumber(&data, "framerate", static_cast<double>(frame_rate));
  PutAmfNumber(&data, "videocodecid", 7.0);
  PutAmfNumber(&data, "audiocodecid", 10.0);
  PutAmfNumber(&data, "audiosamplerate", static_cast<double>(kFlvSilenceRate));
  PutAmfNumber(&data, "audiosamplesize", 16.0);
  PutAmfBool(&data, "stereo", false);
  data.insert(data.end(), {0x00, 0x00, 0x09});

  uint8_t tag[11] = {0x12};
  Put24(tag + 1, static_cast<uint32_t>(data.size()));
  uint8_t previous[4];
  Put32(previous, static_cast<uint32_t>(11 + data.size()));
  if (PlainSend(socket, tag, sizeof tag) < 0) return -1;
  if (PlainSend(socket, data.data(), data.size()) < 0) return -1;
  if (PlainSend(socket, previous, sizeof previous) < 0) return -1;
  return 0;
}

int WriteFlvVideoTag(const uint8_t* payload, std::atomic<int>& socket, int kind, size_t len,
                     uint32_t timestamp, StreamSession* session) {
  const uint32_t data_size = static_cast<uint32_t>(len + 5);
  uint8_t tag[11] = {0x09};
  Put24(tag + 1, data_size);
  Put24(tag + 4, timestamp & 0xFFFFFF);
  tag[7] = static_cast<uint8_t>(timestamp >> 24);
  const uint8_t frame_type = static_cast<uint8_t>((kind == kFlvSequenceHeader ? 1 : kind) * 16 + 7);
  const uint8_t packet_type = kind == kFlvSequenceHeader ? 0 : 1;
  static constexpr uint8_t kCompositionTime[3] = {0, 0, 0};
  uint8_t previous[4];
  Put32(previous, 11 + data_size);

  long r;
  if ((r = SessionSend(tag, sizeof tag, socket, session)) < 0) return static_cast<int>(r);
  if ((r = SessionSend(&frame_type, 1, socket, session)) < 0) return static_cast<int>(r);
  if ((r = SessionSend(&packet_type, 1, socket, session)) < 0) return static_cast<int>(r);
  if ((r = SessionSend(kCompositionTime, 3, socket, session)) < 0) return static_cast<int>(r);
  if ((r = SessionSend(payload, len, socket, session)) < 0) return static_cast<int>(r);
  if ((r = SessionSend(previous, sizeof previous, socket, session)) < 0) return static_cast<int>(r);
  return 0;
}

int WriteAvcSequenceHeader(std::atomic<int>& socket, StreamSession* session, const uint8_t* header,
                           size_t len) {
  std::array<uint8_t, kAvcConfigRecordMax> record;
  size_t n = BuildAvcConfigRecord(header, len, record.data());
  if (n == 0) return 0;
  return WriteFlvVideoTag(record.data(), socket, kFlvSequenceHeader, n, 0, session);
}

int WriteFlvAudioTag(const uint8_t* payload, size_t len, bool sequence_header, uint32_t timestamp,
                     std::atomic<int>& socket, StreamSession* session) {
  const uint32_t data_size = static_cast<uint32_t>(len + 2);
  uint8_t tag[13] = {0x08};
  Put24(tag + 1, data_size);
  Put24(tag + 4, timestamp & 0xFFFFFF);
  tag[7] = static_cast<uint8_t>(timestamp >> 24);
  // AAC (the rate and channel bits are fixed for AAC; the configuration
  // record says what the track is), then the AAC packet type.
  tag[11] = 0xAF;
  tag[12] = sequence_header ? 0 : 1;
  uint8_t previous[4];
  Put32(previous, 11 + data_size);
  if (SessionSend(tag, sizeof tag, socket, session) < 0) return -1;
  if (SessionSend(payload, len, socket, session) < 0) return -1;
  if (SessionSend(previous, sizeof previous, socket, session) < 0) return -1;
  return 0;
}

// AAC-LC, 44100 Hz, one channel.
const uint8_t kFlvSilenceConfig[2] = {0x12, 0x08};
// One AAC-LC frame of 1024 samples of silence for that configuration (a
// single channel element, every band zero, then the end element).
const uint8_t kFlvSilenceFrame[4] = {0x01, 0x18, 0x20, 0x07};

int FlvSilence::WriteStart(std::atomic<int>& socket, StreamSession* session) {
  next_ms_ = 0;
  return WriteFlvAudioTag(kFlvSilenceConfig, sizeof kFlvSilenceConfig, true, 0, socket, session);
}

int FlvSilence::WriteUpTo(uint32_t timestamp, std::atomic<int>& socket, StreamSession* session) {
  constexpr double kFrameMs = 1024.0 * 1000.0 / kFlvSilenceRate;
  // A clock jump (a stalled session) is not filled frame by frame: the
  // track skips ahead to the picture's time.
  if (timestamp > next_ms_ + 1000.0) next_ms_ = timestamp;
  while (next_ms_ <= static_cast<double>(timestamp)) {
    if (WriteFlvAudioTag(kFlvSilenceFrame, sizeof kFlvSilenceFrame, false,
                         static_cast<uint32_t>(next_ms_), socket, session) < 0) {
      return -1;
    }
    next_ms_ += kFrameMs;
  }
  return 0;
}

}  // namespace kv
