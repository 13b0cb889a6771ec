// The part heads of the player's multipart stream. Every part is the head
// (delimiter line, type, length, timestamp, empty line) and then exactly
// Content-Length body bytes; the next delimiter follows the body directly.
#pragma once

#include <cstddef>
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

}  // namespace kv
