/*
 * Turns encoded H.264 pictures into 188-byte transport stream packets, appended to a vector the
 * caller owns. AppendPicture drives the path. It sends the program tables through AppendSection
 * when due, then builds one PES packet in the reused pes_ buffer with PutPesHeader and the
 * picture's NAL units, and AppendPes cuts that into packets. Each packet takes its 4-bit
 * continuity counter from NextCounter, so a connection's counters stay continuous only if all its
 * output goes through one TsMuxer, in order.
 */
#include "mirror/ts_writer.h"

#include <algorithm>

#include "mirror/annex_b.h"

namespace kv {
namespace {

// Access unit delimiter, any slice type.
constexpr uint8_t kAud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
constexpr int64_t kTimeMask = (int64_t{1} << 33) - 1;

// Milliseconds to 90 kHz ticks: 40 ms gives 3600 and 1000 ms gives 90000. The mask wraps the value
// after 2^33 ticks, about 26.5 hours.
int64_t Ticks90k(double ms) {
  return static_cast<int64_t>(ms * 90.0) & kTimeMask;
}

// A PES header with a presentation time stamp only (the encoder makes no
// B pictures, so decoding and presentation order agree).
void PutPesHeader(std::vector<uint8_t>* out, uint8_t stream_id, size_t payload, int64_t pts) {
  // Video PES may leave the length 0 (unbounded); other streams give it.
  const size_t length = stream_id == 0xE0 ? 0 : payload + 8;
  // Eight header bytes follow the start code, stream id and length, hence payload + 8. The PTS is
  // spread over five bytes with its marker bits set to 1. A length above 0xFFFF cannot be written,
  // so it also goes out as 0.
  const uint8_t head[14] = {0x00,
                            0x00,
                            0x01,
                            stream_id,
                            static_cast<uint8_t>(length > 0xFFFF ? 0 : length >> 8),
                            static_cast<uint8_t>(length > 0xFFFF ? 0 : length),
                            0x80,
                            0x80,
                            0x05,
                            static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                            static_cast<uint8_t>(pts >> 22),
                            static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1),
                            static_cast<uint8_t>(pts >> 7),
                            static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)};
  out->insert(out->end(), head, head + sizeof head);
}

// The byte three past each start code position is read as a NAL header, and its low five bits are
// compared with `type`.
bool HasNalType(const uint8_t* data, size_t len, int type) {
  for (size_t at = FindStartCode(data, len, 0); at + 3 < len;
       at = FindStartCode(data, len, at + 3)) {
    if ((data[at + 3] & 0x1F) == type) return true;
  }
  return false;
}

}  // namespace

uint32_t TsCrc32(const uint8_t* data, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Returns the PID's current counter and advances it modulo 16, so 15 is followed by 0. PID 0 and
// the PMT PID have their own counters, and every other PID shares the video one.
uint8_t TsMuxer::NextCounter(int pid) {
  uint8_t* cc = pid == 0 ? &cc_pat_ : pid == kTsPmtPid ? &cc_pmt_ : &cc_video_;
  const uint8_t v = *cc;
  *cc = static_cast<uint8_t>((v + 1) & 0x0F);
  return v;
}

void TsMuxer::AppendSection(int pid, const std::vector<uint8_t>& section,
                            std::vector<uint8_t>* out) {
  // Each section gets a packet of its own, prefilled with 0xFF so the bytes after the CRC are
  // stuffing. The section plus its 4-byte CRC must fit in the 183 bytes after the pointer field.
  const size_t start = out->size();
  out->resize(start + kTsPacketSize, 0xFF);
  uint8_t* p = out->data() + start;
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(0x10 | NextCounter(pid));
  p[4] = 0x00;  // pointer field
  std::copy(section.begin(), section.end(), p + 5);
  const uint32_t crc = TsCrc32(section.data(), section.size());
  uint8_t* c = p + 5 + section.size();
  c[0] = static_cast<uint8_t>(crc >> 24);
  c[1] = static_cast<uint8_t>(crc >> 16);
  c[2] = static_cast<uint8_t>(crc >> 8);
  c[3] = static_cast<uint8_t>(crc);
}

// Sends the PAT, then the PMT. tables_sent_ lets AppendPicture send them before the first picture
// even when that picture is not a key picture.
void TsMuxer::AppendTables(std::vector<uint8_t>* out) {
  // Section lengths count from after the length field to the end of the CRC.
  const std::vector<uint8_t> pat = {0x00, 0xB0, 13,   0x00, 0x01, 0xC1, 0x00, 0x00,
                                    0x00, 0x01, static_cast<uint8_t>(0xE0 | (kTsPmtPid >> 8)),
                                    static_cast<uint8_t>(kTsPmtPid & 0xFF)};
  AppendSection(0, pat, out);
  const std::vector<uint8_t> pmt = {
      0x02, 0xB0, 18, 0x00, 0x01, 0xC1, 0x00, 0x00,
      static_cast<uint8_t>(0xE0 | (kTsVideoPid >> 8)), static_cast<uint8_t>(kTsVideoPid & 0xFF),
      0xF0, 0x00,
      // H.264 video
      0x1B, static_cast<uint8_t>(0xE0 | (kTsVideoPid >> 8)), static_cast<uint8_t>(kTsVideoPid & 0xFF),
      0xF0, 0x00};
  AppendSection(kTsPmtPid, pmt, out);
  tables_sent_ = true;
}

void TsMuxer::AppendPes(int pid, const std::vector<uint8_t>& pes, int64_t pcr, bool random_access,
                        std::vector<uint8_t>* out) {
  size_t at = 0;
  bool first = true;
  while (at < pes.size()) {
    const bool flags = first && (pcr >= 0 || random_access);
    // Adaptation field bytes needed before stuffing: length, flags, PCR.
    const size_t af_min = flags ? 2 + (pcr >= 0 ? 6 : 0) : 0;
    const size_t space = kTsPacketSize - 4 - af_min;
    const size_t take = std::min(space, pes.size() - at);
    // Stuffing fills whatever the payload leaves. A first packet with a PCR has af_min 8 and room
    // for 176 bytes, so a 100-byte PES gives af 84 (length byte 83). A later packet with 183 bytes
    // left gets af 1, just a zero length byte. With 182 bytes left it gets af 2, adding an empty
    // flags byte.
    const size_t af = af_min + (space - take);  // whole adaptation field, length byte included

    const size_t start = out->size();
    out->resize(start + kTsPacketSize, 0xFF);
    uint8_t* p = out->data() + start;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>((af > 0 ? 0x30 : 0x10) | NextCounter(pid));
    uint8_t* q = p + 4;
    if (af > 0) {
      q[0] = static_cast<uint8_t>(af - 1);
      if (af > 1) {
        q[1] = 0x00;
        if (flags) {
          q[1] = static_cast<uint8_t>((random_access ? 0x40 : 0) | (pcr >= 0 ? 0x10 : 0));
          if (pcr >= 0) {
            // The 33-bit PCR base fills the top of five bytes, the reserved bits are set, and the
            // extension stays 0.
            q[2] = static_cast<uint8_t>(pcr >> 25);
            q[3] = static_cast<uint8_t>(pcr >> 17);
            q[4] = static_cast<uint8_t>(pcr >> 9);
            q[5] = static_cast<uint8_t>(pcr >> 1);
            q[6] = static_cast<uint8_t>(((pcr & 1) << 7) | 0x7E);
            q[7] = 0x00;
          }
        }
      }
      q += af;  // the rest of the field stays 0xFF stuffing
    }
    std::copy(pes.begin() + static_cast<long>(at), pes.begin() + static_cast<long>(at + take), q);
    at += take;
    first = false;
  }
}

void TsMuxer::AppendPicture(const uint8_t* data, size_t len, bool key, int64_t ms,
                            const std::vector<uint8_t>& parameter_sets,
                            std::vector<uint8_t>* out) {
  // Tables go out before every key picture, so a receiver joining mid-stream can start at the next
  // one.
  if (key || !tables_sent_) AppendTables(out);
  pes_.clear();
  // The PTS runs kTsPtsDelayMs ahead of the PCR passed below. At ms 40 the PTS is 12600 ticks (140
  // ms) and the PCR is 3600 ticks.
  PutPesHeader(&pes_, 0xE0, 0, Ticks90k(static_cast<double>(ms + kTsPtsDelayMs)));
  // Type 9 is an access unit delimiter, added only when the picture lacks one. Type 7 is a
  // sequence parameter set: key pictures without one get the stored parameter sets.
  if (!HasNalType(data, len, 9)) pes_.insert(pes_.end(), kAud, kAud + sizeof kAud);
  if (key && !HasNalType(data, len, 7)) {
    pes_.insert(pes_.end(), parameter_sets.begin(), parameter_sets.end());
  }
  pes_.insert(pes_.end(), data, data + len);
  AppendPes(kTsVideoPid, pes_, Ticks90k(static_cast<double>(ms)), key, out);
}

}  // namespace kv
