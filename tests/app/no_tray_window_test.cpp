/*
 * Tests the window used when there is no tray icon, and the Wayland session check. The fixture
 * gives the window hooks that build its menu fresh from the tray menu code, record every command
 * id, return a fixed stream URL and answer the quit question from a field. The tests change that
 * state, make the window refresh, and then find its buttons by their text. One offscreen
 * QApplication, created before the first widget, serves every test.
 */
#include "app/no_tray_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <cstdlib>

#include "app/desktop_session.h"
#include "core/main_window_sink.h"

namespace kv {
namespace {

class NoTrayWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The platform plugin is picked when QApplication is constructed, so the variable must be set
    // first.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, so they are static to outlive it.
    static int argc = 1;
    static char arg0[] = "app_tests";
    static char* argv[] = {arg0, nullptr};
    // Only the first suite creates the application; it is never deleted, so it lasts until the
    // process ends.
    if (!QApplication::instance()) new QApplication(argc, argv);
  }
  void SetUp() override { strings_.Build(1033, 65001); }

  NoTrayWindow::Hooks Hooks() {
    NoTrayWindow::Hooks h;
    // Rebuilt on every call from the current renderers_, so a test can change renderers_ and then
    // call Refresh to get new buttons.
    h.menu = [this] {
      TrayMenuInputs in;
      in.renderer_names = renderers_;
      in.autostart = false;
      return BuildTrayMenu(in, strings_, conv_).entries;
    };
    h.command = [this](int id) { commands_.push_back(id); };
    h.stream_url = [] { return std::string("http://10.0.0.2:55550/x.flv"); };
    // Counts the prompts and answers with answer_ as it is at that moment.
    h.confirm_quit = [this] {
      ++asked_;
      return answer_;
    };
    return h;
  }
  // Returns the first child push button whose text matches exactly, or nullptr.
  QPushButton* Button(QWidget& w, const QString& text) {
    for (QPushButton* b : w.findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }

  StringTable strings_;
  TextConv conv_{65001};
  // Left empty, the menu shows the greyed "Searching receivers" entries.
  std::optional<std::vector<std::string>> renderers_;
  std::vector<int> commands_;
  int asked_ = 0;
  bool answer_ = false;
};

TEST_F(NoTrayWindowTest, ClosingAsksAndQuitsOnlyWhenConfirmed) {
  NoTrayWindow w(strings_, Hooks());
  w.show();
  // With answer_ still false the close is refused: the window stays shown and no command is sent.
  w.close();
  EXPECT_EQ(asked_, 1);
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(commands_.empty());
  answer_ = true;
  w.close();
  EXPECT_EQ(commands_, std::vector<int>{static_cast<int>(Command::kExit)});
}

TEST_F(NoTrayWindowTest, ButtonsFollowTheMenuAndSubMenusListTheRenderers) {
  NoTrayWindow w(strings_, Hooks());
  QPushButton* searching = Button(w, "Searching receivers");
  ASSERT_NE(searching, nullptr);
  EXPECT_FALSE(searching->isEnabled());

  renderers_ = std::vector<std::string>{"Living Room TV"};
  w.Refresh();
  // Runs pending deferred deletions so that no button queued for deletion can still be found by
  // its text.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QPushButton* mirror = Button(w, "Mirror screen to");
  ASSERT_NE(mirror, nullptr);
  ASSERT_NE(mirror->menu(), nullptr);
  // The test emits the signal by hand because the submenu is expected to fill its actions when it
  // is about to show.
  emit mirror->menu()->aboutToShow();
  ASSERT_EQ(mirror->menu()->actions().size(), 1);
  QAction* tv = mirror->menu()->actions()[0];
  EXPECT_EQ(tv->text(), "Living Room TV");
  tv->trigger();
  // The first renderer maps to the mirror base id plus index 0.
  EXPECT_EQ(commands_, std::vector<int>{static_cast<int>(Command::kMirrorToBase)});

  QPushButton* login = Button(w, "Start at Login");
  ASSERT_NE(login, nullptr);
  login->click();
  EXPECT_EQ(commands_.back(), static_cast<int>(Command::kToggleAutostart));
}

TEST(DesktopSession, WaylandSessions) {
  struct Case {
    const char* type;
    const char* display;
    bool wayland;
  } cases[] = {{"wayland", nullptr, true}, {nullptr, "wayland-0", true}, {"x11", "", false},
               {"x11", nullptr, false},    {nullptr, nullptr, false},    {"tty", "w", true}};
  for (const Case& c : cases) {
    auto env = [&](const char* name) -> const char* {
      // XDG_SESSION_TYPE gets c.type; every other name gets c.display. The last case shows that a
      // display value alone is enough, and the "x11"/"" case shows that an empty one is not.
      return std::string_view(name) == "XDG_SESSION_TYPE" ? c.type : c.display;
    };
    EXPECT_EQ(IsWaylandSession(env), c.wayland) << (c.type ? c.type : "-");
  }
}

}  // namespace
}  // namespace kv
