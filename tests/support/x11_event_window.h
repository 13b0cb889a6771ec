// A small X client for input tests: one window over the whole screen that
// has the keyboard focus and records the keys and buttons that arrive.
// Header-only; link xcb (kv_platform_linux brings it).
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.h"

namespace kv::test {

// Key presses are recorded as the keysym the key gives when the client
// handles the event (modifier keys are left out), button presses and
// releases with their root position.
class EventWindow {
 public:
  struct Event {
    enum Kind { kKey, kPress, kRelease } kind;
    uint32_t keysym = 0;  // kKey
    bool shift = false;   // kKey: Shift was down
    bool lock = false;    // kKey: Lock was on
    int button = 0, x = 0, y = 0;
  };

  explicit EventWindow(const std::string& display) {
    int n = 0;
    conn_ = x11::Connect(display, &n);
    if (!conn_) return;
    xcb_connection_t* c = conn_.get();
    const xcb_screen_t* s = x11::ScreenOf(c, n);
    window_ = xcb_generate_id(c);
    const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                      XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, s->root, 0, 0, s->width_in_pixels,
                      s->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, window_);
    xcb_flush(c);
    for (int i = 0; i < 100 && !mapped_; ++i) Pump(50);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    ok_ = mapped_ && x11::Wait<xcb_get_input_focus_reply_t>(c, xcb_get_input_focus(c).sequence);
  }

  bool ok() const { return ok_; }

  // Waits up to `timeout_ms` for `count` events (fewer when they do not come).
  std::vector<Event> Take(size_t count, int timeout_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (events_.size() < count && std::chrono::steady_clock::now() < end) Pump(20);
    std::vector<Event> out;
    while (!events_.empty() && out.size() < count) {
      out.push_back(events_.front());
      events_.pop_front();
    }
    return out;
  }
  // Everything that arrived within `ms`.
  std::vector<Event> Quiet(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) Pump(20);
    std::vector<Event> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }

 private:
  void Pump(int wait_ms) {
    xcb_connection_t* c = conn_.get();
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&pfd, 1, wait_ms);
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      switch (e->response_type & 0x7f) {
        case XCB_MAP_NOTIFY:
          mapped_ = true;
          break;
        case XCB_KEY_PRESS: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          Event ev{Event::kKey};
          ev.shift = (k->state & XCB_MOD_MASK_SHIFT) != 0;
          ev.lock = (k->state & XCB_MOD_MASK_LOCK) != 0;
          ev.keysym = KeysymNow(k->detail, ev.shift ? 1 : 0);
          const bool modifier = ev.keysym >= 0xffe1 && ev.keysym <= 0xffee;
          if (!modifier) events_.push_back(ev);
          break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          Event ev{(e->response_type & 0x7f) == XCB_BUTTON_PRESS ? Event::kPress : Event::kRelease};
          ev.button = b->detail;
          ev.x = b->root_x;
          ev.y = b->root_y;
          events_.push_back(ev);
          break;
        }
        default:
          break;
      }
      std::free(e);
    }
  }

  // The keysym of a key in the map as it is now.
  uint32_t KeysymNow(xcb_keycode_t keycode, int column) {
    xcb_connection_t* c = conn_.get();
    auto r = x11::Wait<xcb_get_keyboard_mapping_reply_t>(
        c, xcb_get_keyboard_mapping(c, keycode, 1).sequence);
    if (!r || r->keysyms_per_keycode == 0) return 0;
    const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(r.get());
    if (column < r->keysyms_per_keycode && k[column] != 0) return k[column];
    return k[0];
  }

  x11::ConnectionPtr conn_;
  xcb_window_t window_ = 0;
  bool mapped_ = false, ok_ = false;
  std::deque<Event> events_;
};

}  // namespace kv::test
