// Media URL names: decoding never fails in a bad way, and names the encoder
// makes come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mediaserver/media_url_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // As a request names it.
  if (std::optional<std::string> name = kv::DecodeMediaUrlName(input)) {
    // What decodes is a file name; its own encoding decodes to it again.
    if (std::optional<std::string> again = kv::EncodeMediaUrlName(*name)) {
      if (kv::DecodeMediaUrlName(*again) != name) std::abort();
    }
  }
  // As a file name: encode(x) decodes to x, and re-encodes to itself.
  if (std::optional<std::string> encoded = kv::EncodeMediaUrlName(input)) {
    std::optional<std::string> decoded = kv::DecodeMediaUrlName(*encoded);
    if (!decoded || *decoded != input) std::abort();
    if (kv::EncodeMediaUrlName(*decoded) != encoded) std::abort();
  }
  return 0;
}
