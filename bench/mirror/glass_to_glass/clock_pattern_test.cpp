// The benchmark's clock pattern: painted on a 1280x720 screen, scaled to the
// mirror stream's 1280x704, through the stream's own H.264 encoder and a
// decoder, it reads back exactly; pictures without a whole pattern are refused.
#include "clock_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "mirror/h264_encoder.h"
#include "receiver/h264_decoder.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libswscale/swscale.h>
}

namespace kv::g2g {
namespace {

constexpr int kScreenW = 1280, kScreenH = 720;
constexpr int kStreamW = 1280, kStreamH = 704;

struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

TEST(ClockPatternTest, RoundTripsThroughTheStreamsEncoderAtItsSize) {
  H264Encoder enc;
  H264Encoder::OpenFailure failure;
  ASSERT_TRUE(enc.Open(1, kStreamW, kStreamH, &failure, kScreenW, kScreenH));
  receiver::H264Decoder dec;
  ASSERT_TRUE(dec.ok());
  std::unique_ptr<SwsContext, SwsDeleter> sws(
      sws_getContext(kScreenW, kScreenH, AV_PIX_FMT_GRAY8, kStreamW, kStreamH, AV_PIX_FMT_GRAY8,
                     SWS_LANCZOS, nullptr, nullptr, nullptr));
  ASSERT_TRUE(sws);
  AVPacket* pkt = av_packet_alloc();
  // A live sequence: the first picture is a key picture, the rest predicted
  // from it, with neighbouring values that differ in one bit and in all.
  const uint32_t values[] = {0x12345678, 0x12345679, 0, 0xffffffffu, 0x80000000u, 1,
                             0x7fffffff, MonotonicMs(), MonotonicMs() + 16};
  std::vector<uint8_t> screen(kScreenW * kScreenH, 60);  // a dark grey desktop
  for (uint32_t v : values) {
    SCOPED_TRACE(v);
    PaintLuma(screen.data(), kScreenW, kScreenW, v);
    AVBufferRef* buf = av_buffer_alloc(kStreamW * kStreamH * 3 / 2 + AV_INPUT_BUFFER_PADDING_SIZE);
    uint8_t* planes[3] = {buf->data, buf->data + kStreamW * kStreamH,
                          buf->data + kStreamW * kStreamH * 5 / 4};
    const int strides[3] = {kStreamW, kStreamW / 2, kStreamW / 2};
    const uint8_t* src[1] = {screen.data()};
    const int src_stride[1] = {kScreenW};
    sws_scale(sws.get(), src, src_stride, 0, kScreenH, planes, strides);
    std::memset(planes[1], 128, kStreamW * kStreamH / 2);
    const int n = enc.Encode(buf, planes, strides, pkt);
    av_buffer_unref(&buf);
    ASSERT_GT(n, 0);
    int got = 0;
    dec.Decode(pkt->data, static_cast<size_t>(n), [&](const AVFrame& f) {
      ++got;
      ASSERT_EQ(f.width, kStreamW);
      ASSERT_EQ(f.height, kStreamH);
      const auto read = ReadLuma(f.data[0], f.linesize[0], f.width, f.height, kScreenW, kScreenH);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, v);
    });
    EXPECT_EQ(got, 1);  // no picture held back: the read time is the arrival time
  }
  av_packet_free(&pkt);
}

TEST(ClockPatternTest, RefusesPicturesWithoutAWholePattern) {
  std::vector<uint8_t> flat(kScreenW * kScreenH, 128);
  EXPECT_FALSE(ReadLuma(flat.data(), kScreenW, kScreenW, kScreenH, kScreenW, kScreenH));

  // Caught mid-repaint: the value row of one clock above the complement row
  // of the next.
  std::vector<uint8_t> a(kScreenW * kScreenH, 60), torn(kScreenW * kScreenH, 60);
  PaintLuma(a.data(), kScreenW, kScreenW, 1000);
  PaintLuma(torn.data(), kScreenW, kScreenW, 1001);
  const int side = SquareSize(kScreenW);
  std::memcpy(torn.data(), a.data(), static_cast<size_t>(side) * kScreenW);
  EXPECT_FALSE(ReadLuma(torn.data(), kScreenW, kScreenW, kScreenH, kScreenW, kScreenH));
  EXPECT_EQ(ReadLuma(a.data(), kScreenW, kScreenW, kScreenH, kScreenW, kScreenH), 1000u);

  // Sizes that cannot hold the pattern.
  EXPECT_FALSE(ReadLuma(a.data(), kScreenW, 0, kScreenH, kScreenW, kScreenH));
  EXPECT_FALSE(ReadLuma(a.data(), kScreenW, kScreenW, kScreenH, 16, kScreenH));
  EXPECT_FALSE(ReadLuma(a.data(), kScreenW, kScreenW, kScreenH, kScreenW, 40));
}

TEST(ClockPatternTest, AgeCountsAcrossTheClocksWrap) {
  EXPECT_EQ(Age(5, 0xfffffffeu), 7);
  EXPECT_EQ(Age(100, 40), 60);
  EXPECT_EQ(Age(40, 100), -60);
}

}  // namespace
}  // namespace kv::g2g
