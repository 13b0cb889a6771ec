#include "mirror/renderer_name_service.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>

#include "platform/codepage.h"

namespace kv {

RendererNameListService::RendererNameListService(ProgramState& state, RendererList& renderers,
                                                 Options options)
    : state_(state),
      renderers_(renderers),
      options_(options),
      service_(
          "renderer name list", {options.port, options.bind_retries + 1, options.bind_retry_ms},
          [this] { return state_.exiting(); }, [this](int fd) { Serve(fd); }) {}

RendererNameListService::~RendererNameListService() {
  Stop();
}

void RendererNameListService::Serve(int fd) {
  timeval tv{options_.send_timeout_ms / 1000, (options_.send_timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::lock_guard<std::mutex> g(state_.renderer_list_lock);
  if (!renderers_.renderers) return;
  for (const DeviceData& d : *renderers_.renderers) {
    // "%s\r\n" of the name in UTF-16, at most 511 code units; a long name is
    // cut (never inside a surrogate pair) so that its line end survives.
    std::u16string line = Utf8ToUtf16(d.name());
    if (line.size() > 509) {
      size_t keep = 509;
      if (line[keep - 1] >= 0xD800 && line[keep - 1] <= 0xDBFF) --keep;
      line.resize(keep);
    }
    line += u"\r\n";
    const std::string bytes = Utf16ToLeBytes(line);
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 || static_cast<size_t>(n) != bytes.size()) break;
  }
}

}  // namespace kv
