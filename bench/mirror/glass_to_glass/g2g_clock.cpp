// g2g_clock --display :N [--hz 200]: shows the monotonic clock as the
// benchmark's pattern in an always-on-top window at the screen's top left
// corner, repainted `hz` times a second until SIGINT or SIGTERM.
// Each repaint is one CopyArea from a pixmap, so a screen grab sees either
// the old or the new value, never a mix of both.
#include <signal.h>
#include <time.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "clock_pattern.h"

namespace {

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  double hz = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--display" && i + 1 < argc)
      display = argv[++i];
    else if (a == "--hz" && i + 1 < argc)
      hz = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: g2g_clock --display :N [--hz 200]\n");
      return 2;
    }
  }
  if (hz < 1 || hz > 1000) {
    std::fprintf(stderr, "--hz must be 1..1000\n");
    return 2;
  }
  // The signals end the loop through sigtimedwait, which is also its sleep.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn(
      xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr));
  xcb_connection_t* c = conn.get();
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot open display %s\n", display.c_str());
    return 1;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int side = kv::g2g::SquareSize(s->width_in_pixels);
  const uint16_t w = static_cast<uint16_t>(side * kv::g2g::kBits);
  const uint16_t h = static_cast<uint16_t>(2 * side);
  const xcb_window_t win = xcb_generate_id(c);
  const uint32_t values[] = {s->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  const xcb_pixmap_t pix = xcb_generate_id(c);
  xcb_create_pixmap(c, s->root_depth, pix, win, w, h);
  const xcb_gcontext_t white = xcb_generate_id(c), black = xcb_generate_id(c);
  xcb_create_gc(c, white, pix, XCB_GC_FOREGROUND, &s->white_pixel);
  xcb_create_gc(c, black, pix, XCB_GC_FOREGROUND, &s->black_pixel);

  const long period_ns = static_cast<long>(1e9 / hz);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  std::vector<xcb_rectangle_t> on, off;
  for (;;) {
    const uint32_t raise = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, win, XCB_CONFIG_WINDOW_STACK_MODE, &raise);
    on.clear();
    off.clear();
    for (const kv::g2g::Square& q : kv::g2g::PatternSquares(kv::g2g::MonotonicMs(), s->width_in_pixels))
      (q.white ? on : off)
          .push_back({static_cast<int16_t>(q.x), static_cast<int16_t>(q.y),
                      static_cast<uint16_t>(q.size), static_cast<uint16_t>(q.size)});
    xcb_poly_fill_rectangle(c, pix, white, static_cast<uint32_t>(on.size()), on.data());
    xcb_poly_fill_rectangle(c, pix, black, static_cast<uint32_t>(off.size()), off.data());
    xcb_copy_area(c, pix, win, white, 0, 0, 0, 0, w, h);
    // A round trip: the picture is on the screen when this returns.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) {
      std::fprintf(stderr, "display connection lost\n");
      return 1;
    }
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long wait_ns = (next.tv_sec - now.tv_sec) * 1000000000L + (next.tv_nsec - now.tv_nsec);
    if (wait_ns < 0) {  // behind: paint again at once, from now on
      next = now;
      wait_ns = 0;
    }
    const timespec wait{wait_ns / 1000000000L, wait_ns % 1000000000L};
    if (sigtimedwait(&stop, nullptr, &wait) > 0) return 0;
  }
}
