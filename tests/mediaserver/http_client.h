// A raw HTTP client over loopback for the media file server tests: it sends
// exactly the bytes it is given and reads until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/socket_util.h"

namespace kv::test {

inline UniqueFd ConnectLoopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

inline bool SendText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True when data (or the end of the stream) is readable within `ms`.
inline bool Readable(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, ms) > 0;
}

struct ReadResult {
  std::string data;
  bool closed = false;  // the server closed the connection (EOF or reset)
};

// Reads until the server closes or `timeout` passes.
inline ReadResult ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  ReadResult result;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !Readable(fd, static_cast<int>(left))) return result;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      result.closed = true;
      return result;
    }
    result.data.append(buffer, static_cast<size_t>(n));
  }
}

struct Reply {
  bool closed = false;
  std::string raw;
  std::string head;  // status line and header lines, without the blank line
  std::string status_line;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
  }
};

inline Reply ParseReply(ReadResult read) {
  Reply reply;
  reply.closed = read.closed;
  reply.raw = std::move(read.data);
  size_t end = reply.raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.head = reply.raw.substr(0, end);
  reply.body = reply.raw.substr(end + 4);
  size_t line_end = reply.head.find("\r\n");
  reply.status_line = reply.head.substr(0, line_end);
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = reply.head.find("\r\n", start);
    std::string line =
        reply.head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
    size_t colon = line.find(": ");
    if (colon != std::string::npos) reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return reply;
}

// One connection: sends `request` and reads the whole answer.
inline Reply Exchange(uint16_t port, std::string_view request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  UniqueFd fd = ConnectLoopback(port);
  if (!fd.valid() || !SendText(fd.get(), request)) return Reply();
  return ParseReply(ReadUntilClosed(fd.get(), timeout));
}

}  // namespace kv::test
