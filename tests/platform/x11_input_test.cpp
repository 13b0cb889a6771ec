// XTest injection against a private Xvfb: the pointer read back from the
// server, and buttons and keys as a small X client receives them.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_input.h"
#include "support/x11_event_window.h"
#include "support/xvfb.h"

namespace kv {
namespace {

using test::EventWindow;

struct Pointer {
  int x = -1, y = -1;
  bool lock = false;  // the Lock modifier is on
};

Pointer QueryPointer(const std::string& display) {
  int n = 0;
  auto conn = x11::Connect(display, &n);
  if (!conn) return {};
  const xcb_screen_t* s = x11::ScreenOf(conn.get(), n);
  auto r = x11::Wait<xcb_query_pointer_reply_t>(conn.get(),
                                                xcb_query_pointer(conn.get(), s->root).sequence);
  if (!r) return {};
  return Pointer{r->root_x, r->root_y, (r->mask & XCB_MOD_MASK_LOCK) != 0};
}

// Keycodes whose map contains `keysym`.
int KeysInMap(const std::string& display, uint32_t keysym) {
  int n = 0;
  auto conn = x11::Connect(display, &n);
  if (!conn) return -1;
  xcb_connection_t* c = conn.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto r = x11::Wait<xcb_get_keyboard_mapping_reply_t>(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode,
                                  static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1))
             .sequence);
  if (!r) return -1;
  const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(r.get());
  const int len = xcb_get_keyboard_mapping_keysyms_length(r.get());
  int found = 0;
  for (int i = 0; i < len; i += r->keysyms_per_keycode) {
    for (int j = 0; j < r->keysyms_per_keycode; ++j) {
      if (k[i + j] == keysym) {
        ++found;
        break;
      }
    }
  }
  return found;
}

// A character to type and the key event a client should get for it.
struct TypedCase {
  char32_t c;
  uint32_t keysym;
  bool shift;
};

// Types every case and checks what the window received: the keysym, Shift,
// and never the Lock modifier.
void TypeAndExpect(InputInjector& in, EventWindow& w, const std::vector<TypedCase>& cases) {
  for (const auto& c : cases) EXPECT_TRUE(in.TypeCharacter(c.c)) << static_cast<int>(c.c);
  const auto ev = w.Take(cases.size());
  ASSERT_EQ(ev.size(), cases.size());
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].kind, EventWindow::Event::kKey);
    EXPECT_EQ(ev[i].keysym, cases[i].keysym);
    EXPECT_EQ(ev[i].shift, cases[i].shift);
    EXPECT_FALSE(ev[i].lock);
  }
}

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb is not available";
  }
  test::Xvfb xvfb_{1280, 720};
};

TEST_F(X11InputTest, PointerMovesAbsolutelyAndRelativelyAndStaysOnTheScreen) {
  auto in = MakeX11InputInjector(xvfb_.display());
  ASSERT_TRUE(in->MoveTo(100, 200));
  EXPECT_EQ(QueryPointer(xvfb_.display()).x, 100);
  EXPECT_EQ(QueryPointer(xvfb_.display()).y, 200);
  ASSERT_TRUE(in->MoveBy(-5, 3));
  Pointer p = QueryPointer(xvfb_.display());
  EXPECT_EQ(p.x, 95);
  EXPECT_EQ(p.y, 203);
  ASSERT_TRUE(in->MoveBy(40, -60));
  p = QueryPointer(xvfb_.display());
  EXPECT_EQ(p.x, 135);
  EXPECT_EQ(p.y, 143);
  // Far outside, and beyond what a request can carry: the pointer stays on
  // the screen.
  ASSERT_TRUE(in->MoveTo(-50, 1000000));
  p = QueryPointer(xvfb_.display());
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 719);
  ASSERT_TRUE(in->MoveBy(2000000000, -2000000000));
  p = QueryPointer(xvfb_.display());
  EXPECT_EQ(p.x, 1279);
  EXPECT_EQ(p.y, 0);
}

TEST_F(X11InputTest, ButtonsArriveAtAClientWhereThePointerIs) {
  EventWindow w(xvfb_.display());
  ASSERT_TRUE(w.ok());
  auto in = MakeX11InputInjector(xvfb_.display());
  ASSERT_TRUE(in->MoveTo(300, 400));
  ASSERT_TRUE(in->Button(PointerButton::kRight, true));
  ASSERT_TRUE(in->Button(PointerButton::kRight, false));
  ASSERT_TRUE(in->MoveTo(640, 360));
  ASSERT_TRUE(in->Button(PointerButton::kLeft, true));
  ASSERT_TRUE(in->MoveBy(10, 20));  // a drag
  ASSERT_TRUE(in->Button(PointerButton::kLeft, false));
  auto ev = w.Take(4);
  ASSERT_EQ(ev.size(), 4u);
  const struct {
    EventWindow::Event::Kind kind;
    int button, x, y;
  } want[] = {{EventWindow::Event::kPress, 3, 300, 400},
              {EventWindow::Event::kRelease, 3, 300, 400},
              {EventWindow::Event::kPress, 1, 640, 360},
              {EventWindow::Event::kRelease, 1, 650, 380}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].kind, want[i].kind);
    EXPECT_EQ(ev[i].button, want[i].button);
    EXPECT_EQ(ev[i].x, want[i].x);
    EXPECT_EQ(ev[i].y, want[i].y);
  }
}

TEST_F(X11InputTest, CharactersArriveAsTheirKeysymsWithKeysOrSpareKeycodes) {
  EventWindow w(xvfb_.display());
  ASSERT_TRUE(w.ok());
  {
    auto in = MakeX11InputInjector(xvfb_.display());
    TypeAndExpect(*in, w,
                  {
                      {U'a', 0x61, false},
                      {U'Q', 0x51, true},
                      {U'1', 0x31, false},
                      {U' ', 0x20, false},
                      {U'?', 0x3f, true},
                      {U'\r', 0xff0d, false},
                      {U'\b', 0xff08, false},
                      {U'\u00e9', 0xe9, false},           // é: no key in a US map
                      {U'\u20ac', 0x10020ac, false},      // €
                      {U'\u4e2d', 0x1004e2d, false},      // 中
                      {U'\U0001F600', 0x101f600, false},  // beyond the basic plane
                      {U'\u00e9', 0xe9, false},           // again: the same spare
                  });
    // Nothing that has no key is typed.
    for (char32_t bad : {U'\x01', U'\x85', char32_t{0xd800}, char32_t{0x110000}}) {
      EXPECT_FALSE(in->TypeCharacter(bad)) << static_cast<int>(bad);
    }
    EXPECT_TRUE(w.Quiet(200).empty());
  }
  // The borrowed keycodes were given back when the injector ended.
  for (uint32_t keysym : {0xe9u, 0x10020acu, 0x1004e2du, 0x101f600u}) {
    EXPECT_EQ(KeysInMap(xvfb_.display(), keysym), 0) << std::hex << keysym;
  }
  EXPECT_EQ(KeysInMap(xvfb_.display(), 0x61), 1);
}

TEST_F(X11InputTest, CapsLockIsOffWhileACharacterIsTypedAndOnAgainAfterwards) {
  EventWindow w(xvfb_.display());
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(xvfb_.Run("xdotool key Caps_Lock"), 0);
  ASSERT_TRUE(QueryPointer(xvfb_.display()).lock);
  auto in = MakeX11InputInjector(xvfb_.display());
  TypeAndExpect(
      *in, w,
      {
          {U'a', 0x61, false},
          {U'Q', 0x51, true},
          {U'7', 0x37, false},
          {U'\u00e9', 0xe9, false},  // on a spare keycode, where Shift would not undo Lock
      });
  EXPECT_TRUE(QueryPointer(xvfb_.display()).lock) << "Caps Lock is on again";
}

TEST_F(X11InputTest, SpareKeycodesAreRestoredAfterTheirHoldTimeAndReusedAfterwards) {
  EventWindow w(xvfb_.display());
  ASSERT_TRUE(w.ok());
  auto in = MakeX11InputInjector(xvfb_.display(), /*spare_hold_ms=*/100);
  // More distinct characters without a key than there are spare keycodes
  // (the map of Xvfb leaves about twenty empty).
  std::vector<uint32_t> want;
  for (char32_t c = 0x3041; c < 0x3041 + 40; ++c) {
    ASSERT_TRUE(in->TypeCharacter(c));
    want.push_back(0x01000000u | c);
    // Each character reaches the client before its key may be taken back.
    const auto ev = w.Take(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].keysym, want.back());
  }
  EXPECT_EQ(KeysInMap(xvfb_.display(), want.back()), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  in->Idle();
  for (uint32_t k : want) EXPECT_EQ(KeysInMap(xvfb_.display(), k), 0) << std::hex << k;
  // Typing still works after the restore.
  ASSERT_TRUE(in->TypeCharacter(U'\u00f1'));
  const auto ev = w.Take(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].keysym, 0xf1u);
}

TEST_F(X11InputTest, WithoutAServerEveryCallFailsQuickly) {
  auto in = MakeX11InputInjector(xvfb_.display());
  ASSERT_TRUE(in->MoveTo(10, 10));
  xvfb_.StopKeepingDisplay();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(in->MoveTo(20, 20));
  EXPECT_FALSE(in->MoveBy(1, 1));
  EXPECT_FALSE(in->Button(PointerButton::kLeft, true));
  EXPECT_FALSE(in->TypeCharacter(U'x'));
  in->Idle();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto nowhere = MakeX11InputInjector("/nonexistent/socket:0");
  EXPECT_FALSE(nowhere->MoveTo(1, 1));
  EXPECT_FALSE(nowhere->TypeCharacter(U'a'));
}

}  // namespace
}  // namespace kv
