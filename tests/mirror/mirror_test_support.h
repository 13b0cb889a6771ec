// Small helpers of the mirror server's tests: a main window that records
// messages, a fixed screen, and a loopback client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen.h"
#include "core/main_window_sink.h"

namespace kv::testing {

class RecordingSink : public MainWindowSink {
 public:
  struct Message {
    int id;
    long value;
    std::string text;
  };
  void Send(WindowMessage msg, long value, const std::string& text) override {
    Add(static_cast<int>(msg), value, text);
  }
  void Post(WindowMessage msg, long value, const std::string& text) override {
    Add(static_cast<int>(msg), value, text);
  }
  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    Add(0, 0, caption + ": " + text);
  }
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }
  int Count(int id) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto& m : messages_) n += m.id == id;
    return n;
  }
  bool WaitFor(int id, int timeout_ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
      for (auto& m : messages_) {
        if (m.id == id) return true;
      }
      return false;
    });
  }

 private:
  void Add(int id, long value, const std::string& text) {
    {
      std::lock_guard<std::mutex> g(mu_);
      messages_.push_back({id, value, text});
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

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
