// Helpers for H.264 Annex B byte streams (start code delimited NAL units) as
// the encoder delivers them: finding start codes and the SEI, building the
// AVC decoder configuration record from the parameter sets, and rewriting a
// picture with 4-byte length prefixes. Every stream writer uses these; no
// other file parses start codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

// Size of the buffer BuildAvcConfigRecord writes into.
constexpr size_t kAvcConfigRecordMax = 1024;

// Position of the first 00 00 01 at or after `from`, or `len` when none.
size_t FindStartCode(const uint8_t* data, size_t len, size_t from);

// Offset of the first 00 00 01 06 (the start of the first SEI unit), or `len`
// when the packet holds none.
size_t FindFirstSei(const uint8_t* data, size_t len);

// The AVC decoder configuration record of Annex B parameter sets (the last
// SPS and the last PPS found), or of a header that already is a record (one
// that does not begin with a start code: copied unchanged). Writes at most
// kAvcConfigRecordMax bytes into `out` and returns the length; 0 when there is
// no SPS (of at least 4 bytes) or no PPS, or when the record would not fit.
size_t BuildAvcConfigRecord(const uint8_t* header, size_t len, uint8_t* out);

// Replaces every start code of an Annex B picture by the 4-byte big-endian
// length of the NAL unit that follows it. `out` is resized to the result
// (it grows as needed, whatever the number of 3-byte start codes).
void ToLengthPrefixed(const uint8_t* picture, size_t len, std::vector<uint8_t>* out);

}  // namespace kv
