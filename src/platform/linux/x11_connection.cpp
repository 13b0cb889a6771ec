#include "platform/linux/x11_connection.h"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kv::x11 {

ConnectionPtr Connect(const std::string& display, int* screen_number) {
  int screen = 0;
  ConnectionPtr c(xcb_connect(display.empty() ? nullptr : display.c_str(), &screen));
  if (!c || xcb_connection_has_error(c.get())) return nullptr;
  if (screen_number) *screen_number = screen;
  return c;
}

xcb_screen_t* ScreenOf(xcb_connection_t* c, int screen_number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == screen_number) return it.data;
  }
  return nullptr;
}

void* WaitReply(xcb_connection_t* c, unsigned int sequence, int timeout_ms,
                xcb_generic_error_t** error) {
  if (error) *error = nullptr;
  if (xcb_flush(c) <= 0) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* e = nullptr;
    if (xcb_poll_for_reply(c, sequence, &reply, &e)) {
      if (e) {
        if (error) {
          *error = e;
        } else {
          std::free(e);
        }
      }
      return reply;
    }
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return nullptr;
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) {
      return nullptr;
    }
  }
}

Reply<xcb_generic_error_t> CheckVoid(xcb_connection_t* c, xcb_void_cookie_t cookie, bool* ok) {
  // A later request with a reply proves the server handled everything before
  // it; the check below then never blocks.
  auto sync = Wait<xcb_get_input_focus_reply_t>(c, xcb_get_input_focus(c).sequence);
  *ok = sync != nullptr;
  if (!sync) return nullptr;
  return Reply<xcb_generic_error_t>(xcb_request_check(c, cookie));
}

bool InitRandr(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  auto v = Wait<xcb_randr_query_version_reply_t>(c, xcb_randr_query_version(c, 1, 5).sequence);
  return v && (v->major_version > 1 || v->minor_version >= 2);
}

namespace {

bool CrtcRect(xcb_connection_t* c, xcb_randr_output_t output, Rect* out) {
  auto info = Wait<xcb_randr_get_output_info_reply_t>(
      c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME).sequence);
  if (!info || info->crtc == XCB_NONE || info->connection != XCB_RANDR_CONNECTION_CONNECTED) {
    return false;
  }
  auto crtc = Wait<xcb_randr_get_crtc_info_reply_t>(
      c, xcb_randr_get_crtc_info(c, info->crtc, XCB_CURRENT_TIME).sequence);
  if (!crtc || crtc->width == 0 || crtc->height == 0) return false;
  *out = Rect{crtc->x, crtc->y, crtc->width, crtc->height};
  return true;
}

}  // namespace

Rect QueryPrimaryRect(xcb_connection_t* c, xcb_window_t root, bool has_randr) {
  auto geometry = Wait<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, root).sequence);
  if (!geometry) return Rect{};
  const Rect whole{0, 0, geometry->width, geometry->height};
  Rect r = whole;
  if (has_randr) {
    bool found = false;
    auto primary = Wait<xcb_randr_get_output_primary_reply_t>(
        c, xcb_randr_get_output_primary(c, root).sequence);
    if (primary && primary->output != XCB_NONE) found = CrtcRect(c, primary->output, &r);
    if (!found) {
      auto res = Wait<xcb_randr_get_screen_resources_current_reply_t>(
          c, xcb_randr_get_screen_resources_current(c, root).sequence);
      if (res) {
        const xcb_randr_output_t* outputs =
            xcb_randr_get_screen_resources_current_outputs(res.get());
        const int n = xcb_randr_get_screen_resources_current_outputs_length(res.get());
        for (int i = 0; i < n && !found; ++i) found = CrtcRect(c, outputs[i], &r);
      }
    }
    if (!found) r = whole;
  }
  // A CRTC may briefly lie outside a root window that just shrank.
  const int x0 = std::clamp(r.x, 0, whole.width), y0 = std::clamp(r.y, 0, whole.height);
  const int x1 = std::clamp(r.x + r.width, 0, whole.width);
  const int y1 = std::clamp(r.y + r.height, 0, whole.height);
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace kv::x11
