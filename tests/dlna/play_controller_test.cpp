/*
 * Tests PlayController on a PushFixture, with a FakeWindow that counts show, hide and refresh
 * calls, plus a FolderPlaylist and a ResumeList. Each test pushes a file through the fixture's
 * MediaPush. It then sets play_state and transport_state by hand, standing in for renderer
 * reports: 1 while a push runs, 2 while playing and 0 after an end or a stop. Then it calls the
 * controller's handlers. Results are read from the library's call log, the pushed file name, the
 * PlayerDisplay and the resume positions.
 */
#include "dlna/play_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dlna/media_push_test_support.h"

namespace kv {
namespace {

// Counts calls so tests can check how often the controller showed, hid or refreshed the one
// window.
class FakeWindow : public PlayerWindow {
 public:
  void ShowWindow() override { ++shows; }
  void HideWindow() override { ++hides; }
  void Refresh() override { ++refreshes; }
  void FocusSeekSlider() override {}
  int shows = 0, hides = 0, refreshes = 0;
};

class PlayControllerTest : public ::testing::Test {
 protected:
  // The window factory counts windows made and always hands back the same FakeWindow, so a second
  // creation would show up in windows_made. The resume file sits in the fixture's folder, which is
  // removed with it. The selection is set under renderer_list_lock, the lock PushFixture::Selected
  // reads under.
  PlayControllerTest() {
    PlayControllerOptions o;
    o.stop_pause = std::chrono::milliseconds(0);
    o.resume_file = (f.dir / "playlist.bin").string();
    logic = std::make_unique<PlayController>(
        f.state, f.playback, f.controller, *f.push, playlist, resume,
        [this](PlayController&) {
          ++windows_made;
          return &window;
        },
        o);
    std::lock_guard g(f.state.renderer_list_lock);
    f.controller.SetSelectedName("TV A");
  }

  // Pushes `name` from the fixture's folder and plays it: the push, the
  // first play (folder rebuilt) and the show message.
  void PushAndPlay(const std::string& name) {
    {
      // The push is made under push_lock. Mirror does the same.
      std::lock_guard g(f.state.push_lock);
      f.push->SetMediaPath((f.dir / name).string(), name);
      ASSERT_TRUE(f.push->PushMedia(0));
    }
    // Same order as a real start: push started, playlist rebuilt from the pushed path, renderer
    // marked playing, then the show message. The final TransportRefresh sees state 2.
    logic->OnPushStarted();
    playlist.Rebuild(f.push->media_path());
    f.state.play_state = 1;
    f.state.transport_state = 2;
    logic->OnShow();
    logic->TransportRefresh();
  }
  void Mirror() {
    std::lock_guard g(f.state.push_lock);
    ASSERT_TRUE(f.push->PushMirroring());
    f.state.play_state = 1;
    f.state.transport_state = 2;
  }
  // rfind(prefix, 0) == 0 is a starts-with test, so Calls("Play") also counts any call whose name
  // begins with "Play".
  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& c : f.library.calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  std::string Pushed() { return f.push->media_file_name(); }
  // Transport state 0 followed by a refresh is how a renderer's end of the current item is
  // reproduced.
  void EndOfItem() {
    f.state.transport_state = 0;
    logic->TransportRefresh();
  }

  testing::PushFixture f;
  FolderPlaylist playlist;
  ResumeList resume;
  FakeWindow window;
  int windows_made = 0;
  std::unique_ptr<PlayController> logic;
};

TEST_F(PlayControllerTest, ShowCreatesOneWindowAndAHiddenOneStaysHidden) {
  f.MakeFile("a.mp4", 10);
  PushAndPlay("a.mp4");
  EXPECT_EQ(windows_made, 1);
  EXPECT_EQ(window.shows, 1);
  EXPECT_TRUE(logic->visible());
  // GetVolume is asked only on the first show; a later show does not ask again.
  EXPECT_EQ(Calls("GetVolume").size(), 1u);
  const PlayerDisplay& d = logic->display();
  EXPECT_TRUE(d.seek.enabled && d.volume.enabled && d.play_enabled && d.next_enabled);
  EXPECT_EQ(d.play_image, PlayImage::kPause);  // PLAYING seen by the transport refresh

  logic->OnToggle();  // the tray hides it
  EXPECT_EQ(window.hides, 1);
  logic->OnShow();  // the next play leaves it hidden
  EXPECT_EQ(window.shows, 1);
  EXPECT_EQ(Calls("GetVolume").size(), 1u);
  logic->OnToggle();
  EXPECT_EQ(window.shows, 2);
  logic->OnClosedByUser();
  EXPECT_FALSE(logic->visible());
  EXPECT_EQ(windows_made, 1);
}

TEST_F(PlayControllerTest, MirroringDisablesSeekingAndSteppingAndHasNoDuration) {
  Mirror();
  logic->OnShow();
  const PlayerDisplay& d = logic->display();
  EXPECT_FALSE(d.seek.enabled || d.volume.enabled || d.play_enabled || d.next_enabled ||
               d.previous_enabled);
  EXPECT_EQ(d.duration_text, "--:--:--");
  EXPECT_EQ(d.title, "");
  // 75 s is formatted as 00:01:15, while the duration text stays dashed with no duration.
  logic->DisplayPosition(75, 0);
  EXPECT_EQ(d.position_text, "00:01:15");
  EXPECT_EQ(d.duration_text, "--:--:--");
  EXPECT_FALSE(d.seek.enabled || d.volume.enabled);
  // Stopping the mirroring stream does not touch the resume entry of a file.
  resume.SaveStep((f.dir / "playlist.bin").string(), "/m/film.mp4", 600, 6000);
  logic->OnStop();
  EXPECT_EQ(resume.Lookup("/m/film.mp4"), 600);
}

TEST_F(PlayControllerTest, PositionDisplay) {
  f.MakeFile("a.mp4", 10);
  PushAndPlay("a.mp4");
  const PlayerDisplay& d = logic->display();
  struct Case {
    uint64_t position, duration;
    int pending;
    const char* pos_text;
    SliderState seek;
  } cases[] = {
      {61, 3725, 0, "00:01:01", {true, 0, 3725, 61}},
      {4000, 3725, 0, "01:02:05", {true, 0, 3725, 3725}},  // past the end: the end
      {5, 0, 0, "00:00:05", {false, 0, 10, 0}},            // no duration known
      {90, 3725, 1, "00:01:30", {true, 0, 3725, 0}},       // a seek pending: thumb stays
  };
  for (const Case& c : cases) {
    // With a seek pending, the slider value stays 0 while the text still follows the position.
    f.playback.pending_seeks = c.pending;
    logic->DisplayPosition(c.position, c.duration);
    EXPECT_EQ(d.position_text, c.pos_text) << c.position;
    EXPECT_EQ(d.seek, c.seek) << c.position;
    EXPECT_EQ(d.title, "a.mp4");
  }
}

TEST_F(PlayControllerTest, SeekClickFollowsTheChannel) {
  f.MakeFile("a.mp4", 10);
  PushAndPlay("a.mp4");
  // Gives the slider a 120 s duration. The expected seeks fit (x − 10) / 200 of it, clamped: 110
  // gives 100/200 × 120 = 60 s, 5 and 10 give 0, 400 gives 120.
  logic->DisplayPosition(10, 120);
  struct Case {
    int x;
    const char* seek;
  } cases[] = {
      {110, "Seek 00:01:00"}, {5, "Seek 00:00:00"}, {400, "Seek 00:02:00"}, {10, "Seek 00:00:00"}};
  for (const Case& c : cases) {
    f.library.calls.clear();
    logic->OnSeekClick(c.x, 10, 200);
    EXPECT_EQ(Calls("Seek"), std::vector<std::string>{c.seek}) << c.x;
  }
  // Each of the four clicks added one pending seek; the click with a zero third argument adds none
  // and sends no Seek.
  EXPECT_EQ(f.playback.pending_seeks.load(), 4);
  EXPECT_EQ(logic->display().seek.value, 0);
  logic->OnSeekClick(50, 10, 0);  // no channel
  EXPECT_EQ(f.playback.pending_seeks.load(), 4);
}

TEST_F(PlayControllerTest, PauseAndPlayAndTheButtonsIgnoredDuringAPush) {
  f.MakeFile("a.mp4", 10);
  f.MakeFile("b.mp4", 10);
  PushAndPlay("a.mp4");
  logic->OnPlayPause();
  EXPECT_EQ(Calls("Pause").size(), 1u);
  EXPECT_EQ(logic->display().play_image, PlayImage::kPlay);
  logic->OnPlayPause();
  EXPECT_EQ(Calls("Play").size(), 1u);
  EXPECT_EQ(logic->display().play_image, PlayImage::kPause);

  // While transport_state is 1, play/pause, next and previous send nothing and the pushed file
  // stays the same.
  f.state.transport_state = 1;  // a push in progress
  f.library.calls.clear();
  logic->OnPlayPause();
  logic->OnNext();
  logic->OnPrevious();
  EXPECT_TRUE(f.library.calls.empty());
  EXPECT_EQ(Pushed(), "a.mp4");
}

TEST_F(PlayControllerTest, NextAndPreviousWrapThroughTheFolderAndSaveThePosition) {
  for (const char* n : {"ep1.mp4", "ep2.mp4", "ep10.mp4"}) f.MakeFile(n, 10);
  PushAndPlay("ep10.mp4");
  // The position and duration are set so that OnNext can store 300 as the resume point of the file
  // being left.
  f.playback.position_s = 300;
  f.playback.duration_s = 1200;
  logic->OnNext();
  // The folder order is ep1, ep2, ep10, as the wrap results show: next from ep10 gives ep1, and
  // previous from ep1 gives ep10.
  EXPECT_EQ(Pushed(), "ep1.mp4");  // the last wraps to the first
  EXPECT_EQ(resume.Lookup((f.dir / "ep10.mp4").string()), 300);
  // A push leaves transport_state at 1, where the buttons are ignored, so it is set back to
  // playing before the next press.
  f.state.transport_state = 2;
  logic->OnPrevious();
  EXPECT_EQ(Pushed(), "ep10.mp4");
  f.state.transport_state = 2;
  logic->OnPrevious();
  EXPECT_EQ(Pushed(), "ep2.mp4");
}

TEST_F(PlayControllerTest, PlayModesAtTheEndOfAnItem) {
  for (const char* n : {"a.mp4", "b.mp4"}) f.MakeFile(n, 10);
  struct Case {
    int mode_presses;
    bool user_stop;
    const char* next;  // null: nothing pushed
  } cases[] = {
      {0, false, nullptr},  // Single Play
      {1, false, "a.mp4"},  // Single Cycle: the same again
      {2, false, "b.mp4"},  // Directory Cycle: the next file
      {2, true, nullptr},   // after Stop nothing advances
  };
  for (const Case& c : cases) {
    while (logic->display().mode != PlayMode::kSingle) logic->OnCycleMode();
    PushAndPlay("a.mp4");
    for (int i = 0; i < c.mode_presses; ++i) logic->OnCycleMode();
    const size_t pushes = Calls("SetCustomURI").size();
    if (c.user_stop) {
      logic->OnStop();
      EXPECT_TRUE(logic->user_stop());
      // A renderer that reports STOPPED while it still counts as playing.
      f.state.play_state = 1;
      f.state.transport_state = 1;
      logic->TransportRefresh();
    }
    EndOfItem();
    // Exactly one extra SetCustomURI when the mode advances, none otherwise.
    EXPECT_EQ(Calls("SetCustomURI").size(), pushes + (c.next ? 1 : 0)) << c.mode_presses;
    if (c.next) {
      EXPECT_EQ(Pushed(), c.next);
    }
    // A new push leaves the state at 1; with no push it stays at the 0 that EndOfItem set.
    EXPECT_EQ(f.state.transport_state.load(), c.next ? 1 : 0);
  }
  // The modes cycle 0, 1, 2, 0 with their tooltips.
  EXPECT_STREQ(TooltipKey(PlayMode::kSingle), "IDS_SINGLETIP");
  EXPECT_STREQ(TooltipKey(PlayMode::kSingleCycle), "IDS_SINGLECYCLETIP");
  EXPECT_STREQ(TooltipKey(PlayMode::kDirectoryCycle), "IDS_CYCLEPLAYTIP");
}

TEST_F(PlayControllerTest, StopResetsTheDisplayAndStoresThePosition) {
  f.MakeFile("a.mp4", 10);
  PushAndPlay("a.mp4");
  f.playback.position_s = 65;
  f.playback.duration_s = 120;
  logic->DisplayPosition(65, 120);
  logic->OnStop();
  EXPECT_EQ(Calls("Stop").size(), 1u);
  const PlayerDisplay& d = logic->display();
  EXPECT_EQ(d.position_text, "00:00:00");
  EXPECT_EQ(d.duration_text, "00:00:00");
  // The slider is reset to disabled with a range of 0 to 100 and a value of 0.
  EXPECT_EQ(d.seek, (SliderState{false, 0, 100, 0}));
  EXPECT_FALSE(d.volume.enabled);
  EXPECT_EQ(d.play_image, PlayImage::kPlay);
  EXPECT_EQ(f.state.play_state.load(), 0);
  EXPECT_EQ(f.state.transport_state.load(), 0);
  // OnStop stores the 65 s position as the resume point of a.mp4.
  EXPECT_EQ(resume.Lookup((f.dir / "a.mp4").string()), 65);
  // Play after Stop pushes the same file again.
  logic->OnPlayPause();
  // One push from PushAndPlay and one from this play.
  EXPECT_EQ(Calls("SetCustomURI").size(), 2u);
  EXPECT_EQ(f.state.transport_state.load(), 1);
}

TEST_F(PlayControllerTest, PicturesRotateAndTheDirectoryCycleShowsThemInTurn) {
  f.MakeFile("a.jpg", 10);
  f.MakeFile("b.jpg", 10);
  PushAndPlay("a.jpg");
  // For a picture the play button becomes the rotate button; pressing it pushes the same picture
  // again, turned by 90.
  EXPECT_EQ(logic->display().play_image, PlayImage::kRotate);
  logic->OnPlayPause();
  EXPECT_EQ(Pushed(), "a.jpg");
  EXPECT_EQ(f.playback.rotation_angle.load(), 90);

  logic->OnAdvancePhotoShow();  // Single Play: the picture stays
  EXPECT_EQ(Pushed(), "a.jpg");
  // Two presses go from Single Play to Directory Cycle, where the photo show advances, wraps and
  // resets the angle to 0.
  logic->OnCycleMode();
  logic->OnCycleMode();
  logic->OnAdvancePhotoShow();
  EXPECT_EQ(Pushed(), "b.jpg");
  EXPECT_EQ(f.playback.rotation_angle.load(), 0);
  logic->OnAdvancePhotoShow();
  EXPECT_EQ(Pushed(), "a.jpg");
}

TEST_F(PlayControllerTest, VolumeSliderSendsTheNegatedPosition) {
  f.MakeFile("a.mp4", 10);
  PushAndPlay("a.mp4");
  // The slider holds the negated volume: −35 sends 35 and −130 is capped at 100. In the other
  // direction, a volume of 60 puts the slider at −60.
  logic->OnVolumeSet(-35);
  logic->OnVolumeSet(-130);
  EXPECT_EQ(Calls("SetVolume"), (std::vector<std::string>{"SetVolume 35", "SetVolume 100"}));
  f.playback.volume = 60;
  logic->OnVolume();
  EXPECT_EQ(logic->display().volume.value, -60);
  logic->OnStop();  // the volume slider is off while nothing plays
  logic->OnVolumeSet(-10);
  // Only the two sets from before the stop were sent.
  EXPECT_EQ(Calls("SetVolume").size(), 2u);
}

}  // namespace
}  // namespace kv
