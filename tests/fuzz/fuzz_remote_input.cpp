// The receiver's mouse and key datagrams, and where a position lands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mirror/remote_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const kv::RemoteInputEvent e = kv::ParseRemoteInput(input);
  if (e.kind != kv::RemoteInputEvent::Kind::kMouse) return 0;
  const kv::Rect primary{100, 50, 1920, 1080};
  // The parsed numbers as position and as receiver size: the result always
  // lies inside the output.
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{e.mouse.x, e.mouse.y}}) {
    auto p = kv::MapReceiverPosition(e.mouse.x, e.mouse.y, w, h, primary);
    if (!p) continue;
    if (p->x < primary.x || p->x >= primary.x + primary.width) std::abort();
    if (p->y < primary.y || p->y >= primary.y + primary.height) std::abort();
  }
  return 0;
}
