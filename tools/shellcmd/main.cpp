// KorvelShellCmd: asks the running sender to push a file, a network URL or
// the mirroring stream to a renderer, the way the file manager's context
// menu does.
//
//   KorvelShellCmd [options] "Renderer name" PATH|URL   push a file or URL
//   KorvelShellCmd [options] --mirror "Renderer name"   mirror the screen
//   KorvelShellCmd [options] --list                     renderer names, one a line
//
// Options: --host ADDRESS (default 127.0.0.1), --port N (shell command
// channel, default 45679), --list-port N (renderer name list, default 45678),
// --timeout MS (default 3000).
//
// A relative PATH is made absolute. A renderer name that is not in the
// sender's list gives exit code 2, "no such renderer" and the names it knows.
// The channel gives no answer: exit code 0 means the request was delivered,
// not that the renderer plays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mediaserver/media_url_name.h"
#include "platform/codepage.h"
#include "platform/socket_util.h"

namespace {

constexpr size_t kMaxRequestBytes = 1998;
constexpr size_t kMaxListBytes = 1 << 20;
constexpr const char* kMirrorPath = "\\ScreenMirroring$";

struct Args {
  std::string host = "127.0.0.1";
  int port = 45679;
  int list_port = 45678;
  int timeout_ms = 3000;
  bool list = false;
  bool mirror = false;
  std::vector<std::string> rest;
};

int Usage() {
  std::fprintf(stderr,
               "usage: KorvelShellCmd [--host A] [--port N] [--list-port N] [--timeout MS]\n"
               "         \"Renderer name\" PATH|URL   push a media file or network URL\n"
               "         --mirror \"Renderer name\"   mirror the screen to the renderer\n"
               "         --list                     print the renderers the sender knows\n");
  return 2;
}

bool ParsePort(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

std::optional<Args> ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--host") {
      const char* v = value();
      if (!v) return std::nullopt;
      a.host = v;
    } else if (arg == "--port" || arg == "--list-port" || arg == "--timeout") {
      const char* v = value();
      int* out = arg == "--port" ? &a.port : arg == "--list-port" ? &a.list_port : &a.timeout_ms;
      if (!v || !ParsePort(v, out)) return std::nullopt;
    } else if (arg == "--list") {
      a.list = true;
    } else if (arg == "--mirror") {
      a.mirror = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) a.rest.emplace_back(argv[i]);
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else {
      a.rest.emplace_back(arg);
    }
  }
  if (a.list ? !a.rest.empty() || a.mirror : a.rest.size() != (a.mirror ? 1u : 2u)) {
    return std::nullopt;
  }
  return a;
}

// A connected TCP socket, or an invalid one (message printed unless quiet).
kv::UniqueFd Connect(const std::string& host, int port, int timeout_ms, bool quiet = false) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "KorvelShellCmd: not an IPv4 address: %s\n", host.c_str());
    return kv::UniqueFd();
  }
  kv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  int r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, timeout_ms) == 1 &&
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
      r = err == 0 ? 0 : -1;
      errno = err ? err : ETIMEDOUT;
    } else {
      errno = ETIMEDOUT;
    }
  }
  if (r != 0) {
    if (!quiet) {
      std::fprintf(stderr,
                   "KorvelShellCmd: cannot reach the sender at %s:%d (%s); is it running?\n",
                   host.c_str(), port, std::strerror(errno));
    }
    fd.reset();
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes, int timeout_ms) {
  size_t off = 0;
  while (off < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The renderer names the sender knows, or nothing (message printed; a list
// service that cannot be reached is not reported when quiet).
std::optional<std::vector<std::string>> FetchNames(const Args& a, bool quiet = false) {
  kv::UniqueFd fd = Connect(a.host, a.list_port, a.timeout_ms, quiet);
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
      std::fprintf(stderr, "KorvelShellCmd: the renderer list did not end in time\n");
      return std::nullopt;
    }
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxListBytes) {
      std::fprintf(stderr, "KorvelShellCmd: the renderer list is too long\n");
      return std::nullopt;
    }
  }
  bytes.resize(bytes.size() & ~size_t{1});
  // "<name>\r\n" per renderer, UTF-16LE.
  const std::u16string text = kv::LeBytesToUtf16(bytes);
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n", start);
    if (end == std::u16string::npos) end = text.size();
    std::optional<std::string> name =
        kv::StrictUtf16ToUtf8(std::u16string_view(text).substr(start, end - start));
    if (name && !name->empty()) names.push_back(std::move(*name));
    start = end + 2;
  }
  return names;
}

int List(const Args& a) {
  std::optional<std::vector<std::string>> names = FetchNames(a);
  if (!names) return 1;
  for (const std::string& n : *names) std::printf("%s\n", n.c_str());
  return 0;
}

int Push(const Args& a) {
  const std::string& renderer = a.rest[0];
  std::string path = a.mirror ? kMirrorPath : a.rest[1];
  const bool url = path.starts_with("http://") || path.starts_with("mms://") ||
                   path.starts_with("rtsp://") || path.starts_with("rtmp://");
  if (!a.mirror && !url) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::is_regular_file(full, ec)) {
      std::fprintf(stderr, "KorvelShellCmd: no such file: %s\n", path.c_str());
      return 2;
    }
    path = full.lexically_normal().string();
  }
  std::optional<std::u16string> name16 = kv::StrictUtf8ToUtf16(renderer);
  std::optional<std::u16string> path16 = kv::StrictUtf8ToUtf16(path);
  if (!name16 || !path16 || name16->empty()) {
    std::fprintf(stderr, "KorvelShellCmd: the renderer name and path must be UTF-8 text\n");
    return 2;
  }
  // A name the sender does not know would be dropped without a word: say so,
  // with the names it knows. When the list cannot be read the request goes
  // out as before.
  if (std::optional<std::vector<std::string>> names = FetchNames(a, /*quiet=*/true)) {
    if (std::find(names->begin(), names->end(), renderer) == names->end()) {
      std::fprintf(stderr, "KorvelShellCmd: no such renderer: %s\n", renderer.c_str());
      std::fprintf(stderr, names->empty() ? "The sender knows no renderers yet.\n"
                                          : "Renderers the sender knows:\n");
      for (const std::string& n : *names) std::fprintf(stderr, "  %s\n", n.c_str());
      return 2;
    }
  }
  const std::string request = kv::Utf16ToLeBytes(*name16 + u"**" + *path16);
  if (request.size() > kMaxRequestBytes) {
    std::fprintf(stderr, "KorvelShellCmd: request of %zu bytes; the sender takes at most %zu\n",
                 request.size(), kMaxRequestBytes);
    return 2;
  }
  kv::UniqueFd fd = Connect(a.host, a.port, a.timeout_ms);
  if (!fd.valid()) return 1;
  if (!SendAll(fd.get(), request, a.timeout_ms)) {
    std::fprintf(stderr, "KorvelShellCmd: sending failed\n");
    return 1;
  }
  ::shutdown(fd.get(), SHUT_WR);  // the end of the request
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Args> a = ParseArgs(argc, argv);
  if (!a) return Usage();
  return a->list ? List(*a) : Push(*a);
}
