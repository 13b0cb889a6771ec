// The mirror server's request classifier and the player descriptor inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mirror/mirror_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data),
                               std::min<size_t>(size, kv::kMirrorRequestMax));
  const kv::MirrorRequest r = kv::ClassifyMirrorRequest(input, "default-sid");
  if (r.request_class < kv::kMirrorNotServed || r.request_class > kv::kMirrorTs) std::abort();
  if (r.sid.size() > 63) std::abort();
  if (r.view_written) {
    // Whatever the descriptor says, the encode size stays a sane multiple of 32.
    int rate = 0;
    const kv::EncodeSize s = kv::ChooseEncodeSize(1920, 1080, r.view_width, r.view_height, 1, &rate);
    if (s.width < 32 || s.height < 32 || s.width % 32 || s.height % 32) std::abort();
    if (s.width > 4096 || s.height > 4096) std::abort();
  }
  // The descriptor on its own, as hex text: what the player would send for
  // the descriptor text reads back the same fields.
  kv::MirrorRequest d;
  kv::ReadPlayerDescriptor(std::string_view(reinterpret_cast<const char*>(data), size), &d);
  return 0;
}
