// Grabbing the primary display as a picture: BGRA pixels (byte order blue,
// green, red, unused), rows top-down, with the mouse cursor drawn in at its
// hotspot. The platform layer implements it (X11 on Linux).
#pragma once

#include <cstdint>

#include "platform/screen.h"

namespace kv {

// One grabbed picture. The pixels belong to the grabber and stay valid until
// its next Grab call or its destruction.
struct ScreenPicture {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next (at least width * 4)
  // What changed since the grabber's previous successful Grab, in picture
  // coordinates (the rectangles may overlap). changed_count < 0 means the
  // grabber cannot tell (or the picture is new): treat all of it as changed.
  // 0 means the picture is the same as last time. The rectangles belong to
  // the grabber like the pixels.
  const Rect* changed = nullptr;
  int changed_count = -1;
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Grabs the primary output's rectangle. Returns false, and leaves *out
  // empty, when the display cannot be reached (gone, refused, or not
  // answering within a few seconds); a later call tries to reconnect.
  // Not thread-safe: the caller serialises calls (the capture lock).
  // Grabbers that know what changed may leave unchanged parts of the pixels
  // as they were and say so in `changed`; others report everything changed.
  virtual bool Grab(ScreenPicture* out) = 0;
  // Lets go of what is kept between grabs (display connection, shared
  // memory, the picture) while nobody captures; the next Grab starts afresh
  // and reports everything changed. Same serialisation as Grab.
  virtual void Release() {}
};

}  // namespace kv
