// Remote input on Wayland: what reaches the portal for each injector call,
// the one "not available" notice, and the X injector standing in only where
// the desktop has no portal at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/portal_input.h"

namespace kv {
namespace {

// Turns each portal call into a line of text so that a whole sequence can be compared at once.
// Access starts at kReady, the case where events are expected to reach the portal.
class RecordingPortal : public PortalRemoteInput {
 public:
  RemoteInputAccess access = RemoteInputAccess::kReady;
  std::vector<std::string> events;

  RemoteInputAccess Access() override { return access; }
  bool PointerMotionAbsolute(double x, double y) override {
    // Coordinates are truncated to int for the text, so fractional positions would print as their
    // whole part.
    return Add("abs " + std::to_string(int(x)) + "," + std::to_string(int(y)));
  }
  bool PointerMotion(double dx, double dy) override {
    return Add("rel " + std::to_string(int(dx)) + "," + std::to_string(int(dy)));
  }
  bool PointerButton(int button, bool pressed) override {
    return Add("button " + std::to_string(button) + (pressed ? " down" : " up"));
  }
  bool KeyboardKeysym(uint32_t keysym, bool pressed) override {
    char hex[16];
    // Keysyms are printed in hex without a prefix. For example, 0xff0d prints as "ff0d".
    snprintf(hex, sizeof(hex), "%x", keysym);
    return Add(std::string("key ") + hex + (pressed ? " down" : " up"));
  }

 private:
  bool Add(std::string e) {
    events.push_back(std::move(e));
    return true;
  }
};

// Only MoveTo leaves a trace. The other calls report success without recording anything, so the
// size of x_events counts MoveTo calls only.
class RecordingX : public InputInjector {
 public:
  std::vector<std::string>* events;
  explicit RecordingX(std::vector<std::string>* e) : events(e) {}
  bool MoveTo(int x, int y) override {
    events->push_back("x abs " + std::to_string(x) + "," + std::to_string(y));
    return true;
  }
  bool MoveBy(int, int) override { return true; }
  bool Button(PointerButton, bool) override { return true; }
  bool TypeCharacter(char32_t) override { return true; }
};

TEST(PortalInput, CallsBecomePortalEvents) {
  auto portal = std::make_shared<RecordingPortal>();
  int notices = 0;
  // There is no X injector here, and each "not available" notice bumps the counter.
  auto inj = MakePortalInputInjector(portal, nullptr, [&] { ++notices; });
  EXPECT_TRUE(inj->MoveTo(640, 360));
  EXPECT_TRUE(inj->MoveBy(-5, 7));
  EXPECT_TRUE(inj->Button(PointerButton::kLeft, true));
  EXPECT_TRUE(inj->Button(PointerButton::kRight, false));
  EXPECT_TRUE(inj->TypeCharacter(U'a'));
  EXPECT_TRUE(inj->TypeCharacter(U'\r'));
  EXPECT_TRUE(inj->TypeCharacter(U'中'));
  EXPECT_FALSE(inj->TypeCharacter(0x01)) << "no key types a bare control character";
  EXPECT_FALSE(inj->TypeCharacter(0xd800)) << "a lone surrogate is no character";
  // 272 and 273 are the Linux input codes BTN_LEFT and BTN_RIGHT. A Latin-1 character keeps its
  // code as keysym (0x61 for 'a'), carriage return becomes Return 0xff0d, and other Unicode
  // becomes 0x01000000 plus the code point (0x4e2d gives 0x1004e2d). Each character is a press
  // followed by a release. The two rejected calls add nothing.
  const std::vector<std::string> want = {
      "abs 640,360", "rel -5,7",      "button 272 down", "button 273 up",    "key 61 down",
      "key 61 up",   "key ff0d down", "key ff0d up",     "key 1004e2d down", "key 1004e2d up",
  };
  EXPECT_EQ(portal->events, want);
  EXPECT_EQ(notices, 0);
}

TEST(PortalInput, WithoutRemoteDesktopItIsSaidOnceAndNothingIsSent) {
  const struct {
    RemoteInputAccess access;
    bool with_x;
    int notices;  // after several calls
    bool x_takes_input;
  } cases[] = {
      {RemoteInputAccess::kNoSession, false, 0, false},  // nobody mirrors yet
      {RemoteInputAccess::kUnavailable, false, 1, false},
      {RemoteInputAccess::kUnavailable, true, 1, false},  // XWayland would miss Wayland windows
      {RemoteInputAccess::kNoPortal, false, 1, false},
      {RemoteInputAccess::kNoPortal, true, 0, true},  // capture fell back to X too
  };
  // Each case uses a fresh portal, notice counter and X event list, so nothing carries over
  // between cases.
  for (const auto& c : cases) {
    auto portal = std::make_shared<RecordingPortal>();
    portal->access = c.access;
    std::vector<std::string> x_events;
    int notices = 0;
    auto inj = MakePortalInputInjector(
        portal, c.with_x ? std::make_unique<RecordingX>(&x_events) : nullptr, [&] { ++notices; });
    // Only MoveTo's result is compared. The Button and TypeCharacter calls are there to check that
    // the notice is given at most once and that nothing reaches the portal.
    const bool moved = inj->MoveTo(1, 2);
    inj->Button(PointerButton::kLeft, true);
    inj->TypeCharacter(U'x');
    EXPECT_EQ(moved, c.x_takes_input) << static_cast<int>(c.access) << " x=" << c.with_x;
    EXPECT_EQ(notices, c.notices) << static_cast<int>(c.access) << " x=" << c.with_x;
    EXPECT_TRUE(portal->events.empty());
    EXPECT_EQ(x_events.size(), c.x_takes_input ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kv
