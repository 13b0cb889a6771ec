// The primary display's rectangle and resolution from the X server.
#pragma once

#include <memory>
#include <string>

#include "platform/screen.h"

namespace kv {

// `display` is an X display name such as ":1"; empty means $DISPLAY.
// Thread-safe; each call asks the server (reconnecting when needed).
std::unique_ptr<ScreenInfo> MakeX11ScreenInfo(std::string display = {});

}  // namespace kv
