// Small POSIX socket helpers shared by the servers: an owner of one file
// descriptor, binding and listening on a TCP port (with retries), waiting for
// input and a plain accept loop.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kv {

// Owns one file descriptor (socket, file, eventfd); closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A TCP socket with SO_REUSEADDR bound to `address` (host order; any address
// by default, INADDR_LOOPBACK for a local-only channel) on `port` (0: a free
// port chosen by the system). Invalid when
// socket or bind fails.
UniqueFd BindTcp(int port, uint32_t address = INADDR_ANY);
// BindTcp, then listen with a backlog of 5. Invalid when any step fails.
UniqueFd ListenTcp(int port);
// ListenTcp, tried up to `attempts` times (at least once). Between two tries
// `wait_retry` runs on the caller's thread: it waits before the next try and
// returns false when the caller is stopping, which ends the tries at once.
// Invalid when no try succeeded.
UniqueFd ListenTcpRetrying(int port, int attempts, const std::function<bool()>& wait_retry);
// The port a bound socket has, or -1.
int BoundPort(int fd);
// Waits up to `timeout_ms` for the descriptor to become readable (POLLIN, or
// hung up); true when it is. EINTR is retried.
bool PollReadable(int fd, int timeout_ms);
// Waits up to `timeout_ms` for the descriptor to become readable; true when
// it is. Returns early (false) when `stop` is set, checking it every 100 ms.
template <typename StopFn>
bool WaitReadable(int fd, int timeout_ms, StopFn stop);
// Accepts the connections of a listening socket one at a time on the caller's
// thread and hands each to `serve` (the connection closes when it returns),
// until `stop` returns true; `stop` is checked at least every 100 ms.
void AcceptLoop(int listener, const std::function<bool()>& stop,
                const std::function<void(int fd)>& serve);
// Dotted text of an IPv4 address in network order.
std::string Ipv4Text(in_addr addr);

template <typename StopFn>
bool WaitReadable(int fd, int timeout_ms, StopFn stop) {
  int left = timeout_ms;
  while (left > 0) {
    if (stop()) return false;
    int slice = left < 100 ? left : 100;
    if (PollReadable(fd, slice)) return true;
    left -= slice;
  }
  return false;
}

}  // namespace kv
