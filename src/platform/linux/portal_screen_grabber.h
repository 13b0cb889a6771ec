// The screen grabber of Wayland sessions: the screen-cast portal grants the
// monitor as a PipeWire stream; pictures are the stream's newest frame
// (shared-memory BGRx/BGRA, or DMA-BUF buffers that can be mapped), so a
// still screen, which sends no frames, keeps giving its last picture.
//
// The portal session opens at the first Grab (or PrimaryRect before any
// size is known) and closes after `idle_close_ms` without a Grab, so the
// compositor copies nothing while nobody mirrors. The restore token the
// portal hands out is kept in `token_file`, so its permission dialog shows
// once rather than at every session.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/screen.h"
#include "platform/screen_capture.h"
#include "platform/screen_cast.h"

namespace kv {

// Receives one log line (ending in '\n'); called on any of the grabber's
// threads, also PipeWire's loop thread.
using LogSink = std::function<void(const std::string&)>;

struct PortalCaptureOptions {
  std::unique_ptr<ScreenCastPortal> portal;
  LogSink log;
  std::string token_file;  // empty: the token is not kept
  // Called once per failed attempt to open the portal session (not for the
  // calls that follow it within `retry_after_ms`), on the thread that asked
  // for a picture or the size, without internal locks held.
  std::function<void(ScreenCastOutcome, const std::string& detail)> on_unavailable;
  // Used for good once the session bus has no screen-cast portal (an X
  // display of XWayland, say); may be empty.
  std::unique_ptr<ScreenGrabber> fallback_grabber;
  std::unique_ptr<ScreenInfo> fallback_info;
  int first_frame_ms = 2000;  // wait for the first frame of a new stream
  int idle_close_ms = 10000;  // close the portal session after this idle time
  int retry_after_ms = 3000;  // failures inside this window are not asked again
};

struct PortalCapture {
  std::unique_ptr<ScreenGrabber> grabber;
  // The stream's size (the last one known while no session is open).
  std::unique_ptr<ScreenInfo> info;
};

// Both parts share one portal session; either may outlive the other.
PortalCapture MakePortalScreenCapture(PortalCaptureOptions options);

// The restore token file: read gives "" when missing or unreadable; write
// replaces it atomically (mode 0600) and returns false on failure.
std::string ReadRestoreToken(const std::string& path);
bool WriteRestoreToken(const std::string& path, const std::string& token);

}  // namespace kv
