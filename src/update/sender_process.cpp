/*
 * Finds a running program by scanning /proc and ends it through a pidfd. FindProcessByExeName
 * keeps only processes of the same user whose executable, ignoring a " (deleted)" suffix, has the
 * given name (ignoring ASCII case) in exactly the given directory. EndProcess then sends SIGTERM,
 * polls for the exit, and falls back to SIGKILL with a second bounded poll. The updater calls the
 * two in that order, passing the found pid on.
 */
#include "update/sender_process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/text_utils.h"

namespace kv {
namespace {

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

// A pidfd becomes readable once its process has exited. Returns true only then; a timeout or a
// poll error gives false. After EINTR the full `ms` starts again.
bool WaitPidfd(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

pid_t FindProcessByExeName(const std::string& exe_name, const std::string& dir) {
  std::unique_ptr<DIR, DirClose> proc(opendir("/proc"));
  if (!proc) return -1;
  const uid_t me = getuid();
  const pid_t self = getpid();
  pid_t found = -1;
  while (dirent* d = readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    // Drops non-numeric entries such as "self", values with trailing text, and the calling process
    // itself.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string base = std::string("/proc/") + d->d_name;
    struct stat st {};
    // Keeps only processes whose /proc entry belongs to this user.
    if (stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    char buf[4096];
    // readlink adds no NUL terminator, so only `n` bytes are used. An exe link that cannot be read
    // (n <= 0) skips the process.
    ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string exe(buf, static_cast<size_t>(n));
    // The kernel appends " (deleted)" once the running binary was removed or replaced. Dropping it
    // lets a sender whose file was already swapped still match.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
      exe.resize(exe.size() - deleted.size());
    }
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) continue;
    if (!EqualsIgnoringAsciiCase(exe.substr(slash + 1), exe_name)) continue;
    // The directory must match exactly, trailing '/' included. If several processes match, the
    // lowest pid wins.
    if (exe.substr(0, slash + 1) == dir && (found < 0 || pid < found)) {
      found = static_cast<pid_t>(pid);
    }
  }
  return found;
}

EndResult EndProcess(pid_t pid, int grace_ms, int kill_wait_ms) {
  if (pid <= 0) return EndResult::kGone;
  // ESRCH means no such process is left, which counts as already gone. Any other error means it
  // could not be reached.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH ? EndResult::kGone : EndResult::kFailed;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{pidfd};
  if (syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0) {
    return errno == ESRCH ? EndResult::kGone : EndResult::kFailed;
  }
  if (WaitPidfd(pidfd, grace_ms)) return EndResult::kExited;
  // The SIGKILL result is not checked; the following wait alone decides between kKilled and
  // kFailed.
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  return WaitPidfd(pidfd, kill_wait_ms) ? EndResult::kKilled : EndResult::kFailed;
}

}  // namespace kv
