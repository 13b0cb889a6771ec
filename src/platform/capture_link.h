// The names and memory layouts shared by the sender and the Game Mode helper
// (KVDX_Helper and the publisher it starts). Every object's name begins with
// a prefix, "KVDC" for the program; tests use their own so that they never
// meet a running program's objects.
//
// Objects per target process id N:
//   <p>_KeepAlive<N>       event, made by the sender while it is attached
//   <p>_RestartCapture<N>  event: (re)start publishing
//   <p>_EndCapture<N>      event: stop publishing
//   <p>_CaptureReady<N>    event, set by the publisher once its memory exists
//   <p>_AppExit<N>         event, set by the publisher when the target ended
//   <p>InfoMemory<N>       shared memory, kInfoSize bytes, the frame description
//   <p>TextureMemory<T>    shared memory: header and two frame buffers
// and for the program: <p>_TextureMutex1 and <p>_TextureMutex2 (value-1
// semaphores guarding frame buffers 0 and 1).
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace kv::capture_link {

inline constexpr const char* kPrefix = "KVDC";
inline constexpr uint32_t kFormatBgra = 1;
inline constexpr size_t kInfoSize = 48;
// Header of the texture memory: offsets of its 32-bit little-endian fields.
inline constexpr size_t kNewestBuffer = 0;
inline constexpr size_t kIntervalUs = 8;
inline constexpr size_t kReserved = 12;
inline constexpr size_t kBuffer0Offset = 16;
inline constexpr size_t kBuffer1Offset = 20;
inline constexpr size_t kHeaderSize = 24;
inline constexpr uint32_t kRequestedIntervalUs = 33333;
// Smallest display (width x height must exceed it) the sender accepts.
inline constexpr uint64_t kMinDisplayArea = 307200;

// The fields of the info memory the two sides use, at their offsets.
struct Info {
  uint32_t format = 0;          // 0
  uint32_t display_width = 0;   // 8
  uint32_t display_height = 0;  // 12
  uint32_t frame_width = 0;     // 24
  uint32_t frame_height = 0;    // 28
  uint32_t row_pitch = 0;       // 32
  uint32_t texture_number = 0;  // 36
  uint32_t texture_size = 0;    // 40
};

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return le32toh(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  v = htole32(v);
  std::memcpy(p, &v, 4);
}

inline Info DecodeInfo(const uint8_t* p) {
  Info i;
  i.format = Load32(p + 0);
  i.display_width = Load32(p + 8);
  i.display_height = Load32(p + 12);
  i.frame_width = Load32(p + 24);
  i.frame_height = Load32(p + 28);
  i.row_pitch = Load32(p + 32);
  i.texture_number = Load32(p + 36);
  i.texture_size = Load32(p + 40);
  return i;
}
inline void EncodeInfo(const Info& i, uint8_t* p) {
  std::memset(p, 0, kInfoSize);
  Store32(p + 0, i.format);
  Store32(p + 8, i.display_width);
  Store32(p + 12, i.display_height);
  Store32(p + 24, i.frame_width);
  Store32(p + 28, i.frame_height);
  Store32(p + 32, i.row_pitch);
  Store32(p + 36, i.texture_number);
  Store32(p + 40, i.texture_size);
}

// Object names (without the leading '/').
struct Names {
  std::string prefix = kPrefix;
  std::string KeepAlive(int id) const { return prefix + "_KeepAlive" + std::to_string(id); }
  std::string RestartCapture(int id) const {
    return prefix + "_RestartCapture" + std::to_string(id);
  }
  std::string EndCapture(int id) const { return prefix + "_EndCapture" + std::to_string(id); }
  std::string CaptureReady(int id) const { return prefix + "_CaptureReady" + std::to_string(id); }
  std::string AppExit(int id) const { return prefix + "_AppExit" + std::to_string(id); }
  std::string InfoMemory(int id) const { return prefix + "InfoMemory" + std::to_string(id); }
  std::string TextureMemory(uint32_t n) const {
    return prefix + "TextureMemory" + std::to_string(n);
  }
  std::string TextureMutex(int buffer) const {
    return prefix + "_TextureMutex" + std::to_string(buffer + 1);
  }
  // True for a per-target object's name (an event or one of the memories),
  // as left behind by a run that was killed; the texture mutexes are not.
  bool IsPerTarget(const std::string& name) const {
    if (name.rfind(prefix, 0) != 0) return false;
    static const char* const kKinds[] = {"_KeepAlive",    "_RestartCapture", "_EndCapture",
                                         "_CaptureReady", "_AppExit",        "InfoMemory",
                                         "TextureMemory"};
    const std::string rest = name.substr(prefix.size());
    for (const char* k : kKinds) {
      const size_t n = std::strlen(k);
      if (rest.size() > n && rest.compare(0, n, k) == 0 &&
          rest.find_first_not_of("0123456789", n) == std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace kv::capture_link
