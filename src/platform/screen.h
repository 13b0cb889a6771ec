// The primary display as the program sees it: size in physical pixels and
// the scale factor of its resolution.
#pragma once

namespace kv {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  // Rectangle of the primary output inside the X screen (HORZRES/VERTRES are
  // its width and height). All zero when no display is reachable.
  virtual Rect PrimaryRect() = 0;
  // Dots per inch of the screen (96 when unknown).
  virtual double DpiX() = 0;
  virtual double DpiY() = 0;
};

}  // namespace kv
