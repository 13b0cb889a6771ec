/*
 * Writes an FLV stream of H.264 video to a socket. A stream is built as the file header, an
 * onMetaData script tag, the AVC sequence-header tag, then one video tag per picture. Annex B
 * input is converted along the way: the SPS and PPS become an AVC configuration record, and each
 * picture's start codes become 4-byte lengths. The header and metadata go out through PlainSend;
 * video tags go through SessionSend, which marks the shared StreamSession dead and shuts the
 * socket on any failed or short send, so every later write fails at once.
 */
#include "mediaserver/flv_writer.h"

#include <sys/socket.h>

#include <array>
#include <cstring>

namespace kv {
namespace {

// Big-endian stores, as FLV and the AVC record require.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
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
  // One send call with no retry: a partial send counts as failure, just like an error.
  ssize_t n = ::send(socket, data, len, MSG_NOSIGNAL);
  if (n < 0 || static_cast<size_t>(n) != len) return -1;
  return static_cast<int>(n);
}

// Appends an AMF0 object key and number.
void PutAmfNumber(std::vector<uint8_t>* out, const char* key, double value) {
  // The key is a 16-bit big-endian length followed by its bytes, then 0x00 marks an AMF0 number.
  size_t n = std::strlen(key);
  out->push_back(static_cast<uint8_t>(n >> 8));
  out->push_back(static_cast<uint8_t>(n));
  out->insert(out->end(), key, key + n);
  out->push_back(0x00);
  // The double's IEEE bits are written most significant byte first.
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// End of the NAL unit that runs up to the start code found at `sc` (a zero
// byte before 00 00 01 belongs to a 4-byte start code).
size_t UnitEnd(const uint8_t* data, size_t begin, size_t sc, size_t len) {
  if (sc >= len) return len;
  // Example: with 00 00 00 01 at offsets 10..13, sc is 11 and the zero at 10 is dropped, so the
  // unit ends at 10. The sc > begin test keeps the end from falling before begin.
  if (sc > begin && data[sc - 1] == 0) return sc - 1;
  return sc;
}

}  // namespace

size_t FindStartCode(const uint8_t* data, size_t len, size_t from) {
  size_t i = from;
  while (i + 3 <= len) {
    // The search stops 2 bytes short of len, so a zero is only found where a whole 3-byte code
    // still fits; when no such zero exists, len is returned.
    const void* z = std::memchr(data + i, 0, len - i - 2);
    if (z == nullptr) return len;
    i = static_cast<size_t>(static_cast<const uint8_t*>(z) - data);
    if (data[i + 1] == 0 && data[i + 2] == 1) return i;
    // A second zero may start the code; anything else skips past it.
    i += (data[i + 1] == 0) ? 1 : 2;
  }
  return len;
}

long SessionSend(const void* data, size_t len, std::atomic<int>& socket, StreamSession* session) {
  if (session == nullptr) return -1;
  const int fd = socket.load();
  // Returns -1 without sending when the session is missing, the socket is already closed, the
  // session is dead, or play_state reads -1.
  if (fd < 0 || session->alive.load() == 0) return -1;
  if (session->play_state != nullptr && session->play_state->load() == -1) return -1;
  ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
  // A short send returns its positive count, but alive is already 0, so the caller's next
  // SessionSend returns -1.
  if (n < 0 || static_cast<size_t>(n) < len) {
    session->alive.store(0);
    // exchange lets only one caller get the old descriptor and shut it down.
    int old = socket.exchange(-1);
    if (old >= 0) ::shutdown(old, SHUT_RDWR);
  }
  return static_cast<long>(n);
}

int WriteFlvHeader(int socket) {
  static constexpr uint8_t kHeader[9] = {'F', 'L', 'V', 0x01, 0x01, 0x00, 0x00, 0x00, 0x09};
  static constexpr uint8_t kPreviousTagSize0[4] = {0, 0, 0, 0};
  if (PlainSend(socket, kHeader, sizeof kHeader) < 0) return -1;
  if (PlainSend(socket, kPreviousTagSize0, sizeof kPreviousTagSize0) < 0) return -1;
  return 0;
}

int WriteFlvMetadata(int socket, int view_width, int view_height) {
  std::vector<uint8_t> data;
  data.reserve(140);
  static constexpr char kName[] = "onMetaData";
  // AMF0 string marker and 16-bit length for "onMetaData", followed by an ECMA array marker with a
  // count of 6 entries.
  data.push_back(0x02);
  data.push_back(0x00);
  data.push_back(sizeof kName - 1);
  data.insert(data.end(), kName, kName + sizeof kName - 1);
  data.insert(data.end(), {0x08, 0x00, 0x00, 0x00, 0x06});
  PutAmfNumber(&data, "duration", 15238.161664112171);
  PutAmfNumber(&data, "width", static_cast<double>(view_width));
  PutAmfNumber(&data, "height", static_cast<double>(view_height));
  PutAmfNumber(&data, "videodatarate", 976.0);
  PutAmfNumber(&data, "framerate", 25.0);
  PutAmfNumber(&data, "videocodecid", 7.0);
  // Object end marker that closes the array.
  data.insert(data.end(), {0x00, 0x00, 0x09});

  // Script-data tag type; the zero-filled rest gives timestamp 0 and stream ID 0.
  uint8_t tag[11] = {0x12};
  Put24(tag + 1, static_cast<uint32_t>(data.size()));
  uint8_t previous[4];
  // The previous-tag size covers the 11-byte tag header plus its data.
  Put32(previous, static_cast<uint32_t>(11 + data.size()));
  if (PlainSend(socket, tag, sizeof tag) < 0) return -1;
  if (PlainSend(socket, data.data(), data.size()) < 0) return -1;
  if (PlainSend(socket, previous, sizeof previous) < 0) return -1;
  return 0;
}

int WriteFlvVideoTag(const uint8_t* payload, std::atomic<int>& socket, int kind, size_t len,
                     uint32_t timestamp, StreamSession* session) {
  // The data holds 5 bytes ahead of the payload: the frame/codec byte, the packet type and a
  // 3-byte composition time.
  const uint32_t data_size = static_cast<uint32_t>(len + 5);
  uint8_t tag[11] = {0x09};
  Put24(tag + 1, data_size);
  // Lower 24 timestamp bits first, then the top byte in the extended field.
  Put24(tag + 4, timestamp & 0xFFFFFF);
  tag[7] = static_cast<uint8_t>(timestamp >> 24);
  // Codec 7 (AVC) in the low nibble; the frame type kind goes in the high nibble, and a sequence
  // header is sent as a key frame (1) with packet type 0.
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
  // When no record can be built, nothing is sent and 0 is returned.
  if (n == 0) return 0;
  return WriteFlvVideoTag(record.data(), socket, kFlvSequenceHeader, n, 0, session);
}

size_t BuildAvcConfigRecord(const uint8_t* header, size_t len, uint8_t* out) {
  if (header == nullptr || len == 0) return 0;
  const bool annex_b =
      (len >= 4 && header[0] == 0 && header[1] == 0 && header[2] == 0 && header[3] == 1) ||
      (len >= 3 && header[0] == 0 && header[1] == 0 && header[2] == 1);
  // Input without a start code is taken as a finished record and copied unchanged when it fits.
  if (!annex_b) {
    if (len > kAvcConfigRecordMax) return 0;
    std::memcpy(out, header, len);
    return len;
  }
  const uint8_t* sps = nullptr;
  const uint8_t* pps = nullptr;
  size_t sps_len = 0, pps_len = 0;
  size_t sc = FindStartCode(header, len, 0);
  // Each unit starts 3 bytes after its code. When several SPS or PPS units appear, the last of
  // each kind is kept.
  while (sc < len) {
    const size_t begin = sc + 3;
    const size_t next = FindStartCode(header, len, begin);
    const size_t end = UnitEnd(header, begin, next, len);
    if (end > begin) {
      const int type = header[begin] & 0x1F;
      if (type == 7) {
        sps = header + begin;
        sps_len = end - begin;
      } else if (type == 8) {
        pps = header + begin;
        pps_len = end - begin;
      }
    }
    sc = next;
  }
  // The SPS must be at least 4 bytes long because its bytes 1 to 3 (profile, compatibility, level)
  // are copied into the record.
  if (sps == nullptr || pps == nullptr || sps_len < 4) return 0;
  // 11 = 5 header bytes + SPS count and length (3) + PPS count and length (3). For example, an SPS
  // of 20 bytes and a PPS of 4 bytes give 35.
  const size_t total = 11 + sps_len + pps_len;
  if (total > kAvcConfigRecordMax || sps_len > 0xFFFF || pps_len > 0xFFFF) return 0;
  out[0] = 1;
  out[1] = sps[1];
  out[2] = sps[2];
  out[3] = sps[3];
  // 0xFF declares 4-byte NAL lengths, matching ToLengthPrefixed; 0xE1 declares one SPS.
  out[4] = 0xFF;
  out[5] = 0xE1;
  Put16(out + 6, static_cast<uint32_t>(sps_len));
  std::memcpy(out + 8, sps, sps_len);
  out[8 + sps_len] = 1;
  Put16(out + 9 + sps_len, static_cast<uint32_t>(pps_len));
  std::memcpy(out + 11 + sps_len, pps, pps_len);
  return total;
}

void ToLengthPrefixed(const uint8_t* picture, size_t len, std::vector<uint8_t>* out) {
  out->clear();
  if (picture == nullptr || len == 0) return;
  size_t begin = 0;
  // A leading start code is skipped. Without one, the data from offset 0 counts as the first unit.
  if (len >= 4 && picture[0] == 0 && picture[1] == 0 && picture[2] == 0 && picture[3] == 1) {
    begin = 4;
  } else if (len >= 3 && picture[0] == 0 && picture[1] == 0 && picture[2] == 1) {
    begin = 3;
  }
  // Every unit but the first is preceded by at least 3 start-code bytes, so
  // the result is at most len + len / 3 + 4 bytes long.
  out->resize(len + len / 3 + 4);
  uint8_t* w = out->data();
  while (true) {
    const size_t sc = FindStartCode(picture, len, begin);
    const size_t end = UnitEnd(picture, begin, sc, len);
    const size_t unit = end - begin;
    // Example: 00 00 00 01, 5 bytes, 00 00 01, 3 bytes (15 in all) becomes 00 00 00 05, the 5
    // bytes, 00 00 00 03, the 3 bytes: 16 bytes.
    Put32(w, static_cast<uint32_t>(unit));
    std::memcpy(w + 4, picture + begin, unit);
    w += 4 + unit;
    if (sc >= len) break;
    // The extra zero of a 4-byte code was already left out of the previous unit by UnitEnd.
    begin = sc + 3;
  }
  out->resize(static_cast<size_t>(w - out->data()));
}

}  // namespace kv
