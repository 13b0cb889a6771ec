// mirror_scaler_bench: one thread converting a 1920x1080 BGRA picture to
// 1280x704 YUV 4:2:0 (Lanczos, 3 taps, full-range RGB to limited-range
// BT.709) with libswscale as the pipeline does, and with zimg (its input is
// planar, so the BGRA is split into planes first, and that counts).
//   mirror_scaler_bench [--frames 200]
// Prints milliseconds per picture for each and the luma PSNR between them.
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zimg.h>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int kSrcW = 1920, kSrcH = 1080, kDstW = 1280, kDstH = 704;

struct Aligned {
  explicit Aligned(size_t n) : p(static_cast<uint8_t*>(av_malloc(n))) {}
  ~Aligned() { av_free(p); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  uint8_t* p;
};

double Ms(std::chrono::steady_clock::time_point t0, int frames) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
         frames;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 200;
  if (argc == 3 && std::string(argv[1]) == "--frames") frames = std::atoi(argv[2]);
  if (frames <= 0) return 2;
  // A desktop-like picture: gradients with sharp-edged blocks.
  Aligned bgra(static_cast<size_t>(kSrcW) * kSrcH * 4);
  for (int y = 0; y < kSrcH; ++y) {
    for (int x = 0; x < kSrcW; ++x) {
      uint8_t* p = bgra.p + (static_cast<size_t>(y) * kSrcW + x) * 4;
      const bool block = ((x / 40) + (y / 24)) % 5 == 0;
      p[0] = static_cast<uint8_t>(block ? 250 : x * 255 / kSrcW);
      p[1] = static_cast<uint8_t>(block ? 30 : y * 255 / kSrcH);
      p[2] = static_cast<uint8_t>(block ? 60 : (x ^ y) & 0xff);
      p[3] = 0;
    }
  }
  const size_t y_size = static_cast<size_t>(kDstW) * kDstH;

  // libswscale, as the pipeline's scaler set does it (one context, whole picture).
  Aligned sws_out(y_size * 3 / 2);
  SwsContext* sws = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_BGRA, kDstW, kDstH,
                                   AV_PIX_FMT_YUV420P, SWS_LANCZOS, nullptr, nullptr, nullptr);
  if (!sws || sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                       sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16,
                                       1 << 16) < 0) {
    std::fprintf(stderr, "libswscale refused the conversion\n");
    return 1;
  }
  const uint8_t* src[4] = {bgra.p, nullptr, nullptr, nullptr};
  const int src_stride[4] = {kSrcW * 4, 0, 0, 0};
  uint8_t* dst[4] = {sws_out.p, sws_out.p + y_size, sws_out.p + y_size * 5 / 4, nullptr};
  const int dst_stride[4] = {kDstW, kDstW / 2, kDstW / 2, 0};
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) sws_scale(sws, src, src_stride, 0, kSrcH, dst, dst_stride);
  const double sws_ms = Ms(t0, frames);
  sws_freeContext(sws);

  // zimg: planar RGB in.
  zimg_image_format in, out;
  zimg_image_format_default(&in, ZIMG_API_VERSION);
  zimg_image_format_default(&out, ZIMG_API_VERSION);
  in.width = kSrcW;
  in.height = kSrcH;
  in.pixel_type = ZIMG_PIXEL_BYTE;
  in.color_family = ZIMG_COLOR_RGB;
  in.matrix_coefficients = ZIMG_MATRIX_RGB;
  in.pixel_range = ZIMG_RANGE_FULL;
  out.width = kDstW;
  out.height = kDstH;
  out.pixel_type = ZIMG_PIXEL_BYTE;
  out.subsample_w = out.subsample_h = 1;
  out.color_family = ZIMG_COLOR_YUV;
  out.matrix_coefficients = ZIMG_MATRIX_BT709;
  out.pixel_range = ZIMG_RANGE_LIMITED;
  out.chroma_location = ZIMG_CHROMA_LEFT;
  zimg_graph_builder_params params;
  zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
  params.resample_filter = params.resample_filter_uv = ZIMG_RESIZE_LANCZOS;
  params.filter_param_a = params.filter_param_a_uv = 3;
  zimg_filter_graph* graph = zimg_filter_graph_build(&in, &out, &params);
  size_t tmp_size = 0;
  if (!graph || zimg_filter_graph_get_tmp_size(graph, &tmp_size) != ZIMG_ERROR_SUCCESS) {
    char msg[256];
    zimg_get_last_error(msg, sizeof msg);
    std::fprintf(stderr, "zimg refused the conversion: %s\n", msg);
    return 1;
  }
  Aligned tmp(tmp_size), planes(static_cast<size_t>(kSrcW) * kSrcH * 3), zout(y_size * 3 / 2);
  zimg_image_buffer_const zsrc{};
  zsrc.version = ZIMG_API_VERSION;
  for (int p = 0; p < 3; ++p) {
    zsrc.plane[p].data = planes.p + static_cast<size_t>(kSrcW) * kSrcH * p;
    zsrc.plane[p].stride = kSrcW;
    zsrc.plane[p].mask = ZIMG_BUFFER_MAX;
  }
  zimg_image_buffer zdst{};
  zdst.version = ZIMG_API_VERSION;
  const size_t offsets[3] = {0, y_size, y_size * 5 / 4};
  for (int p = 0; p < 3; ++p) {
    zdst.plane[p].data = zout.p + offsets[p];
    zdst.plane[p].stride = p == 0 ? kDstW : kDstW / 2;
    zdst.plane[p].mask = ZIMG_BUFFER_MAX;
  }
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    uint8_t* r = planes.p;
    uint8_t* g = r + static_cast<size_t>(kSrcW) * kSrcH;
    uint8_t* b = g + static_cast<size_t>(kSrcW) * kSrcH;
    const size_t n = static_cast<size_t>(kSrcW) * kSrcH;
    for (size_t k = 0; k < n; ++k) {
      b[k] = bgra.p[k * 4];
      g[k] = bgra.p[k * 4 + 1];
      r[k] = bgra.p[k * 4 + 2];
    }
    if (zimg_filter_graph_process(graph, &zsrc, &zdst, tmp.p, nullptr, nullptr, nullptr,
                                  nullptr) != ZIMG_ERROR_SUCCESS) {
      std::fprintf(stderr, "zimg failed\n");
      return 1;
    }
  }
  const double zimg_ms = Ms(t0, frames);
  zimg_filter_graph_free(graph);

  double sum = 0;
  for (size_t k = 0; k < y_size; ++k) {
    const double d = static_cast<double>(sws_out.p[k]) - zout.p[k];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(y_size);
  std::printf("swscale_ms=%.2f zimg_ms=%.2f luma_psnr_db=%.1f\n", sws_ms, zimg_ms,
              mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
  return 0;
}
