// Band arithmetic, the scaler set and the conversion workers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "mirror/conversion_workers.h"
#include "mirror/scaler_set.h"
#include "core/program_state.h"

namespace kv {
namespace {

// Each case lists the rows the test expects per band. Bands 0 to 4 get h / 6 rows, taken as (h /
// 12) * 2 when h / 6 is odd so every band stays even, and band 5 takes what is left. For 704: 704
// / 6 = 117 is odd, so each band gets 58 * 2 = 116 rows, and band 5 gets 704 - 5 * 116 = 124.
TEST(ScalerBandsTest, BandTable) {
  struct Case {
    int src_h, dst_h;
    int c, d;            // rows of bands 0..4
    int last_c, last_d;  // rows of band 5
  };
  const Case cases[] = {
      {1080, 704, 180, 116, 180, 124},  // d = 117 is odd, so (704 / 12) * 2
      {1080, 720, 180, 120, 180, 120},  // everything divides evenly
      {1440, 704, 240, 116, 240, 124}, {768, 448, 128, 74, 128, 78},
      {1050, 576, 174, 96, 180, 96},  // c = 175 is odd, so (1050 / 12) * 2
      {720, 448, 120, 74, 120, 78},    {13, 32, 2, 4, 3, 12},
  };
  for (const Case& k : cases) {
    const auto bands = ComputeBands(k.src_h, k.dst_h);
    // Running totals check that each band starts where the previous one ended, so bands neither
    // overlap nor leave gaps, and the totals must reach the full heights.
    int src_next = 0, dst_next = 0;
    for (int i = 0; i < kBandCount; ++i) {
      SCOPED_TRACE(testing::Message() << k.src_h << "->" << k.dst_h << " band " << i);
      EXPECT_EQ(bands[i].src_row, src_next);
      EXPECT_EQ(bands[i].dst_row, dst_next);
      EXPECT_EQ(bands[i].src_rows, i < 5 ? k.c : k.last_c);
      EXPECT_EQ(bands[i].dst_rows, i < 5 ? k.d : k.last_d);
      src_next += bands[i].src_rows;
      dst_next += bands[i].dst_rows;
    }
    EXPECT_EQ(src_next, k.src_h);
    EXPECT_EQ(dst_next, k.dst_h);
  }
}

TEST(ScalerSetTest, RefusesSizesThatCannotBeBanded) {
  EXPECT_NE(ScalerSet::Build(1920, 1080, 1280, 704), nullptr);
  EXPECT_EQ(ScalerSet::Build(1920, 1080, 1281, 704), nullptr);  // odd width
  EXPECT_EQ(ScalerSet::Build(1920, 1080, 1280, 705), nullptr);  // odd height
  // A source height of 5 gives 5 / 6 = 0 rows per band. Below, a destination height of 6 gives 6 /
  // 6 = 1, which is odd and rounds to (6 / 12) * 2 = 0.
  EXPECT_EQ(ScalerSet::Build(1920, 5, 1280, 704), nullptr);     // bands without rows
  EXPECT_EQ(ScalerSet::Build(1920, 1080, 1280, 6), nullptr);
  EXPECT_EQ(ScalerSet::Build(0, 1080, 1280, 704), nullptr);
  auto set = ScalerSet::Build(1920, 1080, 1280, 704);
  EXPECT_TRUE(set->Matches(1920, 1080, 1280, 704));
  EXPECT_FALSE(set->Matches(1920, 1080, 1280, 720));
}

// Converts a BGRA picture with the six workers the way a frame step does.
std::vector<uint8_t> Convert(ConversionWorkers& workers, const ScalerSet& set,
                             const std::vector<uint8_t>& bgra, int sw, int dw, int dh, bool* ok) {
  // Every byte starts as 0xAB so a later scan can find any byte the bands left unwritten.
  std::vector<uint8_t> yuv(dw * dh * 3 / 2, 0xAB);  // a value no conversion gives here
  const int y_size = dw * dh;
  std::vector<ConversionJob> jobs(kBandCount);
  for (int i = 0; i < kBandCount; ++i) {
    const Band& b = set.band(i);
    jobs[i].scaler = set.scaler(i);
    jobs[i].src_rows = b.src_rows;
    jobs[i].src = bgra.data() + b.src_row * sw * 4;
    jobs[i].src_stride = sw * 4;
    // The output is laid out as I420: the Y plane of dw * dh bytes, then U and V planes, each a
    // quarter of that at half width. Band rows are even, so dw * dst_row / 4 equals (dw / 2) *
    // (dst_row / 2); for dst_row 116 at width 1280 that is 37120.
    jobs[i].dst[0] = yuv.data() + dw * b.dst_row;
    jobs[i].dst[1] = yuv.data() + y_size + dw * b.dst_row / 4;
    jobs[i].dst[2] = yuv.data() + y_size * 5 / 4 + dw * b.dst_row / 4;
    jobs[i].dst_stride[0] = dw;
    jobs[i].dst_stride[1] = jobs[i].dst_stride[2] = dw / 2;
  }
  *ok = workers.Run(jobs);
  return yuv;
}

TEST(ConversionWorkersTest, SixBandsFillThePictureWithTheRightColours) {
  ProgramState state;
  ConversionWorkers workers(state);
  workers.Start(kBandCount);
  const int sw = 1920, sh = 1080, dw = 1280, dh = 704;
  // Top half red, bottom half blue (B, G, R, X byte order).
  std::vector<uint8_t> bgra(sw * sh * 4);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) {
      uint8_t* p = &bgra[(y * sw + x) * 4];
      const bool top = y < sh / 2;
      p[0] = top ? 0 : 255;
      p[1] = 0;
      p[2] = top ? 255 : 0;
      p[3] = 0;
    }
  }
  auto set = ScalerSet::Build(sw, sh, dw, dh);
  ASSERT_NE(set, nullptr);
  bool ok = false;
  for (int round = 0; round < 20; ++round) {  // the list empties after every picture
    const auto yuv = Convert(workers, *set, bgra, sw, dw, dh, &ok);
    ASSERT_TRUE(ok);
    // An HD size: the BT.709 matrix, limited range.
    const test::Yuv red = test::ToYuv(255, 0, 0, true), blue = test::ToYuv(0, 0, 255, true);
    const int y_size = dw * dh;
    // Rows 116 and 580 are the first rows of bands 1 and 5, and 703 is the last row. Row 340 lies
    // just above the colour change at 352, which matches source row 540.
    for (int y : {0, 100, 116, 200, 340, 580, 703}) {
      const test::Yuv want = y < dh / 2 ? red : blue;
      SCOPED_TRACE(y);
      EXPECT_NEAR(yuv[y * dw + 640], want.y, 2);
      EXPECT_NEAR(yuv[y_size + (y / 2) * (dw / 2) + 320], want.u, 2);
      EXPECT_NEAR(yuv[y_size * 5 / 4 + (y / 2) * (dw / 2) + 320], want.v, 2);
    }
    // Any byte still 0xAB means some band's job did not cover its share of a plane.
    for (size_t i = 0; i < yuv.size(); ++i) {
      if (yuv[i] == 0xAB) FAIL() << "byte " << i << " was not written";
    }
  }
  EXPECT_EQ(workers.running(), kBandCount);
  workers.Stop();
  EXPECT_EQ(workers.running(), 0);
  const auto yuv = Convert(workers, *set, bgra, sw, dw, dh, &ok);
  EXPECT_FALSE(ok) << "stopped workers convert nothing";
}

TEST(ConversionWorkersTest, PlayStateMinusOneEndsWorkersAndWaits) {
  ProgramState state;
  ConversionWorkers workers(state);
  workers.Start(kBandCount);
  EXPECT_TRUE(workers.started());
  // Setting play_state to -1 makes the workers end on their own; the loop polls every 10 ms for up
  // to 5 seconds.
  state.play_state = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (workers.running() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(workers.running(), 0);
  auto set = ScalerSet::Build(64, 48, 32, 32);
  std::vector<uint8_t> bgra(64 * 48 * 4, 0);
  bool ok = true;
  // Run returns false once no worker is left.
  Convert(workers, *set, bgra, 64, 32, 32, &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace kv
