/*
 * Splits a picture into six row bands and builds one libswscale context per band, each scaling
 * BGRA source rows to YUV 4:2:0 destination rows. ComputeBands fixes each band's rows from the two
 * heights. Build checks those rows and creates each context with its colour matrix. The destructor
 * frees whichever contexts exist.
 */
#include "mirror/scaler_set.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include "mirror/video_pipeline.h"

namespace kv {
namespace {

// Height / 6 when that is even, else (height / 12) * 2, the largest even value not above height /
// 6. For example, 1050 / 6 = 175 is odd, so it becomes 87 * 2 = 174; any height below 12 gives 0.
int EvenBandHeight(int height) {
  int h = height / 6;
  if (h % 2 != 0) h = (height / 12) * 2;
  return h;
}

}  // namespace

std::array<Band, kBandCount> ComputeBands(int src_height, int dst_height) {
  const int c = EvenBandHeight(src_height);
  const int d = EvenBandHeight(dst_height);
  std::array<Band, kBandCount> bands{};
  for (int i = 0; i < kBandCount; ++i) {
    bands[i].src_row = i * c;
    bands[i].dst_row = i * d;
    // The last band takes what the five equal bands leave. For a source height of 1050, bands 0..4
    // start at rows 0, 174, 348, 522 and 696, and band 5 has 1050 - 870 = 180 rows.
    bands[i].src_rows = i < kBandCount - 1 ? c : src_height - (kBandCount - 1) * c;
    bands[i].dst_rows = i < kBandCount - 1 ? d : dst_height - (kBandCount - 1) * d;
  }
  return bands;
}

ScalerSet::~ScalerSet() {
  // Also runs when Build returns null part way; the contexts not yet built are still null, which
  // sws_freeContext ignores.
  for (SwsContext* s : scalers_) sws_freeContext(s);
}

std::unique_ptr<ScalerSet> ScalerSet::Build(int src_width, int src_height, int dst_width,
                                            int dst_height) {
  if (src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0 ||
      dst_width % 2 != 0 || dst_height % 2 != 0) {
    return nullptr;
  }
  std::unique_ptr<ScalerSet> set(new ScalerSet());
  set->src_width_ = src_width;
  set->src_height_ = src_height;
  set->dst_width_ = dst_width;
  set->dst_height_ = dst_height;
  set->bands_ = ComputeBands(src_height, dst_height);
  for (int i = 0; i < kBandCount; ++i) {
    const Band& b = set->bands_[i];
    // Every band but the last must keep the chroma rows aligned.
    if (b.src_rows <= 0 || b.dst_rows <= 0 || (i < kBandCount - 1 && b.dst_rows % 2 != 0)) {
      return nullptr;
    }
    // Each context sees its band as a whole image of src_width by src_rows rows, so the six can
    // run on separate workers.
    set->scalers_[i] = sws_getContext(src_width, b.src_rows, AV_PIX_FMT_BGRA, dst_width, b.dst_rows,
                                      AV_PIX_FMT_YUV420P, SWS_LANCZOS, nullptr, nullptr, nullptr);
    if (!set->scalers_[i]) return nullptr;
    // Full-range RGB in, limited-range YUV out in the matrix the encoder
    // describes for this size.
    const int matrix = UsesBt709(dst_width, dst_height) ? SWS_CS_ITU709 : SWS_CS_ITU601;
    // Brightness 0, and contrast and saturation 1 << 16 (1.0 in libswscale's 16.16 fixed point),
    // leave the picture otherwise unchanged. A negative return abandons the whole set.
    if (sws_setColorspaceDetails(set->scalers_[i], sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(matrix), 0, 0, 1 << 16, 1 << 16) < 0) {
      return nullptr;
    }
  }
  return set;
}

}  // namespace kv
