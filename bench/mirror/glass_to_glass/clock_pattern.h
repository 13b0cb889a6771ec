// The clock pattern of the glass-to-glass benchmark: a 32-bit millisecond
// value drawn as big black and white squares that survive scaling and H.264,
// read back from the luma of a decoded picture.
//
// Layout, in screen pixels, at the top left corner: 32 squares of side
// screen_width / 32 in a row carry the value (most significant bit first,
// white = 1), and the row below carries its complement. A picture is read
// only when every square of the first row clearly differs from the one
// below it, so a picture caught between two clock values (or one without
// the pattern) is refused instead of giving a wrong time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kv::g2g {

inline constexpr int kBits = 32;

// Milliseconds of CLOCK_MONOTONIC (low 32 bits): one clock for every
// process of the machine.
uint32_t MonotonicMs();

struct Square {
  int x, y, size;
  bool white;
};

// Side of one square for a screen `screen_width` pixels wide.
int SquareSize(int screen_width);
// The 64 squares that show `value`.
std::vector<Square> PatternSquares(uint32_t value, int screen_width);

// Paints the pattern into an 8-bit luma plane of the screen's size (for
// tests: black 16, white 235 as in limited-range video).
void PaintLuma(uint8_t* plane, int stride, int screen_width, uint32_t value);

// Reads the value from the luma plane of a picture `width` x `height`
// showing a screen `screen_width` x `screen_height` scaled to it.
std::optional<uint32_t> ReadLuma(const uint8_t* plane, int stride, int width, int height,
                                 int screen_width, int screen_height);

// Milliseconds from `painted` to `now` on the 32-bit clock (wraps).
inline int32_t Age(uint32_t now, uint32_t painted) { return static_cast<int32_t>(now - painted); }

}  // namespace kv::g2g
