#include "mirror/picture_changes.h"

namespace kv {

unsigned BandsTouched(const std::array<Band, kBandCount>& bands, const Rect* rects, int count) {
  if (count < 0 || (count > 0 && rects == nullptr)) return kAllBands;
  unsigned mask = 0;
  for (int r = 0; r < count; ++r) {
    const Rect& rect = rects[r];
    if (rect.width <= 0 || rect.height <= 0) continue;
    for (int i = 0; i < kBandCount; ++i) {
      const Band& b = bands[i];
      if (rect.y < b.src_row + b.src_rows && b.src_row < rect.y + rect.height) mask |= 1u << i;
    }
  }
  return mask;
}

}  // namespace kv
