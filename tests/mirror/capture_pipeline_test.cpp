// The picture pipeline end to end against a private Xvfb: grab with the
// cursor, six-band conversion, H.264 packets decoded back and compared.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "receiver/h264_decoder.h"
#include "support/recording_sink.h"
#include "mirror/capture_pipeline.h"
#include "platform/linux/x11_screen_grabber.h"
#include "core/program_state.h"
#include "core/string_table.h"
#include "support/xvfb.h"

namespace kv {
namespace {

using Result = VideoPipelineSession::StepResult;

class CapturePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    strings_.Build(1033, 65001);
    pipeline_ = MakeVideoPipeline(state_, sink_, strings_, MakeX11ScreenGrabber(xvfb_.display()));
  }

  // One step; the packet bytes (empty when the encoder gave nothing).
  std::vector<uint8_t> Step(VideoPipelineSession& s, bool header_sent, Result want = Result::kOk) {
    EncodedPacket p;
    EXPECT_EQ(s.Step(header_sent, &p), want);
    return std::vector<uint8_t>(p.data, p.data + p.size);
  }

  // Counts pixels of a square around (x, y) whose luma differs from `luma`.
  static int Differing(const receiver::H264Decoder& d, int x, int y, int half, int luma) {
    int n = 0;
    for (int yy = std::max(0, y - half); yy < std::min(d.height(), y + half); ++yy) {
      for (int xx = std::max(0, x - half); xx < std::min(d.width(), x + half); ++xx) {
        if (std::abs(d.Y(xx, yy) - luma) > 12) ++n;
      }
    }
    return n;
  }

  static void ExpectColour(const receiver::H264Decoder& d, int x, int y, test::Yuv want) {
    EXPECT_NEAR(d.Y(x, y), want.y, 4) << x << "," << y;
    EXPECT_NEAR(d.U(x, y), want.u, 4) << x << "," << y;
    EXPECT_NEAR(d.V(x, y), want.v, 4) << x << "," << y;
  }

  test::Xvfb xvfb_{1280, 720};
  ProgramState state_;
  testing::RecordingSink sink_;
  StringTable strings_;
  std::unique_ptr<VideoPipeline> pipeline_;
};

TEST_F(CapturePipelineTest, PacketsShowTheScreenAndTheCursor) {
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#c03020'"), 0);
  ASSERT_EQ(xvfb_.Run("xdotool mousemove 400 300"), 0);
  auto session = pipeline_->NewSession(640, 352);
  const auto first = Step(*session, false);
  ASSERT_GT(first.size(), 16u);
  EXPECT_EQ(first[4] & 0x1f, 7) << "the first packet starts with an SPS at byte 5";
  const long pps = test::Find(first.data(), first.size(), {0, 0, 0, 1, 0x68});
  EXPECT_GT(pps, 4);
  EXPECT_GT(test::Find(first.data(), first.size(), {0, 0, 1, 6}), pps);

  receiver::H264Decoder decoder;
  ASSERT_TRUE(decoder.Decode(first.data(), first.size()));
  ASSERT_EQ(decoder.width(), 640);
  ASSERT_EQ(decoder.height(), 352);
  const test::Yuv red = test::ToYuv(0xc0, 0x30, 0x20);
  for (auto [x, y] : {std::pair{20, 20}, {600, 40}, {320, 110}, {320, 250}, {600, 340}}) {
    ExpectColour(decoder, x, y, red);
  }
  // The pointer at (400, 300) of 1280x720 lands near (200, 146) of 640x352.
  EXPECT_GT(Differing(decoder, 203, 149, 8, red.y), 8) << "cursor drawn";
  EXPECT_EQ(Differing(decoder, 500, 250, 8, red.y), 0);

  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#20a0f0'"), 0);
  ASSERT_EQ(xvfb_.Run("xdotool mousemove 1000 600"), 0);
  for (int i = 0; i < 5; ++i) {
    const auto p = Step(*session, true);
    ASSERT_FALSE(p.empty());
    EXPECT_NE(p[4] & 0x1f, 7) << "no new stream within a session";
    ASSERT_TRUE(decoder.Decode(p.data(), p.size()));
  }
  const test::Yuv blue = test::ToYuv(0x20, 0xa0, 0xf0);
  ExpectColour(decoder, 20, 20, blue);
  ExpectColour(decoder, 320, 200, blue);
  EXPECT_EQ(Differing(decoder, 203, 149, 8, blue.y), 0) << "cursor left its old place";
  EXPECT_GT(Differing(decoder, 503, 296, 8, blue.y), 8);

  EXPECT_GT(session->TakeCaptureMs(), 0.0);
  EXPECT_GT(session->TakeEncodeMs(), 0.0);
  EXPECT_EQ(session->TakeCaptureMs(), 0.0);
  EXPECT_TRUE(sink_.messages().empty());
}

TEST_F(CapturePipelineTest, DisplaySizeChangeMidSessionKeepsStreaming) {
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#40c040'"), 0);
  auto session = pipeline_->NewSession(640, 352);
  receiver::H264Decoder decoder;
  auto p = Step(*session, false);
  ASSERT_TRUE(decoder.Decode(p.data(), p.size()));

  test::XvfbResizer resizer(xvfb_.display());
  ASSERT_TRUE(resizer.Resize(800, 600));
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#f0f000'"), 0);
  for (int i = 0; i < 3; ++i) {
    p = Step(*session, true);
    ASSERT_FALSE(p.empty());
    ASSERT_TRUE(decoder.Decode(p.data(), p.size()));
  }
  // The same encode size, now made from the whole smaller screen.
  EXPECT_EQ(decoder.width(), 640);
  const test::Yuv yellow = test::ToYuv(0xf0, 0xf0, 0x00);
  for (auto [x, y] : {std::pair{10, 10}, {630, 10}, {320, 176}, {10, 340}, {630, 340}}) {
    ExpectColour(decoder, x, y, yellow);
  }
  ASSERT_TRUE(resizer.Resize(1280, 720));
  p = Step(*session, true);
  ASSERT_TRUE(decoder.Decode(p.data(), p.size()));
  ExpectColour(decoder, 630, 340, yellow);
}

TEST_F(CapturePipelineTest, NewSessionsAndSizesStartANewStream) {
  auto a = pipeline_->NewSession(640, 352);
  EXPECT_EQ(Step(*a, false)[4] & 0x1f, 7);
  EXPECT_NE(Step(*a, true)[4] & 0x1f, 7);
  // A newer session reopens the encoder for its first picture.
  auto b = pipeline_->NewSession(640, 352);
  EXPECT_EQ(Step(*b, false)[4] & 0x1f, 7);
  EXPECT_NE(Step(*b, true)[4] & 0x1f, 7);
  // The old session steps once more before it notices it was superseded: it
  // gets a stream of its own, and the newer one starts afresh after it, so
  // neither receiver sees pictures that refer to ones it never got.
  EXPECT_EQ(Step(*a, true)[4] & 0x1f, 7);
  EXPECT_EQ(Step(*b, true)[4] & 0x1f, 7);
  EXPECT_NE(Step(*b, true)[4] & 0x1f, 7);
  a.reset();
  EXPECT_NE(Step(*b, true)[4] & 0x1f, 7);
  // Another size in a new session.
  auto c = pipeline_->NewSession(320, 160);
  receiver::H264Decoder decoder;
  const auto p = Step(*c, false);
  ASSERT_TRUE(decoder.Decode(p.data(), p.size()));
  EXPECT_EQ(decoder.width(), 320);
  EXPECT_EQ(decoder.height(), 160);
}

// A renderer's session and a player's session of another size overlap; the
// screen changes while they alternate, then stays still while the renderer's
// one ends and the player's runs on. The player keeps getting decodable
// pictures of the changed screen (the change was grabbed by the other
// session's step) at the full start rate.
TEST_F(CapturePipelineTest, OverlappingSessionsOfTwoSizesBothStreamAStillScreen) {
  struct Receiver {
    std::unique_ptr<VideoPipelineSession> session;
    receiver::H264Decoder decoder;
    bool header_sent = false;
    int packets = 0, pictures = 0;
  };
  auto step = [&](Receiver& r) {
    const auto p = Step(*r.session, r.header_sent);
    if (p.empty()) return;
    ++r.packets;
    r.header_sent = true;
    if (r.decoder.Decode(p.data(), p.size())) ++r.pictures;
  };
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#c03020'"), 0);
  Receiver big, small;
  big.session = pipeline_->NewSession(1280, 704);
  for (int i = 0; i < 5; ++i) step(big);
  small.session = pipeline_->NewSession(640, 352);
  step(small);
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#20a0f0'"), 0);
  step(big);
  step(small);
  step(big);
  EXPECT_EQ(big.pictures, 7);
  ExpectColour(big.decoder, 1000, 600, test::ToYuv(0x20, 0xa0, 0xf0, /*bt709=*/true));
  big.session.reset();
  for (int i = 0; i < 40; ++i) step(small);
  EXPECT_EQ(small.packets, 42);
  EXPECT_GE(small.pictures, 40);
  EXPECT_EQ(small.decoder.errors(), 0);
  ASSERT_EQ(small.decoder.width(), 640);
  ExpectColour(small.decoder, 20, 20, test::ToYuv(0x20, 0xa0, 0xf0));
  ExpectColour(small.decoder, 600, 340, test::ToYuv(0x20, 0xa0, 0xf0));
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The last session's end releases the screen copy and the encoder threads;
// one session ending while another runs takes nothing from it, the next
// session shows the screen as it is now, and sessions leave no threads.
TEST_F(CapturePipelineTest, LastSessionEndReleasesAndTheNextSessionStreams) {
  const int idle_threads = ThreadCount();
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#c03020'"), 0);
  auto a = pipeline_->NewSession(640, 352);
  auto b = pipeline_->NewSession(640, 352);
  receiver::H264Decoder decoder;
  Step(*a, false);
  for (bool header_sent : {false, true, true}) {
    const auto p = Step(*b, header_sent);
    ASSERT_TRUE(decoder.Decode(p.data(), p.size()));
    if (!header_sent) {
      EXPECT_GT(ThreadCount(), idle_threads);
      a.reset();
    }
  }
  ExpectColour(decoder, 100, 300, test::ToYuv(0xc0, 0x30, 0x20));
  b.reset();
  const int between = ThreadCount();

  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#20a0f0'"), 0);
  auto c = pipeline_->NewSession(640, 352);
  receiver::H264Decoder fresh;
  const auto p = Step(*c, false);
  ASSERT_TRUE(fresh.Decode(p.data(), p.size()));
  ExpectColour(fresh, 100, 300, test::ToYuv(0x20, 0xa0, 0xf0));
  c.reset();
  EXPECT_EQ(ThreadCount(), between);
}

TEST_F(CapturePipelineTest, EncoderFailureSendsTheTip) {
  auto session = pipeline_->NewSession(641, 352);
  Step(*session, false, Result::kEncoderFailed);
  const auto messages = sink_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].msg, WindowMessage::kTip);
  EXPECT_EQ(messages[0].text, "Open codec library failure, error code is 3--22");
  // A good session afterwards works.
  auto good = pipeline_->NewSession(640, 352);
  EXPECT_FALSE(Step(*good, false).empty());
}

// The main thread takes the capture lock for menu commands while a worker may
// be sending it a message and waiting for the answer: a message must never be
// sent with the capture lock held, or both wait forever. This sink stands in
// for the main thread: it handles each message by taking the capture lock,
// with a bounded wait instead of a hang.
TEST(CapturePipelineLockOrderTest, EncoderFailureIsSentWithoutTheCaptureLock) {
  class MainThreadSink : public testing::RecordingSink {
   public:
    explicit MainThreadSink(ProgramState& s) : state_(s) {}
    void Send(WindowMessage msg, long value, const std::string& text) override {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      bool got = false;
      while (!(got = state_.capture_lock.try_lock()) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (got) state_.capture_lock.unlock();
      locked_out_ = locked_out_ || !got;
      testing::RecordingSink::Send(msg, value, text);
    }
    bool locked_out_ = false;

   private:
    ProgramState& state_;
  };
  test::Xvfb xvfb{320, 240};
  ASSERT_TRUE(xvfb.ok());
  ProgramState state;
  MainThreadSink sink(state);
  StringTable strings;
  strings.Build(1033, 65001);
  auto pipeline = MakeVideoPipeline(state, sink, strings, MakeX11ScreenGrabber(xvfb.display()));
  auto session = pipeline->NewSession(641, 352);  // an odd width: the encoder refuses it
  EncodedPacket p;
  EXPECT_EQ(session->Step(false, &p), Result::kEncoderFailed);
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_FALSE(sink.locked_out_) << "the tip was sent with the capture lock held";
}

TEST_F(CapturePipelineTest, ServerGoingAwayEndsStepsWithoutHanging) {
  auto session = pipeline_->NewSession(640, 352);
  EXPECT_FALSE(Step(*session, false).empty());
  xvfb_.StopKeepingDisplay();
  const auto start = std::chrono::steady_clock::now();
  Step(*session, true, Result::kCaptureFailed);
  auto next = pipeline_->NewSession(640, 352);
  Step(*next, false, Result::kCaptureFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(CapturePipelineTest, ExitAndPipelineEndStopSessions) {
  auto session = pipeline_->NewSession(640, 352);
  EXPECT_FALSE(Step(*session, false).empty());
  state_.play_state = -1;
  Step(*session, true, Result::kCaptureFailed);
  state_.play_state = 0;
  auto other = pipeline_->NewSession(640, 352);
  pipeline_.reset();
  Step(*other, false, Result::kCaptureFailed);
}

}  // namespace
}  // namespace kv
