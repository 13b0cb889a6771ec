// Synthetic pointer and keyboard input on the local desktop: what the remote
// input channel replays for a receiver that points, clicks and types on the
// mirrored picture.
//
// Coordinates are those of the whole desktop (the X screen), so a position on
// the primary output is its rectangle's origin plus the offset inside it.
// An injector is used by one thread at a time (the remote input thread in the
// program); every call returns when the input was handed to the desktop, or
// false when it could not be (no display, connection lost, no key for a
// character).
#pragma once

namespace kv {

enum class PointerButton : int { kLeft = 1, kRight = 3 };

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Puts the pointer at (x, y); the desktop keeps it on the screen.
  virtual bool MoveTo(int x, int y) = 0;
  // Moves the pointer by (dx, dy) from where it is.
  virtual bool MoveBy(int dx, int dy) = 0;
  // Presses (down) or releases a pointer button where the pointer is.
  virtual bool Button(PointerButton button, bool down) = 0;
  // Types one Unicode character (a code point, not a surrogate): a press and
  // a release of a key that gives it.
  virtual bool TypeCharacter(char32_t code_point) = 0;
  // Called by the owning thread when it has nothing to do for a while (at
  // least every few hundred milliseconds): an implementation undoes temporary
  // changes it made for earlier calls once they are no longer needed.
  virtual void Idle() {}
};

}  // namespace kv
