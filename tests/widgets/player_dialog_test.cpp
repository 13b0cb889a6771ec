// The play controller window drawn by Qt on the offscreen platform over the
// real controller logic: placement, flags, tooltips, what a close or a key
// does, and the controls following the logic's display.
#include "widgets/player_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QToolButton>
#include <cstdlib>

#include "dlna/media_push_test_support.h"

namespace kv {
namespace {

// Creates one QApplication for the whole test binary on first call and never deletes it. argc and
// argv are static because QApplication keeps references to them for its lifetime. QT_QPA_PLATFORM
// is set before construction so the offscreen platform is chosen; later calls set it again with no
// effect.
QApplication& App() {
  static int argc = 1;
  static char name[] = "widgets_tests";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

class PlayerDialogTest : public ::testing::Test {
 protected:
  // App() runs first so the QApplication exists before any widget is built.
  PlayerDialogTest() {
    App();
    strings.Build(1033, 65001);
    PlayControllerOptions o;
    o.stop_pause = std::chrono::milliseconds(0);
    o.resume_file = (f.dir / "playlist.bin").string();
    // The controller builds the dialog lazily through this factory. The fixture owns it in dlg and
    // the controller keeps only the raw pointer. Because dlg is declared before logic, logic is
    // destroyed first and never outlives the window it points to.
    logic = std::make_unique<PlayController>(
        f.state, f.playback, f.controller, *f.push, playlist, resume,
        [this](PlayController& l) {
          dlg = std::make_unique<CPlayerDlg>(l, strings, 1.0);
          return dlg.get();
        },
        o);
    // The selected renderer name is set under the renderer list lock.
    std::lock_guard g(f.state.renderer_list_lock);
    f.controller.SetSelectedName("TV A");
  }
  // Creates a media file, pushes it under push_lock, sets the play and transport states, then lets
  // the controller show and refresh the window. OnShow is what creates dlg through the factory.
  void Play(const std::string& name) {
    f.MakeFile(name, 10);
    {
      std::lock_guard g(f.state.push_lock);
      f.push->SetMediaPath((f.dir / name).string(), name);
      ASSERT_TRUE(f.push->PushMedia(0));
    }
    f.state.play_state = 1;
    f.state.transport_state = 2;
    logic->OnShow();
    logic->TransportRefresh();
  }
  QString Tip(int id) { return dlg->control(id)->toolTip(); }

  testing::PushFixture f;
  StringTable strings;
  FolderPlaylist playlist;
  ResumeList resume;
  std::unique_ptr<CPlayerDlg> dlg;
  std::unique_ptr<PlayController> logic;
};

TEST_F(PlayerDialogTest, AToolWindowOnTopAtTheBottomRightOfTheWorkArea) {
  Play("a.mp4");
  ASSERT_TRUE(dlg);
  EXPECT_TRUE(dlg->isVisible());
  // At the scale of 1.0 passed to CPlayerDlg the window has this fixed size.
  EXPECT_EQ(dlg->size(), QSize(305, 140));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The bottom-right check must come after event processing; before it the frame size is not yet
  // known.
  QApplication::processEvents();  // placed again once the frame is known
  EXPECT_EQ(dlg->frameGeometry().bottomRight(), area.bottomRight());
  EXPECT_TRUE(dlg->windowFlags() & Qt::Tool);
  EXPECT_TRUE(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(dlg->windowTitle(), "Play Controller");
}

TEST_F(PlayerDialogTest, TooltipsFollowTheButtonsMeaning) {
  Play("a.mp4");
  // The play button's tooltip names the action a click would take: "Pause" while playing, "Play"
  // once paused.
  EXPECT_EQ(Tip(CPlayerDlg::kPlayButton), "Pause");
  EXPECT_EQ(Tip(CPlayerDlg::kStopButton), "Stop");
  EXPECT_EQ(Tip(CPlayerDlg::kPreviousButton), "Previous");
  EXPECT_EQ(Tip(CPlayerDlg::kNextButton), "Next");
  EXPECT_EQ(Tip(CPlayerDlg::kModeButton), "Single Play");
  auto* mode = static_cast<QToolButton*>(dlg->control(CPlayerDlg::kModeButton));
  // Each click on the mode button advances the mode: Single Play, then Single Cycle, then
  // Directory Cycle, and the controller's display mode follows.
  mode->click();
  EXPECT_EQ(Tip(CPlayerDlg::kModeButton), "Single Cycle");
  mode->click();
  EXPECT_EQ(Tip(CPlayerDlg::kModeButton), "Directory Cycle");
  EXPECT_EQ(logic->display().mode, PlayMode::kDirectoryCycle);
  static_cast<QToolButton*>(dlg->control(CPlayerDlg::kPlayButton))->click();
  EXPECT_EQ(Tip(CPlayerDlg::kPlayButton), "Play");
}

TEST_F(PlayerDialogTest, KeysDoNotCloseItAndClosingOnlyHidesIt) {
  Play("a.mp4");
  for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    // Each key goes to the focused-style slider and to the dialog itself; none of Escape, Return
    // or Enter may hide it.
    QApplication::sendEvent(dlg->control(CPlayerDlg::kSeekSlider), &press);
    QApplication::sendEvent(dlg.get(), &press);
    EXPECT_TRUE(dlg->isVisible()) << key;
  }
  CPlayerDlg* first = dlg.get();
  // Closing only hides the window, and the controller's visible flag follows.
  dlg->close();
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_FALSE(logic->visible());
  logic->OnShow();  // a later play leaves it hidden
  EXPECT_FALSE(dlg->isVisible());
  logic->OnToggle();  // the tray command shows it
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg.get(), first);  // the same window all along
}

TEST_F(PlayerDialogTest, ControlsFollowTheDisplay) {
  Play("a.mp4");
  // Position 61 s and duration 3725 s become slider value and maximum, with the labels formatted
  // as hours, minutes and seconds: 61 is 00:01:01 and 3725 = 3600 + 120 + 5 is 01:02:05.
  logic->DisplayPosition(61, 3725);
  auto* seek = static_cast<QSlider*>(dlg->control(CPlayerDlg::kSeekSlider));
  EXPECT_TRUE(seek->isEnabled());
  EXPECT_EQ(seek->maximum(), 3725);
  EXPECT_EQ(seek->value(), 61);
  EXPECT_EQ(static_cast<QLabel*>(dlg->control(CPlayerDlg::kPositionText))->text(), "00:01:01");
  EXPECT_EQ(static_cast<QLabel*>(dlg->control(CPlayerDlg::kDurationText))->text(), "01:02:05");
  EXPECT_EQ(static_cast<QLabel*>(dlg->control(CPlayerDlg::kTitleText))->text(), "a.mp4");
  {
    std::lock_guard g(f.state.push_lock);
    // After a mirroring push the seek, play, next and volume controls are disabled and the
    // duration shows dashes.
    ASSERT_TRUE(f.push->PushMirroring());
  }
  logic->OnPushStarted();
  f.state.play_state = 1;
  logic->OnShow();
  EXPECT_FALSE(seek->isEnabled());
  EXPECT_FALSE(dlg->control(CPlayerDlg::kPlayButton)->isEnabled());
  EXPECT_FALSE(dlg->control(CPlayerDlg::kNextButton)->isEnabled());
  EXPECT_FALSE(dlg->control(CPlayerDlg::kVolumeSlider)->isEnabled());
  EXPECT_EQ(static_cast<QLabel*>(dlg->control(CPlayerDlg::kDurationText))->text(), "--:--:--");
}

}  // namespace
}  // namespace kv
