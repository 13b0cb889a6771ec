// The persistent cable in the user's sound server configuration: which file,
// what is written, that nothing of the user's is changed, and that a
// PulseAudio started afterwards really has the cable.
#include "audio/cable_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/audio_devices.h"
#include "platform/linux/pulse_sound_server.h"
#include "core/program_state.h"
#include "support/pulse.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class CableConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's and creates the directory; a null result stops SetUp through the
    // ASSERT.
    char tmpl[] = "/tmp/kv_cable_config.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Only the home is set, so every path below is derived from it.
    dirs_ = {home_, "", ""};
  }
  void TearDown() override { fs::remove_all(home_); }
  std::string home_;
  UserDirs dirs_;
};

TEST(UserDirsTest, WhereEachServerLooks) {
  struct Case {
    UserDirs dirs;
    std::string config_home, pulse_script;
  } cases[] = {
      {{"/home/u", "", ""}, "/home/u/.config", "/home/u/.config/pulse/default.pa"},
      // PulseAudio finds its script by $HOME, PipeWire by $XDG_CONFIG_HOME.
      {{"/home/u", "/x/cfg", ""}, "/x/cfg", "/home/u/.config/pulse/default.pa"},
      {{"/home/u", "relative", ""}, "/home/u/.config", "/home/u/.config/pulse/default.pa"},
      {{"/home/u", "", "/p"}, "/home/u/.config", "/p/default.pa"},
      {{"", "", ""}, "", ""},
      {{"relative", "", ""}, "", ""},
  };
  // A config home is used only if it is absolute, and otherwise home/.config. The Pulse script
  // follows the third field when it is set. An empty or relative home gives empty paths.
  for (const auto& c : cases) {
    EXPECT_EQ(UserConfigHome(c.dirs), c.config_home);
    EXPECT_EQ(PulseUserScript(c.dirs), c.pulse_script);
  }
}

TEST_F(CableConfigTest, PulseAudioWithoutAUserScriptGetsOneThatIncludesTheSystemOne) {
  std::string path;
  // 1 means written, 2 means the line was already there, 0 means nothing done. A new script first
  // includes the system one, so the server's usual modules still load.
  EXPECT_EQ(PersistCable(SoundServerKind::kPulseAudio, dirs_, &path), 1);
  EXPECT_EQ(path, home_ + "/.config/pulse/default.pa");
  EXPECT_EQ(Slurp(path), ".include /etc/pulse/default.pa\n" + PulseCableLine());
  // A second install finds the line and leaves the file as it is.
  EXPECT_EQ(PersistCable(SoundServerKind::kPulseAudio, dirs_, &path), 2);
  EXPECT_EQ(Slurp(path), ".include /etc/pulse/default.pa\n" + PulseCableLine());
}

TEST_F(CableConfigTest, PulseAudioUserScriptGetsOneLineAppendedAndNothingElse) {
  fs::create_directories(home_ + "/.config/pulse");
  const std::string path = home_ + "/.config/pulse/default.pa";
  // One text ends with a newline and one does not; a newline is added before the cable line only
  // in the second case.
  for (const std::string& mine : {std::string("load-module module-x\n# the user's own\n"),
                                  std::string("load-module module-y")}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << mine;
    std::string written;
    EXPECT_EQ(PersistCable(SoundServerKind::kPulseAudio, dirs_, &written), 1);
    const std::string after = Slurp(path);
    // The user's text must survive byte for byte as a prefix.
    ASSERT_EQ(after.compare(0, mine.size(), mine), 0) << "the user's text changed";
    const std::string added = after.substr(mine.size());
    EXPECT_EQ(added, (mine.back() == '\n' ? "" : "\n") + PulseCableLine());
  }
}

TEST_F(CableConfigTest, LegacyPulseDirectoryWinsWhenItHoldsTheScript) {
  fs::create_directories(home_ + "/.pulse");
  std::ofstream(home_ + "/.pulse/default.pa") << "load-module module-x\n";
  std::string path;
  // An existing script in the legacy directory is chosen, and ~/.config is never created.
  EXPECT_EQ(PersistCable(SoundServerKind::kPulseAudio, dirs_, &path), 1);
  EXPECT_EQ(path, home_ + "/.pulse/default.pa");
  EXPECT_EQ(Slurp(path), "load-module module-x\n" + PulseCableLine());
  EXPECT_FALSE(fs::exists(home_ + "/.config"));
}

TEST_F(CableConfigTest, PipeWireGetsADropInOfItsOwn) {
  std::string path;
  // PipeWire gets its own drop-in file holding exactly PipeWireCableConf; a second call finds it
  // and returns 2.
  EXPECT_EQ(PersistCable(SoundServerKind::kPipeWire, dirs_, &path), 1);
  EXPECT_EQ(path, home_ + "/.config/pipewire/pipewire.conf.d/korvel-virtual-audio-cable.conf");
  const std::string text = Slurp(path);
  EXPECT_EQ(text, PipeWireCableConf());
  EXPECT_NE(text.find("node.description = \"Virtual Audio Cable\""), std::string::npos);
  EXPECT_NE(text.find("factory.name = support.null-audio-sink"), std::string::npos);
  EXPECT_EQ(PersistCable(SoundServerKind::kPipeWire, dirs_, &path), 2);
}

TEST_F(CableConfigTest, NothingForUnknownServersOrWithoutAHome) {
  std::string path;
  EXPECT_EQ(PersistCable(SoundServerKind::kUnreachable, dirs_, &path), 0);
  EXPECT_EQ(PersistCable(SoundServerKind::kOther, dirs_, &path), 0);
  EXPECT_EQ(PersistCable(SoundServerKind::kPulseAudio, UserDirs{}, &path), 0);
  // None of the three failed calls created anything under the home.
  EXPECT_TRUE(fs::is_empty(home_));
  // A file in the way of the directory: a failure, not a crash.
  std::ofstream(home_ + "/.config") << "x";
  EXPECT_EQ(PersistCable(SoundServerKind::kPulseAudio, dirs_, &path), 0);
}

TEST(CableConfigServerTest, ThePersistentCableIsThereAfterTheServerStartsAgain) {
  // First run: a server without a cable; install it.
  std::string config;
  {
    // This first server lacks the cable; the block's end shuts it down once the written script has
    // been saved.
    test::PrivatePulse pulse({.cable = false});
    ASSERT_TRUE(pulse.ok());
    ProgramState state;
    auto server = MakePulseSoundServer();
    AudioDevices devices(state, server.get());
    ASSERT_EQ(devices.InstallCable(UserDirs::FromEnvironment()), 1);
    config = Slurp(pulse.user_script());
  }
  // Next start: a server that reads the user's configuration (which includes
  // the system's) comes up with the cable.
  test::PrivatePulse pulse({.user_config = true});
  fs::create_directories(fs::path(pulse.user_script()).parent_path());
  // The script is put in the new server's path and the server is restarted so that it reads it at
  // startup.
  std::ofstream(pulse.user_script()) << config;
  pulse.Stop();
  ASSERT_TRUE(pulse.Start());
  std::string sinks;
  pulse.Pactl("list sinks", &sinks);
  EXPECT_NE(sinks.find("Name: virtual_audio_cable"), std::string::npos) << sinks;
  EXPECT_NE(sinks.find("Description: Virtual Audio Cable"), std::string::npos);
}

}  // namespace
}  // namespace kv
