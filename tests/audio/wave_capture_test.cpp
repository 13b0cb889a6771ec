// Wave capture against a private PulseAudio: blocks of a tenth of a second
// reach the session's outlet with the tone played into the default sink,
// the cable is taken and given back, and failures (no server, a server or
// cable that goes away, a dead audio connection) end capture cleanly.
#include "audio/wave_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "audio/audio_devices.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/process.h"
#include "core/program_state.h"
#include "support/pulse.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the session: keeps what it is given.
class RecordingOutlet : public MirrorAudioOutlet {
 public:
  // Counts every call, even a refused one, so tests can see how often capture tried to send; with
  // result below zero it returns -1 and keeps nothing, otherwise it records the part's size,
  // arrival time and bytes and reports the whole length as sent.
  long SendAudioPart(const uint8_t* pcm, size_t len) override {
    std::lock_guard<std::mutex> g(lock);
    ++calls;
    if (result < 0) return -1;
    sizes.push_back(len);
    times.push_back(Clock::now());
    bytes.insert(bytes.end(), pcm, pcm + len);
    return static_cast<long>(len);
  }
  size_t parts() {
    std::lock_guard<std::mutex> g(lock);
    return sizes.size();
  }
  std::mutex lock;
  long result = 0;
  // Atomic so tests can read the call count without taking the lock while capture is still
  // running.
  std::atomic<int> calls{0};
  std::vector<size_t> sizes;
  std::vector<Clock::time_point> times;
  std::vector<uint8_t> bytes;
};

// Polls done every 20 ms until ms milliseconds pass, then checks once more so a condition met
// during the last sleep still counts.
bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The expected sizes are a tenth of the rate in whole frames of four bytes, as for the 16-bit
// stereo that Play feeds: 11025 gives 1102 frames, 4408 bytes; 44100 would give 17640, above the
// 16384 of 40960, so it yields 0, as zero and negative rates do.
TEST(WaveBlockBytesTest, TenthsOfASecondInWholeFrames) {
  EXPECT_EQ(WaveBlockBytes(22050), 8820u);
  EXPECT_EQ(WaveBlockBytes(11025), 4408u);
  EXPECT_EQ(WaveBlockBytes(8000), 3200u);
  EXPECT_EQ(WaveBlockBytes(40960), 16384u);  // the largest that fits a buffer
  EXPECT_EQ(WaveBlockBytes(44100), 0u);
  EXPECT_EQ(WaveBlockBytes(0), 0u);
  EXPECT_EQ(WaveBlockBytes(-22050), 0u);
}

class WaveCaptureTest : public ::testing::Test {
 protected:
  // Each object is built on the one before: the sound server after the private server, the devices
  // over that server and the capture source over the devices; the members are declared in the same
  // order, so teardown destroys the capture source first and the private server last.
  void Start(bool cable = true) {
    pulse_ = std::make_unique<test::PrivatePulse>(
        test::PrivatePulse::Options{.cable = cable, .microphone = true});
    ASSERT_TRUE(pulse_->ok());
    server_ = MakePulseSoundServer();
    devices_ = std::make_unique<AudioDevices>(state_, server_.get());
    source_ = std::make_unique<WaveCaptureSource>(state_, *devices_);
  }
  // Plays a tone into the default sink (whatever it is now).
  ChildProcess Play(double frequency, double seconds) {
    // The tone file is always written at 22050 Hz stereo, whatever rate the capture under test
    // uses.
    const std::string file = pulse_->dir() + "/tone.raw";
    test::WriteToneFile(file, frequency, 22050, seconds);
    return Spawn("/usr/bin/pacat",
                 {"--playback", "--raw", "--format=s16le", "--rate=22050", "--channels=2", file},
                 "", true);
  }

  ProgramState state_;
  std::unique_ptr<test::PrivatePulse> pulse_;
  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<AudioDevices> devices_;
  std::unique_ptr<WaveCaptureSource> source_;
};

TEST_F(WaveCaptureTest, ToneInTheDefaultSinkReachesTheOutletInTenths) {
  Start();
  // Each pass opens and closes its own capture, so the second rate also checks that the cable can
  // be taken again after being given back.
  for (const auto& [rate, block] : {std::pair{22050, 8820u}, std::pair{11025, 4408u}}) {
    SCOPED_TRACE(rate);
    RecordingOutlet outlet;
    auto capture = source_->Open(rate, outlet);
    ASSERT_NE(capture, nullptr);
    // Opening takes the cable: one user, with the default sink and source switched to it.
    EXPECT_EQ(devices_->use_count(), 1);
    EXPECT_EQ(pulse_->DefaultSink(), "vac");
    EXPECT_EQ(pulse_->DefaultSource(), "vac.monitor");
    // Played after the switch into the default sink: it goes into the cable.
    ChildProcess player = Play(440, 6);
    // Thirty parts are about three seconds of the six-second tone, enough for the one-second
    // checks on timing and frequency below.
    ASSERT_TRUE(WaitFor([&] { return outlet.parts() >= 30; }, 8000));
    capture.reset();
    player.Terminate();
    // Nothing arrives after the capture is gone.
    const size_t parts = outlet.parts();
    // 300 ms is about three blocks, so a capture still running after reset would have added parts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(outlet.parts(), parts);

    for (size_t s : outlet.sizes) EXPECT_EQ(s, block);
    // Steady tenths: ten parts take about a second.
    const auto& t = outlet.times;
    // Ten intervals between the last eleven parts; at least thirty parts were waited for, so the
    // index stays in range.
    const double span = std::chrono::duration<double>(t[t.size() - 1] - t[t.size() - 11]).count();
    EXPECT_NEAR(span, 1.0, 0.25);
    // The last second holds the tone.
    const size_t second = block * 10;
    EXPECT_NEAR(
        test::ToneFrequency(outlet.bytes.data() + outlet.bytes.size() - second, second, rate), 440,
        10);
    // The cable was given back.
    EXPECT_EQ(devices_->use_count(), 0);
    EXPECT_EQ(pulse_->DefaultSink(), "speakers");
    EXPECT_EQ(pulse_->DefaultSource(), "mic");
  }
}

TEST_F(WaveCaptureTest, TwoOverlappingSessionsShareTheCable) {
  Start();
  RecordingOutlet a, b;
  auto first = source_->Open(22050, a);
  auto second = source_->Open(11025, b);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Each open session counts as one user of the cable.
  EXPECT_EQ(devices_->use_count(), 2);
  ChildProcess player = Play(440, 5);
  EXPECT_TRUE(WaitFor([&] { return a.parts() >= 3 && b.parts() >= 3; }, 6000));
  // Closing the first session leaves the cable in use by the second, so the default sink stays
  // switched until the last one closes.
  first.reset();
  EXPECT_EQ(pulse_->DefaultSink(), "vac");
  second.reset();
  EXPECT_EQ(pulse_->DefaultSink(), "speakers");
  player.Terminate();
}

TEST_F(WaveCaptureTest, FailedSendStopsSendingUntilClosed) {
  Start();
  RecordingOutlet outlet;
  outlet.result = -1;
  auto capture = source_->Open(22050, outlet);
  ASSERT_NE(capture, nullptr);
  ChildProcess player = Play(440, 5);
  ASSERT_TRUE(WaitFor([&] { return outlet.calls >= 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Half a second is about five more blocks, so a second call would show that sending went on
  // after the failed one.
  EXPECT_EQ(outlet.calls, 1);
  capture.reset();
  player.Terminate();
}

TEST_F(WaveCaptureTest, ExitingProgramSendsNothing) {
  Start();
  RecordingOutlet outlet;
  auto capture = source_->Open(22050, outlet);
  ASSERT_NE(capture, nullptr);
  // Set after opening, so the capture is running but must drop every block while the program is
  // exiting.
  state_.play_state = static_cast<int>(PlayState::kExiting);
  ChildProcess player = Play(440, 4);
  // 2.5 s would be about 25 blocks of the four-second tone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(outlet.calls, 0);
  capture.reset();
  player.Terminate();
}

TEST_F(WaveCaptureTest, NoServerOrBadRateOpensNothingAndKeepsNoCable) {
  Start();
  RecordingOutlet outlet;
  EXPECT_EQ(source_->Open(0, outlet), nullptr);
  // 48000 gives 4800 frames, 19200 bytes, more than the 16384 a block may hold.
  EXPECT_EQ(source_->Open(48000, outlet), nullptr);  // a tenth does not fit a buffer
  pulse_->Stop();
  // With the private server stopped, opening must fail within five seconds and leave no cable
  // user.
  const auto start = Clock::now();
  EXPECT_EQ(source_->Open(22050, outlet), nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(devices_->use_count(), 0);
}

TEST_F(WaveCaptureTest, ServerGoingAwayEndsCaptureWithoutAHang) {
  Start();
  RecordingOutlet outlet;
  auto capture = source_->Open(22050, outlet);
  ASSERT_NE(capture, nullptr);
  ChildProcess player = Play(440, 5);
  ASSERT_TRUE(WaitFor([&] { return outlet.parts() >= 2; }, 5000));
  pulse_->Stop();
  player.Terminate();
  const auto start = Clock::now();
  // Closing after the server has gone must return within six seconds and still give the cable
  // back.
  capture.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(devices_->use_count(), 0);
}

TEST_F(WaveCaptureTest, CableRemovedWhileCapturingRestoresTheUsersDefaults) {
  Start();
  RecordingOutlet outlet;
  auto capture = source_->Open(22050, outlet);
  ASSERT_NE(capture, nullptr);
  ChildProcess player = Play(440, 5);
  ASSERT_TRUE(WaitFor([&] { return outlet.parts() >= 2; }, 5000));
  std::string modules;
  pulse_->Pactl("list short modules", &modules);
  // The module that made the cable is found by its sink_name argument; its index is the first
  // tab-separated field of that line, which starts just after the previous newline or at the start
  // of the text.
  const size_t at = modules.find("sink_name=vac");
  ASSERT_NE(at, std::string::npos);
  const size_t line = modules.rfind('\n', at);
  const size_t begin = line == std::string::npos ? 0 : line + 1;
  ASSERT_EQ(
      pulse_->Pactl("unload-module " + modules.substr(begin, modules.find('\t', begin) - begin)),
      0);
  // Recording ends: nothing more arrives (no other device is recorded).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The first half second lets parts already in flight arrive; the second must add none.
  const size_t parts = outlet.parts();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(outlet.parts(), parts);
  capture.reset();
  player.Terminate();
  // Defaults return to the user's even though the cable vanished before the capture closed.
  EXPECT_EQ(pulse_->DefaultSink(), "speakers");
  EXPECT_EQ(pulse_->DefaultSource(), "mic");
}

}  // namespace
}  // namespace kv
