#include "platform/linux/x11_cursor.h"

#include <algorithm>

namespace kv::x11 {

void BlendCursor(uint8_t* pixels, int width, int height, int stride, const uint32_t* cursor,
                 int cursor_width, int cursor_height, int left, int top) {
  if (!pixels || !cursor || width <= 0 || height <= 0 || cursor_width <= 0 || cursor_height <= 0) {
    return;
  }
  // Visible part of the cursor, in cursor coordinates.
  const int cx0 = std::max(0, -left), cy0 = std::max(0, -top);
  const int cx1 = std::min(cursor_width, width - left);
  const int cy1 = std::min(cursor_height, height - top);
  for (int cy = cy0; cy < cy1; ++cy) {
    const uint32_t* src = cursor + static_cast<long>(cy) * cursor_width;
    uint8_t* row = pixels + static_cast<long>(top + cy) * stride;
    for (int cx = cx0; cx < cx1; ++cx) {
      const uint32_t argb = src[cx];
      const unsigned a = argb >> 24;
      if (a == 0 && (argb & 0xffffff) == 0) continue;
      uint8_t* d = row + static_cast<long>(left + cx) * 4;
      const unsigned keep = 255 - a;
      const unsigned s[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};  // B, G, R
      for (int k = 0; k < 3; ++k) {
        const unsigned v = s[k] + (d[k] * keep + 127) / 255;
        d[k] = static_cast<uint8_t>(std::min(v, 255u));
      }
    }
  }
}

}  // namespace kv::x11
