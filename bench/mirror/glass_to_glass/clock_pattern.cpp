/*
 * Turns a millisecond count into a row of value squares above a row of complement squares, paints
 * that into a luma plane, and reads it back from a picture that may be scaled. PatternSquares is
 * the one layout used by both PaintLuma and g2g_clock's painter. ReadLuma reverses it with the
 * same SquareSize, so all three agree when they are given the same screen width.
 */
#include "clock_pattern.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

namespace kv::g2g {

namespace {
// The least difference in mean luma between a square and its complement for
// the picture to count (black and white are about 220 apart).
constexpr int kMinContrast = 80;
}  // namespace

uint32_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// A 1280-wide screen gives 40-pixel squares, so the pattern covers 1280 x 80. A screen under 32
// pixels wide still gets side 1, which ReadLuma refuses.
int SquareSize(int screen_width) { return std::max(1, screen_width / kBits); }

std::vector<Square> PatternSquares(uint32_t value, int screen_width) {
  const int s = SquareSize(screen_width);
  std::vector<Square> out;
  out.reserve(2 * kBits);
  for (int i = 0; i < kBits; ++i) {
    // Bits go most significant first: for 0x80000000 only square 0 of row 0 is white, and in row 1
    // every square except square 0 is white.
    const bool bit = (value >> (kBits - 1 - i)) & 1u;
    out.push_back({i * s, 0, s, bit});
    out.push_back({i * s, s, s, !bit});
  }
  return out;
}

void PaintLuma(uint8_t* plane, int stride, int screen_width, uint32_t value) {
  for (const Square& q : PatternSquares(value, screen_width)) {
    for (int y = q.y; y < q.y + q.size; ++y)
      std::fill_n(plane + static_cast<ptrdiff_t>(y) * stride + q.x, q.size, q.white ? 235 : 16);
  }
}

std::optional<uint32_t> ReadLuma(const uint8_t* plane, int stride, int width, int height,
                                 int screen_width, int screen_height) {
  if (width <= 0 || height <= 0 || screen_width < kBits || screen_height <= 0) return std::nullopt;
  const int s = SquareSize(screen_width);
  // Both rows must fit on the screen: at width 1280 (side 40), a height of 40 is refused.
  if (2 * s > screen_height) return std::nullopt;
  // Scale from screen to picture: a 1280x720 screen shown at 1280x704 gives sx 1 and sy about
  // 0.978.
  const double sx = static_cast<double>(width) / screen_width;
  const double sy = static_cast<double>(height) / screen_height;
  // Mean luma of the middle half of the square at (col, row), scaled.
  auto mean = [&](int col, int row) {
    // Only the inner half of each square is averaged, which keeps its edges, where neighbouring
    // squares meet, out of the mean.
    const int x0 = static_cast<int>((col * s + s / 4) * sx);
    const int x1 = std::max(x0 + 1, static_cast<int>((col * s + 3 * s / 4) * sx));
    const int y0 = static_cast<int>((row * s + s / 4) * sy);
    const int y1 = std::max(y0 + 1, static_cast<int>((row * s + 3 * s / 4) * sy));
    long sum = 0;
    for (int y = y0; y < std::min(y1, height); ++y)
      for (int x = x0; x < std::min(x1, width); ++x)
        sum += plane[static_cast<ptrdiff_t>(y) * stride + x];
    // n is at least 1, so a window clipped away by the picture's edge yields 0 rather than a
    // division by zero.
    const long n = static_cast<long>(std::max(1, std::min(y1, height) - y0)) *
                   std::max(1, std::min(x1, width) - x0);
    return static_cast<int>(sum / n);
  };
  uint32_t value = 0;
  for (int i = 0; i < kBits; ++i) {
    const int a = mean(i, 0), b = mean(i, 1);
    // One pair closer than kMinContrast, as in a flat or torn picture, refuses the whole read.
    if (std::abs(a - b) < kMinContrast) return std::nullopt;
    // The brighter square of each pair decides the bit, so absolute levels do not matter.
    value = (value << 1) | (a > b ? 1u : 0u);
  }
  return value;
}

}  // namespace kv::g2g
