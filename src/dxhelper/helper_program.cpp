/*
 * Validates the helper's arguments and the X display, then forks a detached window publisher while
 * the parent returns 0. The X checks use a connection scoped to a block that ends before fork, and
 * the child opens its own connection in RunWindowPublisher. Only the PublisherConfig is handed
 * over, holding the window found and two pidfds.
 */
#include "dxhelper/helper_program.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "dxhelper/window_publisher.h"
#include "platform/linux/x11_connection.h"

namespace kv {

namespace {

constexpr int kFailed = -1;

bool ParseInt(const char* s, long min, long max, long* out) {
  if (!s || !*s) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // Rejects empty text, trailing characters, overflow (errno) and values outside [min, max]; out
  // is written only on success.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

int PidFd(pid_t pid) {
  // Returns the raw syscall result, which is negative on failure; the caller checks for that.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

int RunCaptureHelperProgram(int argc, char** argv) {
  long pid = 0, mode = 0, window = 0;
  if (argc < 4 || !ParseInt(argv[1], 1, INT_MAX, &pid) || !ParseInt(argv[2], 0, INT_MAX, &mode) ||
      !ParseInt(argv[3], 0, UINT32_MAX, &window)) {
    return kFailed;
  }
  PublisherConfig cfg;
  cfg.target_pid = static_cast<int>(pid);
  {
    int screen_number = 0;
    x11::ConnectionPtr conn = x11::Connect(cfg.display, &screen_number);
    if (!conn) return kFailed;
    xcb_connection_t* c = conn.get();
    xcb_screen_t* s = x11::ScreenOf(c, screen_number);
    if (!s || !HasComposite(c)) return kFailed;
    cfg.window = FindTargetWindow(c, s->root, cfg.target_pid, static_cast<xcb_window_t>(window));
    if (!cfg.window) return kFailed;
    auto g = x11::Wait<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, cfg.window).sequence);
    if (!g || !Has32BitPixels(c, g->depth)) return kFailed;
  }
  // Both watched through pidfds, which stay valid however the ids are reused.
  cfg.target_pidfd = PidFd(cfg.target_pid);
  cfg.sender_pidfd = PidFd(getppid());
  if (cfg.target_pidfd < 0 || cfg.sender_pidfd < 0) return kFailed;

  const pid_t child = fork();
  if (child < 0) return kFailed;
  // The parent returns 0 at once. The child starts a new session, ignores SIGPIPE and leaves
  // through _exit with the publisher's result.
  if (child > 0) return 0;
  setsid();
  signal(SIGPIPE, SIG_IGN);
  _exit(RunWindowPublisher(cfg) == 0 ? 0 : 1);
}

}  // namespace kv
