// Small RAII helpers for the mirroring servers' TCP sockets.
#pragma once

#include <netinet/in.h>

#include <string>

namespace kv {

// Owns one file descriptor; closes it when destroyed.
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

// A TCP socket with SO_REUSEADDR bound to any address on `port` (0: a free
// port chosen by the system). Invalid when socket or bind fails.
UniqueFd BindTcp(int port);
// The port a bound socket has, or -1.
int BoundPort(int fd);
// Waits up to `timeout_ms` for the descriptor to become readable (POLLIN);
// true when it is. Returns early (false) when `stop` is set, checking it every
// 100 ms.
template <typename StopFn>
bool WaitReadable(int fd, int timeout_ms, StopFn stop);
bool PollReadable(int fd, int timeout_ms);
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
