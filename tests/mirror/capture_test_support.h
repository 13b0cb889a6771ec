// Helpers for the picture pipeline tests: quiet codecs, the expected colours
// of a picture, and a byte search. (The recording main window is
// support/recording_sink.h, the decoder the receiver's receiver/h264_decoder.h.)
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>


namespace kv::test {

// libx264 reports every open and close on standard error; keep tests quiet.
inline const bool kQuietCodecs = [] {
  av_log_set_level(AV_LOG_ERROR);
  return true;
}();

// Limited-range BT.601 of an sRGB colour, as libswscale computes it.
struct Yuv {
  int y, u, v;
};
inline Yuv ToYuv(int r, int g, int b, bool bt709 = false) {
  if (bt709) {
    return Yuv{static_cast<int>(16 + (46.559 * r + 156.629 * g + 15.812 * b) / 255.0 + 0.5),
               static_cast<int>(128 + (-25.664 * r - 86.336 * g + 112.0 * b) / 255.0 + 0.5),
               static_cast<int>(128 + (112.0 * r - 101.730 * g - 10.270 * b) / 255.0 + 0.5)};
  }
  return Yuv{static_cast<int>(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0 + 0.5),
             static_cast<int>(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0 + 0.5),
             static_cast<int>(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0 + 0.5)};
}

// The first occurrence of `needle` in a packet, or -1.
inline long Find(const uint8_t* data, int size, std::initializer_list<uint8_t> needle) {
  const std::vector<uint8_t> n(needle);
  for (int i = 0; i + static_cast<int>(n.size()) <= size; ++i) {
    if (std::equal(n.begin(), n.end(), data + i)) return i;
  }
  return -1;
}

}  // namespace kv::test
