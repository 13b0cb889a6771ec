// One running instance per user: an exclusive flock on a lock file named
// after the application in $XDG_RUNTIME_DIR (fallback /tmp). The lock lives
// until the process ends.
#pragma once

#include <string>

namespace kv {

class SingleInstance {
 public:
  explicit SingleInstance(std::string app_name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the lock; false when another instance
  // holds it. An unusable lock directory counts as no other instance.
  bool Acquire();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kv
