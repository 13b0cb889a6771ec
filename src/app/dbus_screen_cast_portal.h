// The desktop's screen-cast portal (org.freedesktop.portal.ScreenCast) on
// the session bus, through QtDBus; where the desktop also has the
// remote-desktop portal, the same session carries the pointer and keys.
// Callable from any thread: each request's answer is awaited in a local
// event loop of the calling thread.
#pragma once

#include <memory>

#include "platform/screen_cast.h"

namespace kv {

struct DbusPortal {
  std::unique_ptr<ScreenCastPortal> screen_cast;
  // Input for the session screen_cast opened; may outlive it.
  std::shared_ptr<PortalRemoteInput> remote_input;
};

DbusPortal MakeDbusPortal();

}  // namespace kv
