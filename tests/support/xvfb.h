// A private X server for tests. Each takes a random display number from a
// high range (another on a clash), far from the low numbers that servers
// started with a bare `-displayfd` count up from: a number a test's server
// leaves behind is not taken over by a parallel test's server, so a client
// of a vanished server cannot reconnect to a stranger. Header-only; link
// xcb and xcb-randr (kv_platform_linux brings them) to use XvfbResizer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace kv::test {

class Xvfb {
 public:
  // Starts "Xvfb -screen 0 <width>x<height>x24"; ok() tells whether it runs.
  explicit Xvfb(int width = 1280, int height = 720) { Start(width, height); }
  ~Xvfb() {
    Stop();
    if (!socket_file_.empty()) std::remove(socket_file_.c_str());
    if (!reserved_lock_.empty()) std::remove(reserved_lock_.c_str());
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }

  // Runs a shell command with DISPLAY set to this server; its exit status.
  int Run(const std::string& command) const {
    const std::string line = "DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1";
    const int rc = std::system(line.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // Ends the server, but keeps its display number taken until this object
  // goes away: tests of a vanished server must not see an X server of a
  // parallel test start on the same number, to which a client would rightly
  // reconnect. Besides the random number, the server's lock file is replaced
  // by one naming this process (atomically, so the number is never free),
  // which servers asked for that number respect, and the server is killed
  // outright, so it cannot remove that lock on its way out.
  void StopKeepingDisplay() {
    if (pid_ <= 0 || display_.empty()) return Stop();
    const std::string lock = "/tmp/.X" + display_.substr(1) + "-lock";
    const std::string temp = lock + ".kv" + std::to_string(getpid());
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
      std::fprintf(f, "%10d\n", static_cast<int>(getpid()));
      std::fclose(f);
      if (std::rename(temp.c_str(), lock.c_str()) == 0) {
        reserved_lock_ = lock;
      } else {
        std::remove(temp.c_str());
      }
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The killed server leaves its socket file behind; nobody listens on it.
    if (!reserved_lock_.empty()) socket_file_ = "/tmp/.X11-unix/X" + display_.substr(1);
  }

  // Ends the server (SIGTERM, then SIGKILL after 3 s) and reaps it.
  void Stop() { EndChild(&pid_); }

 private:
  void Start(int width, int height) {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(1000, 29999);
    for (int attempt = 0; attempt < 8 && display_.empty(); ++attempt) {
      StartOn(pick(seed), width, height);
    }
  }

  // Starts a server on display `number`; it reports that number on a pipe
  // once it accepts clients, or dies when the number is taken.
  void StartOn(int number, int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb",       ":" + std::to_string(number),
                                     "-displayfd", fd_text,
                                     "-screen",    "0",
                                     screen,       "-nolisten",
                                     "tcp",        "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // Child: only async-signal-safe calls until exec.
      fcntl(fds[1], F_SETFD, 0);  // the write end survives exec
      const int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return;
    }
    pid_ = pid;
    std::string reported;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) continue;
      char ch = 0;
      if (read(fds[0], &ch, 1) != 1) break;  // the server died
      if (ch == '\n') {
        display_ = ":" + reported;
        break;
      }
      reported.push_back(ch);
    }
    close(fds[0]);
    if (display_.empty()) Stop();
  }

  pid_t pid_ = -1;
  std::string reserved_lock_;
  std::string socket_file_;
  std::string display_;
};

// Changes an Xvfb screen's size through RandR, as a display settings tool
// would. Xvfb forgets a mode when the connection that made it closes, so the
// resizer keeps its connection for its lifetime. Sizes up to the size the
// server started with are possible.
class XvfbResizer {
 public:
  explicit XvfbResizer(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
  }
  ~XvfbResizer() { xcb_disconnect(c_); }
  XvfbResizer(const XvfbResizer&) = delete;
  XvfbResizer& operator=(const XvfbResizer&) = delete;

  bool Resize(int width, int height) {
    if (!screen_) return false;
    auto* res = xcb_randr_get_screen_resources_reply(
        c_, xcb_randr_get_screen_resources(c_, screen_->root), nullptr);
    if (!res) return false;
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(res)[0];
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(res)[0];
    const xcb_timestamp_t config_time = res->config_timestamp;
    free(res);
    const std::string name =
        std::to_string(width) + "x" + std::to_string(height) + "_" + std::to_string(++serial_);
    xcb_randr_mode_info_t mode{};
    mode.width = static_cast<uint16_t>(width);
    mode.height = static_cast<uint16_t>(height);
    mode.dot_clock = 60u * width * height;
    mode.hsync_start = mode.hsync_end = mode.htotal = mode.width;
    mode.vsync_start = mode.vsync_end = mode.vtotal = mode.height;
    mode.name_len = static_cast<uint16_t>(name.size());
    auto* made = xcb_randr_create_mode_reply(
        c_, xcb_randr_create_mode(c_, screen_->root, mode, mode.name_len, name.c_str()), nullptr);
    if (!made) return false;
    const xcb_randr_mode_t id = made->mode;
    free(made);
    free(xcb_request_check(c_, xcb_randr_add_output_mode_checked(c_, output, id)));
    auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, screen_->root), nullptr);
    const bool growing = geometry && (width > geometry->width || height > geometry->height);
    free(geometry);
    const uint16_t mm_w = static_cast<uint16_t>(width * 254 / 960);
    const uint16_t mm_h = static_cast<uint16_t>(height * 254 / 960);
    bool ok = true;
    if (growing) ok = SetSize(width, height, mm_w, mm_h);
    auto* set = xcb_randr_set_crtc_config_reply(
        c_,
        xcb_randr_set_crtc_config(c_, crtc, XCB_CURRENT_TIME, config_time, 0, 0, id,
                                  XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr);
    ok = ok && set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    free(set);
    if (!growing) ok = ok && SetSize(width, height, mm_w, mm_h);
    return ok;
  }

 private:
  bool SetSize(int width, int height, uint16_t mm_w, uint16_t mm_h) {
    xcb_generic_error_t* e = xcb_request_check(
        c_, xcb_randr_set_screen_size_checked(c_, screen_->root, static_cast<uint16_t>(width),
                                              static_cast<uint16_t>(height), mm_w, mm_h));
    free(e);
    return e == nullptr;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  int serial_ = 0;
};

}  // namespace kv::test
