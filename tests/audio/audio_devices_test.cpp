// The cable selection against a private PulseAudio: the check and its log
// line, switching the defaults to the cable on the first acquire and back on
// the last release, the forced release after a crash, and the install.
#include "audio/audio_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "audio/cable_config.h"
#include "audio_test_support.h"
#include "platform/linux/pulse_sound_server.h"
#include "core/program_state.h"
#include "support/pulse.h"

namespace kv {
namespace {

class AudioDevicesTest : public ::testing::Test {
 protected:
  void Start(test::PrivatePulse::Options o) {
    pulse_ = std::make_unique<test::PrivatePulse>(o);
    ASSERT_TRUE(pulse_->ok());
    TheLog().SetDirectory(pulse_->dir() + "/");
    real_ = MakePulseSoundServer();
    counting_ = std::make_unique<test::CountingServer>(*real_);
    devices_ = std::make_unique<AudioDevices>(state_, counting_.get());
  }
  // The check's return value and the log text it wrote.
  std::pair<int, std::string> CheckWithLog() {
    const size_t before = test::ReadLogText().size();
    const int rc = devices_->Check();
    return {rc, test::ReadLogText().substr(before)};
  }

  ProgramState state_;
  std::unique_ptr<test::PrivatePulse> pulse_;
  std::unique_ptr<SoundServer> real_;
  std::unique_ptr<test::CountingServer> counting_;
  std::unique_ptr<AudioDevices> devices_;
};

TEST(CableTest, DescriptionsAndMonitors) {
  const std::vector<AudioEndpoint> sinks = {{"speakers", "Speakers", ""},
                                            {"vac", "Virtual Audio Cable", ""}};
  struct Case {
    AudioEndpoint e;
    bool cable;
  } cases[] = {
      {{"vac", "Virtual Audio Cable", ""}, true},
      {{"x", "Line 1 (Virtual Audio Cable)", ""}, true},
      {{"x", "virtual audio cable", ""}, false},  // case-sensitive
      {{"x", "Virtual Audio", ""}, false},
      {{"vac.monitor", "Monitor of Virtual Audio Cable", "vac"}, true},
      {{"vac.monitor", "Renamed by the user", "vac"}, true},  // the monitor of a cable
      {{"speakers.monitor", "Monitor of Speakers", "speakers"}, false},
      {{"gone.monitor", "Monitor", "gone"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCableEndpoint(c.e, sinks), c.cable) << c.e.description;
  }
}

TEST_F(AudioDevicesTest, CheckWithACableLogsBothAndRepairsDefaultsLeftOnTheCable) {
  Start({.cable = true, .microphone = true});
  // A crashed run left the cable as the defaults.
  ASSERT_EQ(pulse_->Pactl("set-default-sink vac"), 0);
  ASSERT_EQ(pulse_->Pactl("set-default-source vac.monitor"), 0);
  const auto [rc, log] = CheckWithLog();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(log.find("VAC Check result is (1, 1)"), std::string::npos) << log;
  EXPECT_EQ(pulse_->DefaultSink(), "speakers");
  EXPECT_EQ(pulse_->DefaultSource(), "mic");  // a real input before a monitor
  EXPECT_EQ(devices_->use_count(), 0);
}

// A run killed while capturing left the cable as the defaults; the next
// start puts back exactly the devices the user had, not just the first ones
// that are not a cable, and forgets them afterwards.
TEST_F(AudioDevicesTest, StartAfterACrashRestoresTheUsersOwnDevices) {
  Start({.cable = true, .microphone = true});
  ASSERT_EQ(pulse_->Pactl("load-module module-null-sink sink_name=headphones"), 0);
  ASSERT_EQ(pulse_->Pactl("set-default-sink headphones"), 0);
  ASSERT_EQ(pulse_->Pactl("set-default-source headphones.monitor"), 0);
  const std::string file = pulse_->dir() + "/state/KorvelPcSender/sound-defaults";
  auto crashed = std::make_unique<AudioDevices>(state_, counting_.get(), file);
  crashed->Acquire();
  ASSERT_EQ(pulse_->DefaultSink(), "vac");
  ASSERT_TRUE(std::filesystem::exists(file));
  crashed.reset();  // killed: no release

  ProgramState next_state;
  AudioDevices next(next_state, counting_.get(), file);
  EXPECT_EQ(next.Check(), 0);
  EXPECT_EQ(pulse_->DefaultSink(), "headphones");
  EXPECT_EQ(pulse_->DefaultSource(), "headphones.monitor");
  EXPECT_FALSE(std::filesystem::exists(file));

  // A normal session keeps the file only while the cable is the default.
  next.Acquire();
  EXPECT_TRUE(std::filesystem::exists(file));
  next.Release();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(pulse_->DefaultSink(), "headphones");
}

TEST_F(AudioDevicesTest, CheckWithoutACable) {
  Start({.cable = false, .microphone = true});
  const auto [rc, log] = CheckWithLog();
  EXPECT_EQ(rc, -1);
  EXPECT_NE(log.find("VAC Check result is (0, 0)"), std::string::npos) << log;
  EXPECT_TRUE(counting_->sets.empty());  // nothing touched
}

TEST_F(AudioDevicesTest, CheckWithoutASoundServer) {
  Start({.cable = true});
  pulse_->Stop();
  const auto [rc, log] = CheckWithLog();
  EXPECT_EQ(rc, -1);
  EXPECT_NE(log.find("VAC Check result is (0, 0)"), std::string::npos) << log;
  devices_->Acquire();  // nothing to do, nothing breaks
  devices_->Release();
  EXPECT_EQ(devices_->use_count(), 0);
}

TEST_F(AudioDevicesTest, FirstAcquireSwitchesOnceLastReleaseRestoresOnce) {
  Start({.cable = true, .microphone = true});
  ASSERT_EQ(pulse_->DefaultSink(), "speakers");
  ASSERT_EQ(pulse_->DefaultSource(), "mic");

  devices_->Acquire();
  EXPECT_EQ(pulse_->DefaultSink(), "vac");
  EXPECT_EQ(pulse_->DefaultSource(), "vac.monitor");
  const size_t switched = counting_->sets.size();
  EXPECT_EQ(switched, 2u);

  devices_->Acquire();  // an overlapping second session
  EXPECT_EQ(devices_->use_count(), 2);
  EXPECT_EQ(counting_->sets.size(), switched);
  devices_->Release();
  EXPECT_EQ(pulse_->DefaultSink(), "vac");  // the first still captures
  EXPECT_EQ(counting_->sets.size(), switched);

  devices_->Release();
  EXPECT_EQ(devices_->use_count(), 0);
  EXPECT_EQ(pulse_->DefaultSink(), "speakers");
  EXPECT_EQ(pulse_->DefaultSource(), "mic");
  ASSERT_EQ(counting_->sets.size(), 4u);
  EXPECT_EQ(counting_->sets[2], std::make_pair(AudioFlow::kCapture, std::string("mic")));
  EXPECT_EQ(counting_->sets[3], std::make_pair(AudioFlow::kRender, std::string("speakers")));

  devices_->Release();  // one release too many changes nothing
  EXPECT_EQ(devices_->use_count(), 0);
  EXPECT_EQ(counting_->sets.size(), 4u);
}

TEST_F(AudioDevicesTest, CableAlreadyDefaultIsNotSavedAndGivesWayAtRelease) {
  Start({.cable = true, .microphone = true});
  ASSERT_EQ(pulse_->Pactl("set-default-sink vac"), 0);
  devices_->Acquire();
  EXPECT_EQ(pulse_->DefaultSink(), "vac");
  EXPECT_EQ(pulse_->DefaultSource(), "vac.monitor");
  devices_->Release();
  // Nothing was saved for playback: the first device that is not a cable.
  EXPECT_EQ(pulse_->DefaultSink(), "speakers");
  EXPECT_EQ(pulse_->DefaultSource(), "mic");
}

TEST_F(AudioDevicesTest, MonitorAsRecordingDefaultComesBack) {
  // No microphone: the server's default source is the speakers' monitor.
  Start({.cable = true, .microphone = false});
  ASSERT_EQ(pulse_->Pactl("set-default-source speakers.monitor"), 0);
  devices_->Acquire();
  EXPECT_EQ(pulse_->DefaultSource(), "vac.monitor");
  devices_->Release();
  EXPECT_EQ(pulse_->DefaultSource(), "speakers.monitor");
}

TEST_F(AudioDevicesTest, ForcedReleaseEndsEveryUse) {
  Start({.cable = true, .microphone = true});
  devices_->Acquire();
  devices_->Acquire();
  devices_->ForceRelease();
  EXPECT_EQ(devices_->use_count(), 0);
  EXPECT_EQ(pulse_->DefaultSink(), "speakers");
  EXPECT_EQ(pulse_->DefaultSource(), "mic");
}

TEST_F(AudioDevicesTest, SavedDeviceRemovedMeanwhileLeavesTheRestWorking) {
  Start({.cable = true, .microphone = true});
  devices_->Acquire();
  std::string modules;
  pulse_->Pactl("list short modules", &modules);
  // Unload the microphone while the cable is the default.
  const size_t at = modules.find("source_name=mic");
  ASSERT_NE(at, std::string::npos);
  const size_t line = modules.rfind('\n', at);
  const size_t start = line == std::string::npos ? 0 : line + 1;
  ASSERT_EQ(
      pulse_->Pactl("unload-module " + modules.substr(start, modules.find('\t', start) - start)),
      0);
  devices_->Release();
  EXPECT_EQ(pulse_->DefaultSink(), "speakers");
  EXPECT_EQ(devices_->use_count(), 0);
}

TEST_F(AudioDevicesTest, InstallLoadsTheCableNowAndForTheNextStart) {
  Start({.cable = false});
  ASSERT_EQ(devices_->Check(), -1);
  EXPECT_EQ(devices_->InstallCable(UserDirs::FromEnvironment()), 1);
  EXPECT_EQ(devices_->Check(), 0);
  ASSERT_TRUE(std::filesystem::exists(pulse_->user_script()));
  // Nothing else was written in the home directory.
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(pulse_->home())) {
    if (e.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(AudioDevicesNoServerTest, InstallWithoutAServerWritesNothing) {
  ProgramState state;
  AudioDevices none(state, nullptr);
  EXPECT_EQ(none.Check(), -1);
  EXPECT_EQ(none.InstallCable({"/nonexistent", "", ""}), 0);
}

}  // namespace
}  // namespace kv
