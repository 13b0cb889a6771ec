/*
 * Takes two process-wide measures against the UPnP library's own use of resources.
 * CloseLibraryWebServer walks this process's open descriptors under /proc/self/fd and attaches a
 * drop-all socket filter to each listening TCP socket on the given port. BoundLibraryStderr
 * replaces the C stderr stream with a cookie stream whose FilteredWrite rate-limits "too many
 * jobs" lines. Everything else goes straight to descriptor 2 through WriteStderr.
 */
#include "upnpdmc/libupnp/library_guards.h"

#include <dirent.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/display_text.h"

namespace kv::upnpdmc {
namespace {

// Other families give 0, which never matches because CloseLibraryWebServer rejects ports of 0 or
// below.
uint16_t LocalPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

bool IsTcpListenerOn(int fd, int port) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  // Only listening stream sockets qualify; a descriptor that is no socket fails getsockopt and is
  // skipped.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return false;
  sockaddr_storage ss{};
  len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return LocalPort(ss) == port;
}

// Writes all of `data` to descriptor 2.
void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other error or a zero-byte write ends the loop and drops the rest rather than retrying
    // forever.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The filter's write function (any thread that prints to stderr).
ssize_t FilteredWrite(void*, const char* buffer, size_t size) {
  static RateLimiter limiter;  // the filter's own state, process-wide like stderr itself
  std::string_view text(buffer, size);
  // The whole chunk is searched, so any print holding the phrase is limited as one message.
  if (text.find("too many jobs") != std::string_view::npos) {
    size_t more = 0;
    if (limiter.Allow("too many jobs", RateLimiter::Clock::now(), &more)) {
      std::string line = "libupnp: ";
      line += SanitizeDisplayText(text);
      line += " (" + std::to_string(more) + " more not shown)\n";
      WriteStderr(line);
    }
    // The full size is returned even when the text is held back, so the stream reports success to
    // whoever printed.
    return static_cast<ssize_t>(size);
  }
  WriteStderr(text);
  return static_cast<ssize_t>(size);
}

}  // namespace

bool CloseLibraryWebServer(int port) {
  if (port <= 0) return false;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  // The single instruction returns 0, telling the kernel to keep 0 bytes of each packet, so every
  // packet is dropped.
  static sock_filter drop_all[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  sock_fprog program{1, drop_all};
  bool found = false;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // "." and ".." fail the number parse; the directory's own descriptor is skipped as well.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    if (!IsTcpListenerOn(static_cast<int>(fd), port)) continue;
    if (setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0) {
      // found tells whether at least one filter was attached, not how many.
      found = true;
    }
  }
  closedir(dir);
  return found;
}

void BoundLibraryStderr() {
  static std::once_flag once;
  std::call_once(once, [] {
    cookie_io_functions_t io{nullptr, &FilteredWrite, nullptr, nullptr};
    FILE* filtered = fopencookie(nullptr, "w", io);
    if (!filtered) return;
    // Unbuffered: every print reaches the filter (and descriptor 2) whole and at once.
    setvbuf(filtered, nullptr, _IONBF, 0);
    // Output pending on the old stream is written out before the swap so it is not lost.
    fflush(stderr);
    stderr = filtered;
  });
}

}  // namespace kv::upnpdmc
