/*
 * Receives push requests on a loopback TCP service. Each connection's bytes are decoded by
 * ParseShellRequest, the renderer name is converted to the ANSI code page, and the handler is
 * asked to push. The worker stops on Stop or once the program state is exiting. No reply is ever
 * sent.
 */
#include "dlna/shell_channel.h"

#include "mediaserver/media_url_name.h"
#include "platform/codepage.h"
#include "platform/socket_util.h"
#include "core/display_text.h"
#include "core/log.h"

namespace kv {
std::optional<ShellRequest> ParseShellRequest(std::string_view bytes) {
  if (bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The bytes pair up little-endian: 0x41 0x00 gives u'A'.
    char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  size_t sep = text.find(u"**");
  // A "**" at the very start would leave an empty renderer name, so it is rejected. The path is
  // everything after the first "**".
  if (sep == std::u16string::npos || sep == 0) return std::nullopt;
  std::optional<std::string> name = StrictUtf16ToUtf8(std::u16string_view(text).substr(0, sep));
  std::optional<std::string> path = StrictUtf16ToUtf8(std::u16string_view(text).substr(sep + 2));
  if (!name || !path) return std::nullopt;
  return ShellRequest{SanitizeDisplayText(*name), std::move(*path)};
}

ShellChannel::ShellChannel(ProgramState& state, Handler handler, const TextConv& conv,
                           Options options)
    : state_(state),
      handler_(std::move(handler)),
      conv_(conv),
      options_(options),
      service_("shell channel",
               [&] {
                 // This lambda is called at once, during member initialisation, to build the
                 // service options from the constructor's parameter.
                 TcpServiceThread::Options o;
                 o.port = options.port;
                 o.bind_attempts = options.bind_attempts;
                 o.bind_retry_ms = options.bind_retry_ms;
                 // Only programs of this computer (the file manager's tool)
                 // send requests: the channel is not reachable from the network.
                 o.address = INADDR_LOOPBACK;
                 // A request ends when the client ends its side, at the
                 // byte bound or at the deadline; what arrived by then counts.
                 o.max_head_bytes = kShellRequestMaxBytes;
                 o.head_deadline_ms = options.receive_timeout_ms;
                 o.head_ends_with_peer = true;
                 return o;
               }(),
               [this] { return state_.exiting(); },
               [this](TcpServiceThread::Connection& c) {
                 Serve(c.head);
                 // The count rises only after Serve returns, so a test waiting on handled() sees
                 // the handler's effects.
                 ++handled_;
               }) {}

ShellChannel::~ShellChannel() {
  // Stopping here joins the worker before any member it uses is destroyed.
  Stop();
}

void ShellChannel::Serve(const std::string& bytes) {
  // Requests that arrive once the service is stopping are dropped without parsing.
  if (Stopping()) return;
  const size_t got = bytes.size();
  std::optional<ShellRequest> request = ParseShellRequest(bytes);
  if (!request) {
    KV_LOG(0, "shell channel: malformed request of %zu bytes\n", got);
    return;
  }
  // The handler matches names in the ANSI code page, so the UTF-8 name passes through UTF-16 to
  // reach it. The log below keeps the UTF-8 form.
  const std::string renderer = conv_.WideToAnsi(Utf8ToUtf16(request->renderer));
  // Without a handler the request counts as kNoRenderer and is only logged.
  PushOutcome outcome = handler_ ? handler_(renderer, request->path) : PushOutcome::kNoRenderer;
  if (outcome != PushOutcome::kPushed) {
    KV_LOG(0, "shell channel: request for %s dropped (%d)\n", request->renderer.c_str(),
           static_cast<int>(outcome));
  }
}

}  // namespace kv
