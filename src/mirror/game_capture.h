// Game Mode: pictures of the foreground program through the capture helper.
//
// A watcher thread follows the foreground program and picks the capture
// target; for a new target a launch thread runs the helper ("<pid> 1
// <window>", at most 10 s) whose exit code decides whether the target is
// hooked (>= 0) or failed (< 0, time-out, missing helper). The frame step
// attaches a DxHookCapture to the target and takes its newest frame, or
// falls back to the normal screen grab.
//
// Locks: the target id, the three maps, the user count and the
// DxHookCapture are guarded by the capture lock (ProgramState). The watcher
// and the launch threads take it themselves; every other entry expects the
// caller to hold it. Lock order: capture lock -> DxHookCapture's own mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "mirror/dx_hook_capture.h"
#include "platform/capture_link.h"
#include "platform/foreground.h"
#include "platform/screen_capture.h"

namespace kv {

struct ProgramState;

// True for programs that are never captured: the desktop shell, file
// managers, terminals, office programs and this program's own, by their
// executable's file name (compared ignoring case; a trailing ".exe" is
// ignored).
bool IsNeverCaptured(std::string_view exe_name);

// The target choice and its three maps (process id -> executable name). A
// process id is in at most one map; an entry whose id comes back with
// another name (a reused id) is dropped.
class CaptureTargets {
 public:
  struct Choice {
    int target = -1;      // -1 no foreground, 0 nothing to capture, > 0 target
    bool launch = false;  // start a launch thread for (pid, window, name)
  };
  // `exe_name` is the file name of the process's executable (empty when it
  // cannot be read: nothing is captured).
  Choice Choose(int pid, uint32_t window, const std::string& exe_name);
  // The launch for `pid` ended: hooked, or failed.
  void LaunchEnded(int pid, const std::string& exe_name, bool hooked);
  // The hooked process's name, or empty.
  std::string HookedName(int pid) const;

  size_t pending() const { return pending_.size(); }
  size_t hooked() const { return hooked_.size(); }
  size_t failed() const { return failed_.size(); }

 private:
  std::map<int, std::string> failed_, hooked_, pending_;
};

struct GameCaptureOptions {
  capture_link::Names names;
  // The foreground program; called on the watcher thread only.
  std::unique_ptr<ForegroundSource> foreground;
  // The executable's file name of a process, empty when unknown.
  std::function<std::string(int pid)> exe_name;
  // Runs the helper for (pid, window) and returns its exit code as a signed
  // 8-bit value; negative on failure, time-out or a missing helper. Polls
  // `stop` and gives up (ending the helper) when it turns true. Called on a
  // launch thread.
  std::function<int(int pid, uint32_t window, const std::function<bool()>& stop)> run_helper;
  int watch_active_ms = 500, watch_idle_ms = 100;
};

// Runs `helper` as "<pid> 1 <window>" in its directory with hidden output,
// waiting at most `timeout_ms`: the run_helper of the program.
int RunCaptureHelper(const std::string& helper, int pid, uint32_t window,
                     const std::function<bool()>& stop, int timeout_ms = 10000);

// The options of the program: `foreground`, executable names from /proc, and
// RunCaptureHelper with `helper` (the helper's full path).
GameCaptureOptions ProgramGameCaptureOptions(std::unique_ptr<ForegroundSource> foreground,
                                             const std::string& helper);

class GameCapture {
 public:
  // Removes per-target objects of the link left by a run that was killed.
  GameCapture(ProgramState& state, GameCaptureOptions options);
  // Stops the watcher and launch threads, detaches (EndCapture set) and
  // removes the link's per-target objects. Call without the capture lock.
  ~GameCapture();
  GameCapture(const GameCapture&) = delete;
  GameCapture& operator=(const GameCapture&) = delete;

  // Capture lock held by the caller for all of these.
  // A session in Game Mode starts: the watcher runs (started once).
  void RegisterUser();
  // A session ended: with the last user the target is dropped and the
  // capture detached with EndCapture set.
  void UnregisterUser();
  // Graphic Mode's frame step: a capture still attached is ended (EndCapture).
  void Pause() { dx_.reset(); }
  // The frame step: the target's newest frame, or false to use the screen
  // grab for this frame. A frame whose display size differs from the screen
  // in both width and height is not used.
  bool Frame(int screen_width, int screen_height, ScreenPicture* out);

  // Capture lock held.
  int target() const { return target_; }
  const CaptureTargets& targets() const { return targets_; }
  // Frames taken from the link so far (any thread).
  uint64_t frames() const { return frames_.load(); }

 private:
  void Watch();
  void Launch(int pid, uint32_t window, std::string name);
  bool Stopping() const;

  ProgramState& state_;
  GameCaptureOptions opts_;
  int target_ = -1;
  std::atomic<int> users_{0};  // written under the capture lock
  CaptureTargets targets_;
  std::unique_ptr<DxHookCapture> dx_;
  std::atomic<uint64_t> frames_{0};

  std::atomic<bool> stop_{false};
  std::mutex wake_mutex_;  // a leaf: only for the watcher's sleeps
  std::condition_variable wake_;
  std::thread watcher_;
  std::mutex launches_mutex_;  // a leaf: the list of launch threads
  std::list<std::thread> launches_;
};

}  // namespace kv
