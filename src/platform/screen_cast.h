// Screen capture on Wayland desktops: a desktop service (the screen-cast
// portal) grants one monitor as a PipeWire video stream. The portal's
// dialog, if any, shows at Start; a restore token from an earlier grant lets
// the service skip it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/socket_util.h"

namespace kv {

enum class ScreenCastOutcome {
  kStarted,   // *stream holds the PipeWire remote and node
  kNoPortal,  // no screen-cast service on the session bus
  kRefused,   // the user (or the service's policy) said no
  kFailed,    // the service answered with an error or not in time
};

struct ScreenCastStream {
  UniqueFd pipewire_fd;       // a connection to the PipeWire daemon
  uint32_t node_id = 0;       // the stream's node on it
  int width = 0;              // the monitor's size as the service reports it
  int height = 0;             // (0 when not reported)
  std::string restore_token;  // empty when the service gave none
};

class ScreenCastPortal {
 public:
  virtual ~ScreenCastPortal() = default;
  // Opens a session for one monitor with the cursor drawn in (when the
  // service offers that), handing `restore_token` (may be empty) back to the
  // service. Blocks for the service's answers, each bounded; a dialog for the
  // user is waited on for at most a few minutes. Ends any earlier session.
  // Any thread; the caller serialises calls.
  virtual ScreenCastOutcome Start(const std::string& restore_token, ScreenCastStream* stream,
                                  std::string* detail) = 0;
  // Ends the session Start opened (nothing when none is open).
  virtual void Stop() = 0;
};

// The input half of a portal session that was started with remote desktop
// devices (keyboard and pointer), for the remote input thread.
enum class RemoteInputAccess {
  kNoSession,    // no portal session is open (nobody mirrors)
  kNoPortal,     // the session bus has no screen-cast portal at all
  kUnavailable,  // the session is open, but without keyboard and pointer
  kReady,
};

class PortalRemoteInput {
 public:
  virtual ~PortalRemoteInput() = default;
  virtual RemoteInputAccess Access() = 0;
  // Each hands one event to the portal without waiting for it; false when
  // no session with the devices is open. Positions are the stream's pixels.
  virtual bool PointerMotionAbsolute(double x, double y) = 0;
  virtual bool PointerMotion(double dx, double dy) = 0;
  virtual bool PointerButton(int evdev_button, bool pressed) = 0;
  virtual bool KeyboardKeysym(uint32_t keysym, bool pressed) = 0;
};

}  // namespace kv
