// The sender's end of the Game Mode capture link: attaches to a target
// process's publisher through the named events, maps the frame memory it
// publishes and copies out its newest complete frame.
//
// Threads: every call comes from a thread holding the capture lock (the
// frame step, or unregistering at session teardown); the object's own mutex
// is a leaf taken inside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture_link.h"
#include "platform/named_objects.h"

namespace kv {

class DxHookCapture {
 public:
  explicit DxHookCapture(capture_link::Names names = {});
  // Detaches with EndCapture set.
  ~DxHookCapture();
  DxHookCapture(const DxHookCapture&) = delete;
  DxHookCapture& operator=(const DxHookCapture&) = delete;

  // Attaches to process `id` (its executable name is kept for the log):
  // detaches from another target first (EndCapture set); true when the
  // events for `id` are open. Id 0 (or below) attaches to nothing.
  bool Attach(int id, const std::string& exe_name);
  // The private copy of the newest complete frame (frame_height() rows of
  // row_pitch() bytes, BGRA, top row first), valid until the next call; null
  // when there is none yet, both buffers are busy, or the target ended.
  const uint8_t* GetFrame();
  // Forgets the target: closes and removes every object of the link for it;
  // sets EndCapture first when asked (the target still runs).
  void Detach(bool set_end_capture);

  int target() const { return id_; }
  bool attached() const { return events_open_; }
  bool mapped() const { return mapped_; }
  // From the info copy; 0 when nothing is mapped.
  int frame_width() const { return mapped_ ? static_cast<int>(info_.frame_width) : 0; }
  int frame_height() const { return mapped_ ? static_cast<int>(info_.frame_height) : 0; }
  int row_pitch() const { return mapped_ ? static_cast<int>(info_.row_pitch) : 0; }
  int display_width() const { return mapped_ ? static_cast<int>(info_.display_width) : 0; }
  int display_height() const { return mapped_ ? static_cast<int>(info_.display_height) : 0; }

 private:
  bool MapMemory();
  void DetachLocked(bool set_end_capture);

  const capture_link::Names names_;
  std::mutex mutex_;  // the object's own lock: mapping, copy and detach
  std::string exe_name_;
  int id_ = -1;
  capture_link::Info info_;
  SharedMemory texture_;
  const uint8_t* buffers_[2] = {nullptr, nullptr};
  std::vector<uint8_t> copy_;
  NamedSemaphore texture_mutex_[2];
  NamedEvent keep_alive_, restart_, end_, ready_, app_exit_;
  bool events_open_ = false, mapped_ = false, ready_seen_ = false;
};

}  // namespace kv
