// Converting and encoding only what changed: the band arithmetic, the encode
// schedule of a still picture, and the pipeline over a grabber that says what
// changed (and, for the test, sometimes changes pixels it does not report, so
// a conversion of a band that was not reported shows in the picture).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "capture_test_support.h"
#include "core/program_state.h"
#include "core/string_table.h"
#include "mirror/capture_pipeline.h"
#include "mirror/picture_changes.h"
#include "receiver/h264_decoder.h"
#include "support/recording_sink.h"

namespace kv {
namespace {

TEST(BandsTouchedTest, RectanglesMapToTheBandsOfTheirRows) {
  const auto bands = ComputeBands(720, 352);  // source bands of 120 rows
  struct Case {
    std::vector<Rect> rects;
    int count;  // -1: unknown
    unsigned want;
  } cases[] = {
      {{}, -1, kAllBands},
      {{}, 0, 0},
      {{{0, 0, 100, 50}}, 1, 0b000001},
      {{{1200, 0, 80, 120}}, 1, 0b000001},  // ends on the band's last row
      {{{0, 119, 10, 2}}, 1, 0b000011},     // straddles two bands
      {{{0, 700, 10, 20}}, 1, 0b100000},
      {{{0, 250, 0, 0}, {5, 300, 0, 8}}, 2, 0},  // empty rectangles
      {{{0, 10, 4, 4}, {0, 610, 4, 4}}, 2, 0b100001},
      {{{0, 0, 1280, 720}}, 1, kAllBands},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BandsTouched(bands, c.rects.data(), c.count), c.want)
        << (c.rects.empty() ? -1 : c.rects[0].y);
  }
}

TEST(BandChangesTest, EachSessionGetsWhatChangedSinceItsOwnConversion) {
  BandChanges changes;
  EXPECT_EQ(changes.Since(0), kAllBands) << "a new session converts everything";
  changes.Record(0b000001);
  const uint64_t a = changes.grab();
  changes.Record(0);
  EXPECT_EQ(changes.Since(a), 0u) << "still";
  changes.Record(0b100000);  // another session grabbed this one
  changes.Record(0b000010);
  EXPECT_EQ(changes.Since(a), 0b100010u);
  EXPECT_EQ(changes.Since(changes.grab()), 0u);
}

TEST(EncodeScheduleTest, StartsAtFullRateSettlesAfterChangesAndKeepsAlive) {
  EncodeSchedule s;
  int64_t t = 1000;
  // Steps of 50 ms; the number encoded out of `n`, and the longest gap.
  auto run = [&](int n, int64_t* longest_gap = nullptr) {
    int encoded = 0;
    int64_t last = t;
    for (int i = 0; i < n; ++i) {
      if (s.ShouldEncode(false, false, t += 50)) {
        ++encoded;
        if (longest_gap) *longest_gap = std::max(*longest_gap, t - last);
        last = t;
      }
    }
    return encoded;
  };
  EXPECT_TRUE(s.ShouldEncode(true, false, t));
  EXPECT_EQ(run(EncodeSchedule::kStartPictures), EncodeSchedule::kStartPictures);
  int64_t gap = 0;
  const int still = run(200, &gap);  // 10 s of a still screen
  EXPECT_GE(still, 10);
  EXPECT_LE(still, 12);
  EXPECT_LE(gap, 1000);
  EXPECT_TRUE(s.ShouldEncode(false, true, t += 50)) << "a change encodes at once";
  EXPECT_EQ(run(EncodeSchedule::kSettlePictures), EncodeSchedule::kSettlePictures);
  EXPECT_LE(run(10), 1);
}

// A 1280x720 picture that the test paints; each grab reports what was painted
// with `report` since the previous grab.
class PaintedGrabber final : public ScreenGrabber {
 public:
  static constexpr int kWidth = 1280, kHeight = 720;
  PaintedGrabber() : pixels_(kWidth * kHeight * 4) {
    // A soft diagonal gradient, so the bands have something to scale.
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* p = &pixels_[(static_cast<size_t>(y) * kWidth + x) * 4];
        p[0] = static_cast<uint8_t>(60 + x / 10);
        p[1] = static_cast<uint8_t>(80 + y / 8);
        p[2] = static_cast<uint8_t>(100 + (x + y) / 20);
      }
    }
  }
  bool Grab(ScreenPicture* out) override {
    *out = ScreenPicture{pixels_.data(), kWidth, kHeight, kWidth * 4};
    reported_.swap(pending_);
    pending_.clear();
    out->changed = reported_.data();
    out->changed_count = first_ ? -1 : static_cast<int>(reported_.size());
    first_ = false;
    return true;
  }
  void Paint(Rect r, uint8_t b, uint8_t g, uint8_t red, bool report) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        uint8_t* p = &pixels_[(static_cast<size_t>(y) * kWidth + x) * 4];
        p[0] = b, p[1] = g, p[2] = red;
      }
    }
    if (report) pending_.push_back(r);
  }

 private:
  std::vector<uint8_t> pixels_;
  std::vector<Rect> pending_, reported_;
  bool first_ = true;
};

class ChangedBandsPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    strings_.Build(1033, 65001);
    auto grabber = std::make_unique<PaintedGrabber>();
    screen_ = grabber.get();
    pipeline_ = MakeVideoPipeline(state_, sink_, strings_, std::move(grabber));
  }

  // Steps `n` times, decoding what comes out; the number of packets.
  int Steps(VideoPipelineSession& s, receiver::H264Decoder& d, int n, bool* header_sent) {
    int packets = 0;
    for (int i = 0; i < n; ++i) {
      EncodedPacket p;
      EXPECT_EQ(s.Step(*header_sent, &p), VideoPipelineSession::kOk);
      if (p.size == 0) continue;
      ++packets;
      *header_sent = true;
      EXPECT_TRUE(d.Decode(p.data, p.size));
    }
    return packets;
  }

  // Peak signal to noise ratio of two decoded pictures' luma.
  static double LumaPsnr(const receiver::H264Decoder& a, const receiver::H264Decoder& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
      for (int x = 0; x < a.width(); ++x) {
        const double d = a.Y(x, y) - b.Y(x, y);
        sum += d * d;
      }
    }
    const double mse = sum / (a.width() * a.height());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  }

  ProgramState state_;
  testing::RecordingSink sink_;
  StringTable strings_;
  PaintedGrabber* screen_ = nullptr;
  std::unique_ptr<VideoPipeline> pipeline_;
};

TEST_F(ChangedBandsPipelineTest, StillScreenIsNeitherConvertedNorEncodedAgain) {
  auto session = pipeline_->NewSession(640, 352);
  receiver::H264Decoder decoder;
  bool header = false;
  const int start = EncodeSchedule::kStartPictures;
  EXPECT_EQ(Steps(*session, decoder, 1 + start, &header), 1 + start);
  const int before = decoder.Y(320, 176);
  // Pixels change without being reported: nothing may convert them.
  screen_->Paint({0, 0, 1280, 720}, 255, 255, 255, false);
  EXPECT_EQ(Steps(*session, decoder, 10, &header), 0) << "nothing to encode within a second";
  EXPECT_NEAR(decoder.Y(320, 176), before, 2);
  EXPECT_TRUE(sink_.messages().empty());
}

TEST_F(ChangedBandsPipelineTest, CornerChangeConvertsOnlyItsBandsAndMatchesAFullConversion) {
  auto session = pipeline_->NewSession(640, 352);
  receiver::H264Decoder decoder;
  bool header = false;
  Steps(*session, decoder, 3, &header);
  const int bottom = decoder.Y(320, 340);

  // A blue square in the top left corner, reported; the bottom rows turn
  // white unreported: only the corner's band may be converted.
  screen_->Paint({0, 0, 200, 100}, 0xf0, 0x30, 0x20, true);
  screen_->Paint({0, 660, 1280, 60}, 255, 255, 255, false);
  EXPECT_EQ(Steps(*session, decoder, 1 + EncodeSchedule::kSettlePictures, &header),
            1 + EncodeSchedule::kSettlePictures);
  const test::Yuv blue = test::ToYuv(0x20, 0x30, 0xf0);
  EXPECT_NEAR(decoder.Y(50, 25), blue.y, 4);
  EXPECT_NEAR(decoder.U(50, 25), blue.u, 4);
  EXPECT_NEAR(decoder.Y(320, 340), bottom, 4) << "the bottom band was converted";

  // Once the bottom change is reported, the session's stream shows what a
  // new session converting the whole screen shows.
  screen_->Paint({0, 660, 1280, 60}, 255, 255, 255, true);
  Steps(*session, decoder, 1 + EncodeSchedule::kSettlePictures, &header);
  EXPECT_GT(decoder.Y(320, 340), 220);
  // The new session takes the encoder over; the old one's last picture is
  // what is compared.
  auto full = pipeline_->NewSession(640, 352);
  receiver::H264Decoder full_decoder;
  bool full_header = false;
  Steps(*full, full_decoder, 1 + EncodeSchedule::kSettlePictures, &full_header);
  EXPECT_GT(LumaPsnr(decoder, full_decoder), 45.0);
  EXPECT_TRUE(sink_.messages().empty());
}

}  // namespace
}  // namespace kv
