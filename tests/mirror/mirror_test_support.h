// Small helpers of the mirror server's tests: a fixed screen and a loopback
// client (and the recording main window).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen.h"
#include "support/recording_sink.h"

namespace kv::testing {

class FixedScreen : public ScreenInfo {
 public:
  FixedScreen(int w, int h) : w_(w), h_(h) {}
  Rect PrimaryRect() override { return Rect{0, 0, w_, h_}; }
  double DpiX() override { return 96; }
  double DpiY() override { return 96; }

 private:
  int w_, h_;
};

// A loopback TCP client.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool SendText(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads whatever arrives within `timeout_ms` (stops early once `want`
  // bytes are in, or at end of stream). `*eof` tells whether the peer closed.
  std::string Read(size_t want, int timeout_ms, bool* eof = nullptr) {
    std::string out;
    if (eof) *eof = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (out.size() < want) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (eof) *eof = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until the peer closes (true) or the time is up (false).
  bool WaitClosed(int timeout_ms) {
    bool eof = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!eof && std::chrono::steady_clock::now() < end) Read(1 << 30, 100, &eof);
    return eof;
  }

 private:
  int fd_ = -1;
};

inline std::string PlayerRequest(const std::string& user_agent, const std::string& extra = "",
                                 const char* method = "GET") {
  return std::string(method) + " /plimmirror-760ba1810b647cb0.flv HTTP/1.1\r\nHost: x\r\n" +
         "User-Agent: " + user_agent + "\r\n" + extra + "\r\n";
}

}  // namespace kv::testing
