/*
 * Splits Annex B byte streams at their 00 00 01 start codes. FindStartCode is the one scanner, and
 * UnitEnd turns a found code into the end of the unit before it. Both the configuration record
 * builder and the length-prefix rewriter walk the units by calling these two in turn. The record
 * declares 4-byte NAL lengths, the prefix size ToLengthPrefixed writes, so the two outputs fit
 * together.
 */
#include "mirror/annex_b.h"

#include <cstring>

namespace kv {
namespace {

// Big-endian writes, as both the record fields and the length prefixes need.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// End of the NAL unit that runs up to the start code found at `sc` (a zero
// byte before 00 00 01 belongs to a 4-byte start code).
size_t UnitEnd(const uint8_t* data, size_t begin, size_t sc, size_t len) {
  if (sc >= len) return len;
  // Example: a unit starts at 4 and 00 00 00 01 sits at 10..13; the code is found at 11 and the
  // unit ends at 10. The sc > begin test keeps an empty unit from reaching before its own start.
  if (sc > begin && data[sc - 1] == 0) return sc - 1;
  return sc;
}

}  // namespace

size_t FindStartCode(const uint8_t* data, size_t len, size_t from) {
  size_t i = from;
  while (i + 3 <= len) {
    // Only a zero with two bytes after it can start a code, hence the length len - i - 2; memchr
    // skips runs without zeros quickly.
    const void* z = std::memchr(data + i, 0, len - i - 2);
    if (z == nullptr) return len;
    i = static_cast<size_t>(static_cast<const uint8_t*>(z) - data);
    // For 00 00 00 01 the zero at 0 fails because its third byte is 0; the step of 1 then finds
    // the code at 1.
    if (data[i + 1] == 0 && data[i + 2] == 1) return i;
    // A second zero may start the code; anything else skips past it.
    i += (data[i + 1] == 0) ? 1 : 2;
  }
  return len;
}

size_t FindFirstSei(const uint8_t* data, size_t len) {
  for (size_t i = 0; i + 4 <= len; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 6) return i;
  }
  return len;
}

size_t BuildAvcConfigRecord(const uint8_t* header, size_t len, uint8_t* out) {
  if (header == nullptr || len == 0) return 0;
  // Either start code length marks Annex B; anything else is taken as a finished record.
  const bool annex_b =
      (len >= 4 && header[0] == 0 && header[1] == 0 && header[2] == 0 && header[3] == 1) ||
      (len >= 3 && header[0] == 0 && header[1] == 0 && header[2] == 1);
  if (!annex_b) {
    if (len > kAvcConfigRecordMax) return 0;
    std::memcpy(out, header, len);
    return len;
  }
  const uint8_t* sps = nullptr;
  const uint8_t* pps = nullptr;
  size_t sps_len = 0, pps_len = 0;
  size_t sc = FindStartCode(header, len, 0);
  while (sc < len) {
    const size_t begin = sc + 3;
    const size_t next = FindStartCode(header, len, begin);
    const size_t end = UnitEnd(header, begin, next, len);
    if (end > begin) {
      // The low five bits of the NAL header give the unit type (7 SPS, 8 PPS); a later unit of the
      // same type replaces an earlier one.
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
  if (sps == nullptr || pps == nullptr || sps_len < 4) return 0;
  // Six header bytes, the 2-byte SPS length, the PPS count byte and the 2-byte PPS length make the
  // 11 fixed bytes.
  const size_t total = 11 + sps_len + pps_len;
  if (total > kAvcConfigRecordMax || sps_len > 0xFFFF || pps_len > 0xFFFF) return 0;
  out[0] = 1;
  // Profile, constraint flags and level come from the three SPS bytes after its NAL header; the
  // sps_len >= 4 check guarantees they exist.
  out[1] = sps[1];
  out[2] = sps[2];
  out[3] = sps[3];
  // 0xFF is reserved bits plus a length size of 4 bytes; 0xE1 is reserved bits plus a count of one
  // SPS.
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
  // A leading start code is skipped; without one, the first unit starts at byte 0.
  if (len >= 4 && picture[0] == 0 && picture[1] == 0 && picture[2] == 0 && picture[3] == 1) {
    begin = 4;
  } else if (len >= 3 && picture[0] == 0 && picture[1] == 0 && picture[2] == 1) {
    begin = 3;
  }
  // Every unit but the first is preceded by at least 3 start-code bytes, so
  // the result is at most len + len / 3 + 4 bytes long.
  out->resize(len + len / 3 + 4);
  uint8_t* w = out->data();
  // Example: 00 00 00 01 A B 00 00 01 C (10 bytes) gives begin 4 and a code at 6, so a 2-byte
  // unit. Then begin is 9 and a last 1-byte unit follows. The result is 00 00 00 02 A B 00 00 00
  // 01 C.
  while (true) {
    const size_t sc = FindStartCode(picture, len, begin);
    const size_t end = UnitEnd(picture, begin, sc, len);
    const size_t unit = end - begin;
    Put32(w, static_cast<uint32_t>(unit));
    std::memcpy(w + 4, picture + begin, unit);
    w += 4 + unit;
    if (sc >= len) break;
    begin = sc + 3;
  }
  out->resize(static_cast<size_t>(w - out->data()));
}

}  // namespace kv
