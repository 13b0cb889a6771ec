// Owner of one file descriptor of the media file server (listener, client
// sockets, served files); closes it when destroyed.
#pragma once

#include <unistd.h>

namespace kv {

class MediaFd {
 public:
  MediaFd() = default;
  explicit MediaFd(int fd) : fd_(fd) {}
  MediaFd(MediaFd&& other) noexcept : fd_(other.release()) {}
  MediaFd& operator=(MediaFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  MediaFd(const MediaFd&) = delete;
  MediaFd& operator=(const MediaFd&) = delete;
  ~MediaFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace kv
