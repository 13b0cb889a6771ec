// Drawing the mouse cursor into a grabbed picture.
#pragma once

#include <cstdint>

namespace kv::x11 {

// Blends a cursor image (32-bit ARGB values with premultiplied alpha, as
// XFixes hands them out, `cursor_width` x `cursor_height`, rows top-down) over
// a BGRA picture so that the cursor's top-left pixel lands at (left, top).
// Only the part inside the picture is drawn; the picture's fourth byte is
// left alone.
void BlendCursor(uint8_t* pixels, int width, int height, int stride, const uint32_t* cursor,
                 int cursor_width, int cursor_height, int left, int top);

}  // namespace kv::x11
