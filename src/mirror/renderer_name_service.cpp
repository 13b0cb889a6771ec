#include "mirror/renderer_name_service.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <string_view>

#include "core/display_text.h"
#include "platform/codepage.h"

namespace kv {

RendererNameListService::RendererNameListService(ProgramState& state, RendererList& renderers,
                                                 Options options)
    : state_(state),
      renderers_(renderers),
      options_(options),
      service_("renderer name list",
               [&] {
                 TcpServiceThread::Options o;
                 o.port = options.port;
                 o.bind_attempts = options.bind_retries + 1;
                 o.bind_retry_ms = options.bind_retry_ms;
                 // Nothing is read: every connection gets the list at once.
                 // Several workers, so a reader that never takes its list
                 // delays nobody else.
                 o.max_workers = 4;
                 return o;
               }(),
               [this] { return state_.exiting(); },
               [this](TcpServiceThread::Connection& c) { Serve(c.fd.get()); }) {}

RendererNameListService::~RendererNameListService() {
  Stop();
}

void RendererNameListService::Serve(int fd) {
  timeval tv{options_.send_timeout_ms / 1000, (options_.send_timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The lines are made under the renderer-list lock and sent after it is
  // released: a peer that reads slowly must not hold up pushes or the menu.
  std::string all;
  {
    std::lock_guard<std::mutex> g(state_.renderer_list_lock);
    if (!renderers_.renderers) return;
    for (const DeviceData& d : *renderers_.renderers) {
      // "%s\r\n" of the name in UTF-16, at most 511 code units; a long name
      // is cut (never inside a surrogate pair) so that its line end survives.
      // A control character in the name must not start a line of its own.
      std::u16string line = Utf8ToUtf16(SanitizeDisplayText(d.name()));
      if (line.size() > 509) {
        size_t keep = 509;
        if (line[keep - 1] >= 0xD800 && line[keep - 1] <= 0xDBFF) --keep;
        line.resize(keep);
      }
      line += u"\r\n";
      all += Utf16ToLeBytes(line);
    }
  }
  // One send, with a send buffer that holds the whole list: the answer is
  // handed to the system at once even when the peer does not read.
  if (all.empty()) return;
  int buffer = static_cast<int>(all.size()) * 2;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::string_view rest(all);
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kv
