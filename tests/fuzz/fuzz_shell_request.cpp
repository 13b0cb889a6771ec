// The file manager's push requests on the shell channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dlna/shell_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data),
                               std::min(size, kv::kShellRequestMaxBytes));
  if (auto r = kv::ParseShellRequest(input)) {
    if (r->renderer.empty()) std::abort();
  }
  return 0;
}
