#include "mirror/multipart_format.h"

#include <cstdio>
#include <string>

namespace kv {
namespace {

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string SequenceHeaderHead(std::string_view host_name, bool with_audio, int channels,
                               int sample_rate, int bits, int parts_per_second, size_t length,
                               long timestamp) {
  const std::string host(host_name.substr(0, 255));
  if (with_audio) {
    return Format(
        "--myboundary\r\nContent-Type: video/h264hdr|hostname/%s|audio/wav:c=%d,r=%d,b=%d,fps=%d"
        "\r\nContent-Length: %d\r\nTimestamp: %d\r\n\r\n",
        host.c_str(), channels, sample_rate, bits, parts_per_second, static_cast<int>(length),
        static_cast<int>(timestamp));
  }
  return Format(
      "--myboundary\r\nContent-Type: video/h264hdr|hostname/%s\r\nContent-Length: %d\r\n"
      "Timestamp: %d\r\n\r\n",
      host.c_str(), static_cast<int>(length), static_cast<int>(timestamp));
}

std::string VideoPartHead(int tid, size_t length, long timestamp) {
  return Format(
      "--myboundary\r\nContent-Type: video/h264frm/tid=%d\r\nContent-Length: %d\r\n"
      "Timestamp: %d\r\n\r\n",
      tid, static_cast<int>(length), static_cast<int>(timestamp));
}

std::string AudioPartHead(size_t length, long timestamp) {
  return Format(
      "--myboundary\r\nContent-Type: audio/wav\r\nContent-Length: %d\r\nTimestamp: %d\r\n\r\n",
      static_cast<int>(length), static_cast<int>(timestamp));
}

}  // namespace kv
