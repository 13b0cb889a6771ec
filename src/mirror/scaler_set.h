// The scaler set: the picture is scaled and converted from BGRA to YUV 4:2:0
// in six horizontal bands, each an image of its own with its own libswscale
// context (Lanczos), so six workers can convert one picture in parallel.
#pragma once

#include <array>
#include <memory>

struct SwsContext;

namespace kv {

inline constexpr int kBandCount = 6;

// Rows of one band: source rows [src_row, src_row + src_rows) become
// destination rows [dst_row, dst_row + dst_rows).
struct Band {
  int src_row = 0, src_rows = 0;
  int dst_row = 0, dst_rows = 0;
};

// Band heights: c = source height / 6 and d = encode height / 6, each made
// even by taking (height / 12) * 2 when odd; bands 0..4 have c and d rows,
// band 5 the rest.
std::array<Band, kBandCount> ComputeBands(int src_height, int dst_height);

class ScalerSet {
 public:
  ~ScalerSet();
  ScalerSet(const ScalerSet&) = delete;
  ScalerSet& operator=(const ScalerSet&) = delete;

  // Builds six contexts, source width x band rows in BGRA to encode width x
  // band rows in YUV 4:2:0 planar. Null when the sizes cannot be banded (a
  // band without rows, an odd encode size) or libswscale refuses them.
  static std::unique_ptr<ScalerSet> Build(int src_width, int src_height, int dst_width,
                                          int dst_height);

  bool Matches(int src_width, int src_height, int dst_width, int dst_height) const {
    return src_width == src_width_ && src_height == src_height_ && dst_width == dst_width_ &&
           dst_height == dst_height_;
  }
  const Band& band(int i) const { return bands_[i]; }
  const std::array<Band, kBandCount>& bands() const { return bands_; }
  SwsContext* scaler(int i) const { return scalers_[i]; }

 private:
  ScalerSet() = default;
  int src_width_ = 0, src_height_ = 0, dst_width_ = 0, dst_height_ = 0;
  std::array<Band, kBandCount> bands_{};
  std::array<SwsContext*, kBandCount> scalers_{};
};

}  // namespace kv
