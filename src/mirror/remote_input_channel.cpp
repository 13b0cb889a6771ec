#include "mirror/remote_input_channel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/socket_util.h"

namespace kv {

RemoteInputChannel::RemoteInputChannel(ProgramState& state, InputInjector& injector,
                                       ScreenInfo& screen, PeerQuery may_control,
                                       Options options)
    : state_(state),
      injector_(injector),
      screen_(screen),
      may_control_(std::move(may_control)),
      options_(std::move(options)),
      life_([this] { return state_.exiting(); }) {}

RemoteInputChannel::~RemoteInputChannel() {
  Stop();
}

void RemoteInputChannel::Start() {
  life_.Start([this] { Run(); });
}

void RemoteInputChannel::Stop() {
  life_.Stop();
}

bool RemoteInputChannel::MayAct(in_addr peer) const {
  // Only while the mirroring stream is what was pushed (not a file or URL).
  if (state_.exiting() || state_.media_push.load() != 0) return false;
  // Only from the agreed receiver whose player session streams the picture
  // now: any other host that can reach the port must not move the pointer or
  // type. The renderer's play state is not looked at: a renderer on the
  // receiver's host reports STOPPED once the player's request supersedes its
  // own, while the player's live session is what shows the desktop.
  return may_control_ && may_control_(peer);
}

void RemoteInputChannel::Run() {
  bool no_socket = false;
  UniqueFd fd = life_.BindRetrying(
      options_.port, 1, 0, options_.bind_retry_ms, [&no_socket](int port) {
        UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s.valid()) {
          no_socket = true;
          return s;
        }
        const int one = 1;
        setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) s.reset();
        return s;
      });
  if (!fd.valid()) {
    life_.SetListening(-1);
    // Stopped while the port was taken: an orderly end.
    if (!no_socket) life_.SetResult(0);
    return;
  }
  life_.SetListening(BoundPort(fd.get()));

  RemoteInputHandler handler(injector_, screen_, options_.clock);
  // One byte more than is read, so the text always ends in a NUL.
  char buffer[kRemoteInputMaxDatagram + 1];
  while (!Stopping()) {
    pollfd pfd{fd.get(), POLLIN, 0};
    const int ready = poll(&pfd, 1, options_.receive_timeout_ms);
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) life_.Sleep(options_.receive_timeout_ms);
      injector_.Idle();
      continue;
    }
    std::memset(buffer, 0, sizeof buffer);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // A longer datagram is cut to the bytes read; the rest is lost.
    const ssize_t n = recvfrom(fd.get(), buffer, kRemoteInputMaxDatagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 1) continue;
    ++datagrams_;
    const RemoteInputEvent event = ParseRemoteInput(std::string_view(buffer, n));
    if (event.kind == RemoteInputEvent::Kind::kNone) continue;
    if (from.sin_family != AF_INET || !MayAct(from.sin_addr)) continue;
    if (handler.Handle(event)) ++events_;
  }
  life_.SetResult(0);
}

}  // namespace kv
