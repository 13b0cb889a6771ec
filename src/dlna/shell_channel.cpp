#include "dlna/shell_channel.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "mediaserver/media_url_name.h"
#include "platform/codepage.h"
#include "platform/socket_util.h"
#include "core/log.h"

namespace kv {
std::optional<ShellRequest> ParseShellRequest(std::string_view bytes) {
  if (bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  size_t sep = text.find(u"**");
  if (sep == std::u16string::npos || sep == 0) return std::nullopt;
  std::optional<std::string> name = StrictUtf16ToUtf8(std::u16string_view(text).substr(0, sep));
  std::optional<std::string> path = StrictUtf16ToUtf8(std::u16string_view(text).substr(sep + 2));
  if (!name || !path) return std::nullopt;
  return ShellRequest{std::move(*name), std::move(*path)};
}

ShellChannel::ShellChannel(ProgramState& state, Handler handler, const TextConv& conv,
                           Options options)
    : state_(state),
      handler_(std::move(handler)),
      conv_(conv),
      options_(options),
      service_(
          // Only programs of this computer (the file manager's tool) send
          // requests: the channel is not reachable from the network.
          "shell channel",
          {options.port, options.bind_attempts, options.bind_retry_ms, /*loopback_only=*/true},
          [this] { return state_.exiting(); },
          [this](int fd) {
            Serve(fd);
            ++handled_;
          }) {}

ShellChannel::~ShellChannel() {
  Stop();
}

void ShellChannel::Serve(int fd) {
  // Reads up to the limit, until the client's end of the request (it closes
  // or shuts down its side) or the time-out; what arrived by then counts.
  char buffer[kShellRequestMaxBytes];
  size_t got = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.receive_timeout_ms);
  while (got < sizeof buffer && !Stopping()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    if (!PollReadable(fd, static_cast<int>(left < 100 ? left : 100))) continue;
    ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (Stopping()) return;
  std::optional<ShellRequest> request = ParseShellRequest(std::string_view(buffer, got));
  if (!request) {
    KV_LOG(0, "shell channel: malformed request of %zu bytes\n", got);
    return;
  }
  const std::string renderer = conv_.WideToAnsi(Utf8ToUtf16(request->renderer));
  PushOutcome outcome = handler_ ? handler_(renderer, request->path) : PushOutcome::kNoRenderer;
  if (outcome != PushOutcome::kPushed) {
    KV_LOG(0, "shell channel: request for %s dropped (%d)\n", request->renderer.c_str(),
           static_cast<int>(outcome));
  }
}

}  // namespace kv
