// One renderer record of the media-controller library: 2564 bytes, copied
// whole. The program reads three texts; all other bytes are opaque.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace kv {

struct DeviceData {
  static constexpr size_t kSize = 2564;
  static constexpr size_t kNameOffset = 0;   // friendly name, UTF-8, NUL-terminated, <= 511 bytes
  static constexpr size_t kUdnOffset = 512;  // unique device name without "uuid:", NUL-terminated
  static constexpr size_t kIpOffset = 2048;  // renderer IPv4, dotted decimal, NUL-terminated
  static constexpr size_t kUdnMax = kIpOffset - kUdnOffset - 1;
  static constexpr size_t kIpMax = 2560 - kIpOffset - 1;  // bytes 2560..2563 stay opaque

  unsigned char bytes[kSize] = {};

  const char* name() const { return reinterpret_cast<const char*>(bytes + kNameOffset); }
  const char* udn() const { return reinterpret_cast<const char*>(bytes + kUdnOffset); }
  const char* ip() const { return reinterpret_cast<const char*>(bytes + kIpOffset); }

  void set_name(std::string_view v) { Put(kNameOffset, 511, v); }
  void set_udn(std::string_view v) { Put(kUdnOffset, kUdnMax, v); }
  void set_ip(std::string_view v) { Put(kIpOffset, kIpMax, v); }

 private:
  void Put(size_t at, size_t max, std::string_view v) {
    size_t n = v.size() < max ? v.size() : max;
    std::memset(bytes + at, 0, max + 1);
    std::memcpy(bytes + at, v.data(), n);
  }
};
static_assert(sizeof(DeviceData) == DeviceData::kSize);

}  // namespace kv
