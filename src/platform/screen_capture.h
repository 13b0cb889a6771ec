// Grabbing the primary display as a picture: BGRA pixels (byte order blue,
// green, red, unused), rows top-down, with the mouse cursor drawn in at its
// hotspot. The platform layer implements it (X11 on Linux).
#pragma once

#include <cstdint>

namespace kv {

// One grabbed picture. The pixels belong to the grabber and stay valid until
// its next Grab call or its destruction.
struct ScreenPicture {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next (at least width * 4)
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Grabs the primary output's rectangle. Returns false, and leaves *out
  // empty, when the display cannot be reached (gone, refused, or not
  // answering within a few seconds); a later call tries to reconnect.
  // Not thread-safe: the caller serialises calls (the capture lock).
  virtual bool Grab(ScreenPicture* out) = 0;
};

}  // namespace kv
