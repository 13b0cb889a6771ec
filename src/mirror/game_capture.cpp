/*
 * Game Mode capture runs on three kinds of thread that share the capture lock. The watcher thread
 * polls the foreground window and asks CaptureTargets whether to capture that process. For each
 * process seen for the first time it queues a launch thread that runs the helper, and the helper's
 * result moves the process into the hooked or failed map. The frame step reads target_, attaches a
 * DxHookCapture to a hooked process and hands out its newest frame. Link objects carrying the
 * configured prefix are removed both at construction and after teardown.
 */
#include "mirror/game_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/program_state.h"
#include "platform/named_objects.h"
#include "platform/process.h"

namespace kv {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes every per-target object of the link named with `names`' prefix.
void RemoveLinkObjects(const capture_link::Names& names) {
  for (const std::string& o : ListNamedObjects(names.prefix)) {
    // Each listed entry has a four-character kind tag before the object's name. Entries tagged
    // "sem:" are semaphores, and every other entry is removed as shared memory.
    const std::string name = o.substr(4);
    if (!names.IsPerTarget(name)) continue;
    if (o.rfind("sem:", 0) == 0) {
      UnlinkNamedSemaphore(name);
    } else {
      UnlinkSharedMemory(name);
    }
  }
}

}  // namespace

bool IsNeverCaptured(std::string_view exe_name) {
  static const char* const kNever[] = {
      // The programs a user would not call games, by their Windows names.
      "explorer", "iexplore", "cmd", "devenv", "taskmgr", "calc", "mspaint", "notepad", "wordpad",
      "excel", "powerpnt", "winword",
      // This program's own.
      "korvelpcsender", "korvelpcupdate", "korvelshellcmd", "kvdx_helper", "kvdx_helper64",
      // Desktop shells, panels and window managers.
      "gnome-shell", "plasmashell", "kwin_x11", "kwin_wayland", "xfdesktop", "xfce4-panel", "xfwm4",
      "lxpanel", "lxqt-panel", "mate-panel", "marco", "budgie-panel", "cinnamon", "openbox",
      "xdg-desktop-portal-gnome",
      // File managers.
      "nautilus", "dolphin", "thunar", "nemo", "caja", "pcmanfm", "pcmanfm-qt", "konqueror",
      // Terminals and shells.
      "xterm", "uxterm", "gnome-terminal-server", "gnome-terminal", "konsole", "xfce4-terminal",
      "lxterminal", "mate-terminal", "terminator", "tilix", "alacritty", "kitty", "urxvt", "rxvt",
      "st", "sakura", "qterminal", "terminology", "foot", "wezterm-gui", "bash", "sh", "dash",
      "zsh", "fish",
      // Browsers, editors and IDEs.
      "firefox", "firefox-esr", "chromium", "gedit", "gnome-text-editor", "kate", "kwrite",
      "mousepad", "pluma", "xed", "code", "qtcreator",
      // Office programs, calculators, paint programs and system monitors.
      "soffice.bin", "soffice", "libreoffice", "oosplash", "abiword", "gnumeric",
      "gnome-calculator", "kcalc", "galculator", "mate-calc", "kolourpaint", "pinta",
      "gnome-system-monitor", "ksysguard", "plasma-systemmonitor"};
  // ".exe" is stripped only when something comes before it. "Game.EXE" becomes "game", while a
  // name that is just ".exe" stays as it is.
  std::string name = Lower(exe_name);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return std::find(std::begin(kNever), std::end(kNever), name) != std::end(kNever);
}

CaptureTargets::Choice CaptureTargets::Choose(int pid, uint32_t window,
                                              const std::string& exe_name) {
  // With no usable pid or window the result is -1, so the next Frame call returns false and
  // registers again.
  if (pid <= 0 || window == 0) return {-1, false};
  if (exe_name.empty() || IsNeverCaptured(exe_name)) return {0, false};
  const std::string key = Lower(exe_name);
  // A map entry with this id and another name belongs to an earlier process
  // that had the same id.
  auto look = [&](std::map<int, std::string>& m) {
    auto it = m.find(pid);
    if (it == m.end()) return false;
    if (Lower(it->second) == key) return true;
    m.erase(it);
    return false;
  };
  // A pending pid yields 0 without a new launch, so only the first sighting of a process starts
  // the helper.
  if (look(failed_)) return {0, false};
  if (look(hooked_)) return {pid, false};
  if (look(pending_)) return {0, false};
  pending_[pid] = exe_name;
  return {0, true};
}

void CaptureTargets::LaunchEnded(int pid, const std::string& exe_name, bool hooked) {
  // Clearing pending_ lets a later Choose find the result. The map entry keeps the name exactly as
  // the watcher read it.
  pending_.erase(pid);
  (hooked ? hooked_ : failed_)[pid] = exe_name;
}

std::string CaptureTargets::HookedName(int pid) const {
  auto it = hooked_.find(pid);
  return it == hooked_.end() ? std::string() : it->second;
}

int RunCaptureHelper(const std::string& helper, int pid, uint32_t window,
                     const std::function<bool()>& stop, int timeout_ms) {
  // The working directory is the helper's path up to and including the last '/'. With no '/' it is
  // empty, because npos + 1 wraps to 0.
  if (helper.empty() || access(helper.c_str(), R_OK | X_OK) != 0) return -1;
  const std::string dir = helper.substr(0, helper.rfind('/') + 1);
  ChildProcess child = Spawn(helper, {std::to_string(pid), "1", std::to_string(window)}, dir, true);
  if (!child.started()) return -1;
  // The wait runs in slices of at most 100 ms so `stop` is polled between them. After the
  // time-out, or when stop turns true, the child is terminated and -1 is returned.
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    if (child.WaitFor(std::min(100, timeout_ms - waited))) {
      // An exit code is a byte: 255 is the helper's -1.
      return static_cast<int8_t>(child.exit_code() & 0xff);
    }
    if (stop()) break;
  }
  child.Terminate();
  return -1;
}

GameCaptureOptions ProgramGameCaptureOptions(std::unique_ptr<ForegroundSource> foreground,
                                             const std::string& helper) {
  GameCaptureOptions o;
  o.foreground = std::move(foreground);
  o.exe_name = [](int pid) {
    std::string name;
    return ProcessImageName(pid, &name) < 0 ? std::string() : name;
  };
  o.run_helper = [helper](int pid, uint32_t window, const std::function<bool()>& stop) {
    return RunCaptureHelper(helper, pid, window, stop);
  };
  return o;
}

GameCapture::GameCapture(ProgramState& state, GameCaptureOptions options)
    : state_(state), opts_(std::move(options)) {
  RemoveLinkObjects(opts_.names);
}

GameCapture::~GameCapture() {
  {
    // stop_ is set under wake_mutex_ so the watcher's predicate wait cannot miss this notify.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // The watcher is joined first, so no launch thread can be added after the list is swapped out.
  // Launch threads end soon because their helper polls Stopping().
  std::list<std::thread> launches;
  {
    std::lock_guard<std::mutex> lock(launches_mutex_);
    launches.swap(launches_);
  }
  for (std::thread& t : launches) t.join();
  // The capture is dropped only after every thread that takes the capture lock has ended.
  dx_.reset();
  RemoveLinkObjects(opts_.names);
}

bool GameCapture::Stopping() const {
  return stop_ || state_.exiting();
}

void GameCapture::RegisterUser() {
  // The count never goes above 1: repeated registrations do not add up, so a single UnregisterUser
  // drops the target. The watcher starts once, and only when a foreground source exists.
  if (users_ != 0) return;
  if (!watcher_.joinable() && opts_.foreground) watcher_ = std::thread([this] { Watch(); });
  users_ = 1;
}

void GameCapture::UnregisterUser() {
  if (users_ > 0) --users_;
  if (users_ != 0) return;
  // Resetting the target makes the next Frame call register again.
  target_ = -1;
  dx_.reset();  // detaches with EndCapture set
}

bool GameCapture::Frame(int screen_width, int screen_height, ScreenPicture* out) {
  *out = ScreenPicture{};
  if (target_ < 0) {
    RegisterUser();
    return false;
  }
  // The DxHookCapture is created lazily and then kept. Attach is called on every step; per its
  // contract it detaches from a different target first, and target 0 attaches to nothing.
  if (!dx_) dx_ = std::make_unique<DxHookCapture>(opts_.names);
  dx_->Attach(target_, targets_.HookedName(target_));
  const uint8_t* frame = dx_->GetFrame();
  if (!frame) return false;
  // A frame is rejected only when both sides differ. On a 1920x1080 screen a 1920x1200 display is
  // still used, while 1280x720 is not.
  if (dx_->display_width() != screen_width && dx_->display_height() != screen_height) {
    return false;
  }
  out->pixels = frame;
  out->width = dx_->frame_width();
  out->height = dx_->frame_height();
  out->stride = dx_->row_pitch();
  ++frames_;
  return true;
}

// The watcher thread.
void GameCapture::Watch() {
  while (!Stopping()) {
    int sleep_ms = opts_.watch_idle_ms;
    // A renderer playing (the play state) or a mirroring session of the
    // receiver app (a registered user) wants the foreground program.
    if ((state_.play() != PlayState::kIdle || users_.load() > 0) &&
        state_.settings.capture_mode == 2) {
      // The display and /proc are asked outside the capture lock, so a slow
      // X server never holds up a frame step.
      const ForegroundWindow fg = opts_.foreground->Query();
      // The executable name is read only for a positive pid. A pid of 0 leaves target_ unchanged;
      // a negative pid reaches Choose and sets -1.
      const std::string name = fg.pid > 0 && opts_.exe_name ? opts_.exe_name(fg.pid) : "";
      if (fg.pid != 0) {
        // The capture lock is held only for Choose and the queueing, so a frame step waits
        // briefly. The launch lambda copies fg and name by value.
        std::lock_guard<std::mutex> lock(state_.capture_lock);
        const CaptureTargets::Choice c = targets_.Choose(fg.pid, fg.window, name);
        target_ = c.target;
        if (c.launch) {
          std::lock_guard<std::mutex> l(launches_mutex_);
          // Finished launch threads stay in the list until the destructor joins them.
          launches_.emplace_back([this, fg, name] { Launch(fg.pid, fg.window, name); });
        }
      }
      // The active interval applies while a renderer plays or a user is registered. The idle one
      // applies otherwise, and either sleep ends early once stop_ is set.
      sleep_ms = opts_.watch_active_ms;
    }
    std::unique_lock<std::mutex> lock(wake_mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(sleep_ms), [this] { return stop_.load(); });
  }
  KV_LOG(0, "DX Helper Thread Exited already!\n");
}

// A launch thread.
void GameCapture::Launch(int pid, uint32_t window, std::string name) {
  const int code =
      opts_.run_helper ? opts_.run_helper(pid, window, [this] { return Stopping(); }) : -1;
  // During shutdown the result is dropped and the pid stays in pending_.
  if (Stopping()) return;
  KV_LOG(0, "DX Helper for %s (%d): %d\n", name.c_str(), pid, code);
  std::lock_guard<std::mutex> lock(state_.capture_lock);
  // An exit code of 0 or above counts as hooked; negative codes, time-outs and a missing helper
  // count as failed.
  targets_.LaunchEnded(pid, name, code >= 0);
}

}  // namespace kv
