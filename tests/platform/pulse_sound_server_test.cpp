// The libpulse sound server against a private PulseAudio: device lists,
// defaults, loading a null sink, recording in blocks, and what happens when
// the server or the recorded device goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/linux/pulse_sound_server.h"
#include "platform/process.h"
#include "support/pulse.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// Linear search by name. The returned pointer points into the list, so it is only valid while that
// vector is unchanged.
const AudioEndpoint* Find(const std::vector<AudioEndpoint>& list, const std::string& name) {
  for (const auto& e : list) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(PulseSoundServerTest, ListsDevicesWithDescriptionsAndMonitors) {
  test::PrivatePulse pulse({.cable = true, .microphone = true});
  ASSERT_TRUE(pulse.ok());
  auto server = MakePulseSoundServer();
  EXPECT_EQ(server->Kind(), SoundServerKind::kPulseAudio);

  std::vector<AudioEndpoint> sinks, sources;
  ASSERT_TRUE(server->List(AudioFlow::kRender, &sinks));
  ASSERT_TRUE(server->List(AudioFlow::kCapture, &sources));
  // The cable and the speakers give two sinks, and the test checks that they come in the order the
  // server lists them.
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(sinks[0].name, "speakers");  // the server's order
  EXPECT_EQ(sinks[0].description, "Speakers");
  EXPECT_EQ(sinks[1].name, "vac");
  EXPECT_EQ(sinks[1].description, "Virtual Audio Cable");
  // A sink's monitor shows up among the sources as the sink name plus ".monitor", and monitor_of
  // names the sink back.
  const AudioEndpoint* monitor = Find(sources, "vac.monitor");
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->monitor_of, "vac");
  const AudioEndpoint* mic = Find(sources, "mic");
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->description, "Microphone");
  EXPECT_TRUE(mic->monitor_of.empty());
}

TEST(PulseSoundServerTest, DefaultsCanBeReadAndSet) {
  test::PrivatePulse pulse({.cable = true, .microphone = true});
  ASSERT_TRUE(pulse.ok());
  auto server = MakePulseSoundServer();
  std::string sink, source;
  ASSERT_TRUE(server->GetDefault(AudioFlow::kRender, &sink));
  ASSERT_TRUE(server->GetDefault(AudioFlow::kCapture, &source));
  EXPECT_EQ(sink, "speakers");
  EXPECT_EQ(source, "mic");

  EXPECT_TRUE(server->SetDefault(AudioFlow::kRender, "vac"));
  EXPECT_TRUE(server->SetDefault(AudioFlow::kCapture, "vac.monitor"));
  // The change is read back from the server through pulse itself, not only through the object that
  // made it.
  EXPECT_EQ(pulse.DefaultSink(), "vac");
  EXPECT_EQ(pulse.DefaultSource(), "vac.monitor");
  ASSERT_TRUE(server->GetDefault(AudioFlow::kRender, &sink));
  EXPECT_EQ(sink, "vac");

  // A device that does not exist is refused and changes nothing.
  EXPECT_FALSE(server->SetDefault(AudioFlow::kRender, "no_such_sink"));
  // The failed call left the default from the successful call above in place.
  EXPECT_EQ(pulse.DefaultSink(), "vac");
}

TEST(PulseSoundServerTest, LoadsANullSinkWithADescriptionWithSpaces) {
  test::PrivatePulse pulse({.cable = false});
  ASSERT_TRUE(pulse.ok());
  auto server = MakePulseSoundServer();
  ASSERT_TRUE(server->LoadNullSink("virtual_audio_cable", "Virtual Audio Cable"));
  std::vector<AudioEndpoint> sinks;
  ASSERT_TRUE(server->List(AudioFlow::kRender, &sinks));
  const AudioEndpoint* cable = Find(sinks, "virtual_audio_cable");
  ASSERT_NE(cable, nullptr);
  // The description with spaces survives whole instead of being split at the spaces.
  EXPECT_EQ(cable->description, "Virtual Audio Cable");
}

TEST(PulseSoundServerTest, NoServerAnswersAtOnceWithFailures) {
  char tmpl[] = "/tmp/kv_nopulse.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The socket path points into an empty directory, so nothing answers there. HOME points at the
  // same directory, keeping the user's own client files out of the way.
  setenv("PULSE_SERVER", (std::string("unix:") + tmpl + "/nothing").c_str(), 1);
  setenv("HOME", tmpl, 1);
  auto server = MakePulseSoundServer();
  const auto start = Clock::now();
  std::vector<AudioEndpoint> list;
  std::string name;
  EXPECT_FALSE(server->List(AudioFlow::kRender, &list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(server->GetDefault(AudioFlow::kCapture, &name));
  EXPECT_FALSE(server->SetDefault(AudioFlow::kRender, "speakers"));
  EXPECT_FALSE(server->LoadNullSink("x", "Virtual Audio Cable"));
  // Kind reflects the failed connection as kUnreachable.
  EXPECT_EQ(server->Kind(), SoundServerKind::kUnreachable);
  EXPECT_EQ(server->Record(22050, 2, 8820, 8), nullptr);
  // Every failing call returns quickly: together they take less than 5 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  rmdir(tmpl);
}

TEST(PulseSoundServerTest, ReconnectsAfterTheServerCameBack) {
  test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok());
  auto server = MakePulseSoundServer();
  std::vector<AudioEndpoint> sinks;
  ASSERT_TRUE(server->List(AudioFlow::kRender, &sinks));
  // The same server object is used throughout: List fails while the server is down and succeeds
  // again once it is back.
  pulse.Stop();
  EXPECT_FALSE(server->List(AudioFlow::kRender, &sinks));
  ASSERT_TRUE(pulse.Start());
  EXPECT_TRUE(server->List(AudioFlow::kRender, &sinks));
  // A default PrivatePulse also has the cable, which makes two sinks.
  EXPECT_EQ(sinks.size(), 2u);
}

// Plays `seconds` of a tone into `sink` in the background.
ChildProcess PlayTone(const test::PrivatePulse& pulse, const std::string& sink, double frequency,
                      double seconds) {
  // The tone is written into the private server's own directory.
  const std::string file = pulse.dir() + "/tone.raw";
  test::WriteToneFile(file, frequency, 22050, seconds);
  // pacat plays the raw file as 22050 Hz, 16-bit, stereo. The returned child keeps playing until
  // it ends or is terminated.
  return Spawn(
      "/usr/bin/pacat",
      {"--playback", "--raw", "--format=s16le", "--rate=22050", "--channels=2", "-d", sink, file},
      "", true);
}

TEST(PulseSoundServerTest, RecordsTheDefaultSourceInWholeBlocks) {
  test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok());
  ASSERT_EQ(pulse.Pactl("set-default-source vac.monitor"), 0);
  auto server = MakePulseSoundServer();
  // 22050 Hz times 2 channels times 2 bytes is 88200 bytes a second, so 8820 bytes is one tenth of
  // a second.
  auto recorder = server->Record(22050, 2, 8820, 8);
  ASSERT_NE(recorder, nullptr);
  EXPECT_EQ(recorder->block_bytes(), 8820u);
  ChildProcess player = PlayTone(pulse, "vac", 1000, 5);
  ASSERT_TRUE(player.started());

  std::vector<uint8_t> block(8820);
  std::vector<uint8_t> all;
  std::vector<Clock::time_point> arrivals;
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < deadline && arrivals.size() < 20) {
    // ReadBlock waits up to 500 ms. It returns the block size when a block is ready, 0 when the
    // wait runs out, and a negative value when the recording has ended.
    const long n = recorder->ReadBlock(block.data(), 500);
    ASSERT_GE(n, 0);
    if (n == 0) continue;
    ASSERT_EQ(n, 8820);
    arrivals.push_back(Clock::now());
    all.insert(all.end(), block.begin(), block.end());
  }
  // Twenty blocks of a tenth of a second each make two seconds of audio.
  ASSERT_EQ(arrivals.size(), 20u);
  // Twenty tenths of a second arrive in about two seconds.
  const double span = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
  // Twenty arrivals span nineteen gaps, about 1.9 s, so the bounds leave room on both sides.
  EXPECT_GT(span, 1.5);
  EXPECT_LT(span, 2.6);
  // The last second holds the 1 kHz tone.
  const size_t second = 88200;
  EXPECT_NEAR(test::ToneFrequency(all.data() + all.size() - second, second, 22050), 1000, 15);
  player.Terminate();
}

TEST(PulseSoundServerTest, FullRoomLosesTheNewestSamplesOnly) {
  test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok());
  ASSERT_EQ(pulse.Pactl("set-default-source vac.monitor"), 0);
  auto server = MakePulseSoundServer();
  // At 11025 Hz stereo a frame is 4 bytes. A tenth of a second would be 4410 bytes, which is not a
  // whole number of frames, so 4408 bytes, that is 1102 frames, is used. The room holds 2 blocks.
  auto recorder = server->Record(11025, 2, 4408, 2);
  ASSERT_NE(recorder, nullptr);
  // An idle null sink may sleep up to 2 s before its monitor delivers the
  // first block. After it, nobody reads for 1.5 s: two blocks wait, the
  // rest is lost.
  ChildProcess player = PlayTone(pulse, "vac", 1000, 5);
  std::vector<uint8_t> block(4408);
  ASSERT_EQ(recorder->ReadBlock(block.data(), 3000), 4408);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // In 1.5 s about fifteen blocks arrive, but only two fit in the room.
  EXPECT_GT(recorder->dropped_bytes(), 0u);
  EXPECT_EQ(recorder->ReadBlock(block.data(), 100), 4408);
  // The two blocks still waiting can be read at once, within 100 ms each.
  EXPECT_EQ(recorder->ReadBlock(block.data(), 100), 4408);
  player.Terminate();
}

TEST(PulseSoundServerTest, RecordingEndsWhenTheDeviceOrServerGoesAway) {
  test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok());
  ASSERT_EQ(pulse.Pactl("set-default-source vac.monitor"), 0);
  auto server = MakePulseSoundServer();
  std::vector<uint8_t> block(8820);
  // Reads in 200 ms waits until ReadBlock reports the end with a negative value, or gives up after
  // 5 s.
  auto ReadUntilEnd = [&](AudioRecorder& r) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (r.ReadBlock(block.data(), 200) < 0) return true;
    }
    return false;
  };

  // The cable is removed while it is recorded: the stream is not moved to
  // another device (which could be a microphone), it ends.
  auto recorder = server->Record(22050, 2, 8820, 8);
  ASSERT_NE(recorder, nullptr);
  ChildProcess player = PlayTone(pulse, "vac", 1000, 5);
  EXPECT_EQ(recorder->ReadBlock(block.data(), 3000), 8820);
  std::string modules;
  pulse.Pactl("list short modules", &modules);
  const size_t at = modules.find("sink_name=vac");
  ASSERT_NE(at, std::string::npos);
  // Finds the start of the line that loads the vac sink. If that is the first line, rfind gives
  // npos, the start becomes 0, and line + 1 wraps to 0 for the tab search.
  const size_t line = modules.rfind('\n', at);
  // The module index is the text before the line's first tab. For example, in
  // "\n12\tmodule-null-sink\tsink_name=vac" the index taken is "12".
  const std::string index = modules.substr(line == std::string::npos ? 0 : line + 1,
                                           modules.find('\t', line + 1) - line - 1);
  ASSERT_EQ(pulse.Pactl("unload-module " + index), 0);
  EXPECT_TRUE(ReadUntilEnd(*recorder));
  // The first recorder is dropped before a new one is made for the server part.
  recorder.reset();

  // The server goes away.
  recorder = server->Record(22050, 2, 8820, 8);
  ASSERT_NE(recorder, nullptr);
  pulse.Stop();
  EXPECT_TRUE(ReadUntilEnd(*recorder));
  player.Terminate();
}

// Zero rate, zero channels, zero block size, zero room and an oversized room of 100000 are each
// refused with nullptr.
TEST(PulseSoundServerTest, RefusesBadRecordingShapes) {
  test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok());
  auto server = MakePulseSoundServer();
  EXPECT_EQ(server->Record(0, 2, 8820, 8), nullptr);
  EXPECT_EQ(server->Record(22050, 0, 8820, 8), nullptr);
  EXPECT_EQ(server->Record(22050, 2, 0, 8), nullptr);
  EXPECT_EQ(server->Record(22050, 2, 8820, 0), nullptr);
  EXPECT_EQ(server->Record(22050, 2, 8820, 100000), nullptr);
}

}  // namespace
}  // namespace kv
