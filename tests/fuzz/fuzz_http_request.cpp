// The media server's request steps: the request head, the name it asks for,
// and the byte range fitted to a file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mediaserver/http_server.h"

using namespace kv::media_http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<RequestHead> head = ParseRequestHead(input);
  if (!head) return 0;
  // A name that resolves is one plain, servable file name in the folder.
  if (auto name = ResolveName(head->target, "/srv/media/film.mp4")) {
    if (name->folder != "/srv/media/") std::abort();
    if (name->name.empty() || name->name.find('/') != std::string::npos) std::abort();
    if (name->name == "." || name->name == "..") std::abort();
  }
  if (!head->range) return 0;
  // Whatever the range says, an answer lies inside the file.
  const std::optional<ByteRange> range = ParseRangeHeader(*head->range);
  for (int64_t file_size : {int64_t{0}, int64_t{1}, int64_t{1000}, int64_t{5} << 30}) {
    const RangeAnswer a = GetRangeOffsetAndLength(range, file_size);
    if (a.kind == RangeAnswer::kPartial) {
      if (a.offset < 0 || a.length <= 0 || a.offset + a.length > file_size) std::abort();
    }
  }
  return 0;
}
