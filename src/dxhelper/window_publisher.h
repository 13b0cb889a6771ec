// The publisher of the Game Mode helper: a process of its own that captures
// one window of the target program through XComposite and publishes its
// pictures to the sender through the capture link (see
// platform/capture_link.h), until the target or the sender ends.
#pragma once

#include <xcb/xcb.h>

#include <string>

#include "platform/capture_link.h"

namespace kv {

struct PublisherConfig {
  capture_link::Names names;
  std::string display;  // empty: $DISPLAY
  int target_pid = 0;
  xcb_window_t window = 0;
  int target_pidfd = -1;  // readable once the target has ended
  int sender_pidfd = -1;  // readable once the sender has ended
};

// Runs the publisher on the calling thread; returns when the target or the
// sender ended, or the display went away. Every object it made is removed
// before it returns.
int RunWindowPublisher(const PublisherConfig& config);

// The target's top-level window: `hint` when it belongs to `pid`, else the
// first window of the window manager's client list, else the first
// top-level window (or its child, under a reparenting manager) whose
// _NET_WM_PID is `pid` and that is mapped. 0 when there is none.
xcb_window_t FindTargetWindow(xcb_connection_t* c, xcb_window_t root, int pid, xcb_window_t hint);

// True when the server offers Composite 0.2 or later (NameWindowPixmap).
bool HasComposite(xcb_connection_t* c);

// 4-byte pixels, least significant byte first, for windows of `depth`.
bool Has32BitPixels(xcb_connection_t* c, uint8_t depth);

}  // namespace kv
