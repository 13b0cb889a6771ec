// The part heads of the player's multipart stream. Every part is the head
// (delimiter line, type, length, timestamp, empty line) and then exactly
// Content-Length body bytes; the next delimiter follows the body directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

inline constexpr char kMultipartBoundary[] = "--myboundary";

// Sequence header on the video connection; with `with_audio` the type carries
// the audio descriptor (channels, sample rate, bits, parts per second).
std::string SequenceHeaderHead(std::string_view host_name, bool with_audio, int channels,
                               int sample_rate, int bits, int parts_per_second, size_t length,
                               long timestamp);
std::string VideoPartHead(int tid, size_t length, long timestamp);
std::string AudioPartHead(size_t length, long timestamp);

// Offset of the first 00 00 01 06 (the start of the first SEI unit), or `len`
// when the packet holds none.
size_t FindFirstSei(const uint8_t* data, size_t len);

}  // namespace kv
