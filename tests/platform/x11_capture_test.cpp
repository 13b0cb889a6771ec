// The X11 grabber and screen info against a private Xvfb, and the cursor blend.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/linux/x11_cursor.h"
#include "platform/linux/x11_screen_grabber.h"
#include "platform/linux/x11_screen_info.h"
#include "support/xvfb.h"

namespace kv {
namespace {

struct Bgr {
  int b, g, r;
};

Bgr PixelAt(const ScreenPicture& p, int x, int y) {
  const uint8_t* d = p.pixels + static_cast<long>(y) * p.stride + x * 4;
  return Bgr{d[0], d[1], d[2]};
}

bool IsColour(Bgr px, int b, int g, int r) {
  return px.b == b && px.g == g && px.r == r;
}

// Counts pixels in a square around (x, y) that are not the given colour.
int OtherPixels(const ScreenPicture& p, int x, int y, int half, Bgr colour) {
  int n = 0;
  for (int yy = std::max(0, y - half); yy < std::min(p.height, y + half); ++yy) {
    for (int xx = std::max(0, x - half); xx < std::min(p.width, x + half); ++xx) {
      if (!IsColour(PixelAt(p, xx, yy), colour.b, colour.g, colour.r)) ++n;
    }
  }
  return n;
}

TEST(BlendCursorTest, BlendsPremultipliedAndClipsAtEveryEdge) {
  // A 4x4 cursor: opaque white, except one half-transparent premultiplied
  // red pixel at (1, 1) and a fully transparent one at (2, 2).
  std::vector<uint32_t> cursor(16, 0xffffffffu);
  cursor[1 * 4 + 1] = 0x80800000u;  // alpha 128, red 128 (premultiplied)
  cursor[2 * 4 + 2] = 0x00000000u;
  struct Case {
    int left, top;
    int expect_white;  // opaque white pixels that land inside the 8x6 picture
  };
  const Case cases[] = {
      {2, 1, 14},                  // fully inside
      {-2, 1, 7},                  // off the left edge: columns 2,3 visible (one transparent)
      {6, 1, 7},                   // off the right edge: columns 0,1 visible (one half red)
      {2, -3, 4},                  // off the top: only row 3 visible
      {2, 4, 7},                   // off the bottom: rows 0,1 visible (one half red)
      {-10, -10, 0}, {20, 20, 0},  // entirely outside
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pic(8 * 6 * 4, 0);  // black
    x11::BlendCursor(pic.data(), 8, 6, 8 * 4, cursor.data(), 4, 4, c.left, c.top);
    int white = 0;
    for (size_t i = 0; i < pic.size(); i += 4) {
      if (pic[i] == 255 && pic[i + 1] == 255 && pic[i + 2] == 255) ++white;
      EXPECT_EQ(pic[i + 3], 0) << "the fourth byte stays untouched";
    }
    EXPECT_EQ(white, c.expect_white) << c.left << "," << c.top;
  }
  // Half-transparent red over mid grey: 128 + 100 * 127 / 255 for red.
  std::vector<uint8_t> grey(4 * 4 * 4, 100);
  x11::BlendCursor(grey.data(), 4, 4, 16, cursor.data(), 4, 4, 0, 0);
  const uint8_t* px = grey.data() + (1 * 4 + 1) * 4;
  EXPECT_EQ(px[2], 128 + (100 * 127 + 127) / 255);
  EXPECT_EQ(px[0], (100 * 127 + 127) / 255);
  const uint8_t* clear = grey.data() + (2 * 4 + 2) * 4;
  EXPECT_EQ(clear[0], 100);
  EXPECT_EQ(clear[2], 100);
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start"; }
  test::Xvfb xvfb_{1280, 720};
};

TEST_F(X11CaptureTest, GrabShowsPaintedColourAndCursorWhereItWasPut) {
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#2050e0'"), 0);
  ASSERT_EQ(xvfb_.Run("xdotool mousemove 200 150"), 0);
  auto grabber = MakeX11ScreenGrabber(xvfb_.display());
  ScreenPicture pic;
  ASSERT_TRUE(grabber->Grab(&pic));
  ASSERT_EQ(pic.width, 1280);
  ASSERT_EQ(pic.height, 720);
  ASSERT_GE(pic.stride, 1280 * 4);
  const Bgr blue{0xe0, 0x50, 0x20};
  EXPECT_TRUE(IsColour(PixelAt(pic, 900, 500), 0xe0, 0x50, 0x20));
  EXPECT_TRUE(IsColour(PixelAt(pic, 0, 0), 0xe0, 0x50, 0x20));
  EXPECT_GT(OtherPixels(pic, 200, 150, 12, blue), 10) << "cursor drawn at the pointer";
  EXPECT_EQ(OtherPixels(pic, 700, 400, 12, blue), 0);

  ASSERT_EQ(xvfb_.Run("xdotool mousemove 700 400"), 0);
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_EQ(OtherPixels(pic, 200, 150, 12, blue), 0) << "old cursor place is clean again";
  EXPECT_GT(OtherPixels(pic, 700, 400, 12, blue), 10);

  // In a corner the cursor is clipped, not a crash.
  ASSERT_EQ(xvfb_.Run("xdotool mousemove 1279 719"), 0);
  ASSERT_TRUE(grabber->Grab(&pic));
  ASSERT_EQ(xvfb_.Run("xdotool mousemove 0 0"), 0);
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_GT(OtherPixels(pic, 0, 0, 12, blue), 3);

  // A new colour shows in the next grab.
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#10c030'"), 0);
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_TRUE(IsColour(PixelAt(pic, 900, 500), 0x30, 0xc0, 0x10));
}

// Rows a grab reported as changed: every row when it could not tell.
int ChangedRows(const ScreenPicture& p) {
  if (p.changed_count < 0) return p.height;
  int n = 0;
  for (int i = 0; i < p.changed_count; ++i) n += p.changed[i].height;
  return n;
}

// Every changed rectangle lies within one of the row ranges.
bool ChangesWithin(const ScreenPicture& p, std::initializer_list<std::pair<int, int>> rows) {
  if (p.changed_count < 0) return false;
  for (int i = 0; i < p.changed_count; ++i) {
    const Rect& r = p.changed[i];
    bool inside = false;
    for (auto [first, end] : rows) inside = inside || (r.y >= first && r.y + r.height <= end);
    if (!inside) return false;
  }
  return true;
}

// The colour bytes of two pictures of the same size are equal.
void ExpectSamePixels(const ScreenPicture& a, const ScreenPicture& b) {
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  int differing = 0, first_x = -1, first_y = -1;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const Bgr p = PixelAt(a, x, y), q = PixelAt(b, x, y);
      if (p.b != q.b || p.g != q.g || p.r != q.r) {
        if (differing++ == 0) first_x = x, first_y = y;
      }
    }
  }
  EXPECT_EQ(differing, 0) << "first at " << first_x << "," << first_y;
}

// Grabs fetch only what changed; the picture stays what a full grab gives.
TEST_F(X11CaptureTest, GrabsOnlyWhatChangedAndMatchesAFullGrab) {
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#2050e0'"), 0);
  ASSERT_EQ(xvfb_.Run("xdotool mousemove 600 300"), 0);
  auto grabber = MakeX11ScreenGrabber(xvfb_.display());
  ScreenPicture pic;
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_LT(pic.changed_count, 0) << "the first picture is all new";
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_EQ(pic.changed_count, 0) << "nothing moved";

  // A window appears in the bottom right corner.
  xcb_connection_t* c = xcb_connect(xvfb_.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t values[] = {0xff8000, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 1180, 660, 100, 60, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, w);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // processed
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_GT(pic.changed_count, 0);
  EXPECT_TRUE(ChangesWithin(pic, {{660, 720}})) << ChangedRows(pic) << " rows changed";
  EXPECT_TRUE(IsColour(PixelAt(pic, 1200, 700), 0x00, 0x80, 0xff));

  // The pointer alone: the rows under its old and new place, nothing else.
  ASSERT_EQ(xvfb_.Run("xdotool mousemove 200 100"), 0);
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_GT(pic.changed_count, 0);
  EXPECT_TRUE(ChangesWithin(pic, {{260, 340}, {60, 140}})) << ChangedRows(pic) << " rows changed";
  EXPECT_LT(ChangedRows(pic), 100);
  const Bgr blue{0xe0, 0x50, 0x20};
  EXPECT_EQ(OtherPixels(pic, 600, 300, 12, blue), 0) << "old cursor wiped";
  EXPECT_GT(OtherPixels(pic, 200, 100, 12, blue), 10);

  // The window moves under the unmoved cursor's rows, then the whole root
  // changes; after each, the picture equals a fresh full grab.
  const uint32_t place[] = {150, 90};
  xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  ASSERT_TRUE(grabber->Grab(&pic));
  {
    auto fresh = MakeX11ScreenGrabber(xvfb_.display());
    ScreenPicture full;
    ASSERT_TRUE(fresh->Grab(&full));
    ExpectSamePixels(pic, full);
  }
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#10c030'"), 0);
  ASSERT_EQ(xvfb_.Run("xdotool mousemove 1270 715"), 0);
  ASSERT_TRUE(grabber->Grab(&pic));
  {
    auto fresh = MakeX11ScreenGrabber(xvfb_.display());
    ScreenPicture full;
    ASSERT_TRUE(fresh->Grab(&full));
    ExpectSamePixels(pic, full);
  }
  // Released between sessions, while the screen changes: the next grab
  // reconnects and is all new.
  grabber->Release();
  ASSERT_EQ(xvfb_.Run("xsetroot -solid '#c03020'"), 0);
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_LT(pic.changed_count, 0);
  EXPECT_TRUE(IsColour(PixelAt(pic, 900, 500), 0x20, 0x30, 0xc0));
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_EQ(pic.changed_count, 0) << "damage tracked again";
  xcb_disconnect(c);
}

TEST_F(X11CaptureTest, ScreenInfoAndGrabFollowASizeChange) {
  auto info = MakeX11ScreenInfo(xvfb_.display());
  const Rect r = info->PrimaryRect();
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.width, 1280);
  EXPECT_EQ(r.height, 720);
  EXPECT_GT(info->DpiX(), 10.0);
  EXPECT_GT(info->DpiY(), 10.0);

  auto grabber = MakeX11ScreenGrabber(xvfb_.display());
  ScreenPicture pic;
  ASSERT_TRUE(grabber->Grab(&pic));
  ASSERT_EQ(pic.width, 1280);

  test::XvfbResizer resizer(xvfb_.display());
  ASSERT_TRUE(resizer.Resize(640, 480));
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_EQ(pic.width, 640);
  EXPECT_EQ(pic.height, 480);
  EXPECT_EQ(info->PrimaryRect().width, 640);

  ASSERT_TRUE(resizer.Resize(1280, 720));
  ASSERT_TRUE(grabber->Grab(&pic));
  EXPECT_EQ(pic.width, 1280);
  EXPECT_EQ(pic.height, 720);
}

TEST_F(X11CaptureTest, ServerGoingAwayIsAFailureNotAHang) {
  auto grabber = MakeX11ScreenGrabber(xvfb_.display());
  auto info = MakeX11ScreenInfo(xvfb_.display());
  ScreenPicture pic;
  ASSERT_TRUE(grabber->Grab(&pic));
  xvfb_.StopKeepingDisplay();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(grabber->Grab(&pic));
  EXPECT_EQ(pic.pixels, nullptr);
  EXPECT_FALSE(grabber->Grab(&pic)) << "reconnecting fails too";
  EXPECT_EQ(info->PrimaryRect().width, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(X11CaptureNoServerTest, UnreachableDisplayFails) {
  auto grabber = MakeX11ScreenGrabber(":987");
  ScreenPicture pic;
  EXPECT_FALSE(grabber->Grab(&pic));
  EXPECT_EQ(MakeX11ScreenInfo(":987")->PrimaryRect().width, 0);
  EXPECT_EQ(MakeX11ScreenInfo(":987")->DpiX(), 96.0);
}

}  // namespace
}  // namespace kv
