// Bookkeeping for a picture that mostly stays the same: which conversion
// bands the grabber's changed rectangles touch, which bands each session
// still has to convert, and when a session encodes a picture that did not
// change.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "mirror/scaler_set.h"
#include "platform/screen.h"

namespace kv {

inline constexpr unsigned kAllBands = (1u << kBandCount) - 1;

// Bit i is set when band i's source rows meet one of the `count` rectangles;
// count < 0 (the grabber cannot tell) gives every band. A band is converted
// as an image of its own from its own source rows only, so a band whose rows
// did not change converts to the same bytes as before.
unsigned BandsTouched(const std::array<Band, kBandCount>& bands, const Rect* rects, int count);

// Program-wide record of the grabs: for every band, the number of the last
// grab that changed it. Sessions remember the grab number of their own last
// conversion and ask which bands changed since. Guarded by the capture lock.
class BandChanges {
 public:
  // Records one grab that changed the bands in `mask`.
  void Record(unsigned mask) {
    ++grab_;
    for (int i = 0; i < kBandCount; ++i) {
      if (mask & (1u << i)) changed_at_[i] = grab_;
    }
  }
  // Bands changed after the grab numbered `seen`; 0 (nothing converted yet)
  // gives every band.
  unsigned Since(uint64_t seen) const {
    if (seen == 0) return kAllBands;
    unsigned mask = 0;
    for (int i = 0; i < kBandCount; ++i) {
      if (changed_at_[i] > seen) mask |= 1u << i;
    }
    return mask;
  }
  uint64_t grab() const { return grab_; }

 private:
  uint64_t grab_ = 0;
  std::array<uint64_t, kBandCount> changed_at_{};
};

// When a session encodes. A new stream is encoded at the full rate for its
// first kStartPictures even if nothing changes: players that open a stream
// probe it for its frame rate and show nothing until they have seen a few
// dozen pictures (or waited seconds for them). A changed picture is always
// encoded, and so are the next kSettlePictures after it: decoders that work
// on several pictures at once (frame threads) hold a picture back until a
// few later ones arrived, so the change shows at once instead of a second
// later, and the encoder refines the still picture meanwhile. After that a
// still picture is encoded again only every kKeepAliveMs, so players keep
// seeing a live stream at least once a second (every picture carries its
// sending time, so a slower rate is simply a longer-shown picture).
class EncodeSchedule {
 public:
  static constexpr int kStartPictures = 60;
  static constexpr int kSettlePictures = 16;
  static constexpr int64_t kKeepAliveMs = 900;

  // `new_stream`: the encoder starts a stream with this picture; `changed`:
  // bands were converted. `now_ms` is any steady clock in milliseconds.
  bool ShouldEncode(bool new_stream, bool changed, int64_t now_ms) {
    if (new_stream) {
      settle_left_ = kStartPictures;
    } else if (changed) {
      settle_left_ = std::max(settle_left_, kSettlePictures);
    } else if (settle_left_ > 0) {
      --settle_left_;
    } else if (now_ms - last_encode_ms_ < kKeepAliveMs) {
      return false;
    }
    last_encode_ms_ = now_ms;
    return true;
  }

 private:
  int settle_left_ = 0;
  int64_t last_encode_ms_ = 0;
};

}  // namespace kv
