// The foreground program on X11: _NET_ACTIVE_WINDOW of the root window (set
// by the window manager) and that window's _NET_WM_PID.
#pragma once

#include <memory>
#include <string>

#include "platform/foreground.h"

namespace kv {

// `display` empty: $DISPLAY.
std::unique_ptr<ForegroundSource> MakeX11ForegroundSource(std::string display = {});

}  // namespace kv
