// The X11 screen grabber: MIT-SHM images of the primary output's rectangle
// with the XFixes cursor blended in.
#pragma once

#include <memory>
#include <string>

#include "platform/screen_capture.h"

namespace kv {

// `display` is an X display name such as ":1"; empty means $DISPLAY. The
// connection is made on the first Grab and made again after the server went
// away.
std::unique_ptr<ScreenGrabber> MakeX11ScreenGrabber(std::string display = {});

}  // namespace kv
