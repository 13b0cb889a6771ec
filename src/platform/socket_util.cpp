/*
 * Implements the socket helpers. UniqueFd closes whatever it owns when reset. BindTcp and
 * ListenTcp build on each other and return an invalid UniqueFd on any failure. PollReadable gives
 * AcceptLoop a wait that ends every 100 ms, so the stop check runs regularly.
 */
#include "platform/socket_util.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kv {

void UniqueFd::reset(int fd) {
  // Closing the old descriptor first means reassigning never leaks one; reset() with no argument
  // just closes.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd BindTcp(int port, uint32_t address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // When bind fails, the socket is closed and the returned UniqueFd is invalid.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

UniqueFd ListenTcp(int port) {
  UniqueFd fd = BindTcp(port);
  if (fd.valid() && ::listen(fd.get(), 5) != 0) fd.reset();
  return fd;
}

UniqueFd ListenTcpRetrying(int port, int attempts, const std::function<bool()>& wait_retry) {
  UniqueFd fd = ListenTcp(port);
  // attempt counts the tries made so far. With attempts 3 there is one try, wait_retry, a second
  // try, wait_retry, a third try, and then the loop ends. An attempts value of 0 or 1 gives a
  // single try.
  for (int attempt = 1; !fd.valid(); ++attempt) {
    if (attempt >= attempts || !wait_retry()) break;
    fd = ListenTcp(port);
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  // For a socket bound with port 0, this reads back the port the system chose.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
  return ntohs(a.sin_port);
}

bool PollReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

void AcceptLoop(int listener, const std::function<bool()>& stop,
                const std::function<void(int fd)>& serve) {
  while (!stop()) {
    if (!PollReadable(listener, 100)) continue;
    // accept4 runs only after poll reports input, so it normally does not block for long.
    UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    // serve runs on this thread; conn closes at the end of the iteration, after serve returns.
    serve(conn.get());
  }
}

std::string Ipv4Text(in_addr addr) {
  char text[INET_ADDRSTRLEN] = {};
  // An empty string means the conversion failed.
  if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace kv
