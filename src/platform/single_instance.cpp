/*
 * Builds a per-user lock-file path in the constructor, and Acquire takes an exclusive,
 * non-blocking flock on that file. The descriptor stays open in fd_ until the destructor runs, so
 * the lock lasts exactly as long as the object does.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kv {

SingleInstance::SingleInstance(std::string app_name) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or unwritable runtime directory falls back to /tmp; for example, app_name "kv"
  // with no variable set gives "/tmp/kv.lock".
  std::string base = (dir && *dir && access(dir, W_OK) == 0) ? dir : "/tmp";
  path_ = base + "/" + app_name + ".lock";
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) close(fd_);
}

bool SingleInstance::Acquire() {
  // A second call after success returns at once and does not open the file again.
  if (fd_ >= 0) return true;
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Only EWOULDBLOCK means another process holds the lock; any other flock failure is reported
    // as acquired, but no descriptor is kept.
    bool held = errno == EWOULDBLOCK;
    close(fd);
    return !held;
  }
  fd_ = fd;
  return true;
}

}  // namespace kv
