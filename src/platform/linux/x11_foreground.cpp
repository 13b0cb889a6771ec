// Runs on the Game Mode foreground watcher thread only.
#include "platform/linux/x11_foreground.h"

#include <cstring>

#include "platform/linux/x11_connection.h"

namespace kv {
namespace {

using x11::Wait;

class X11ForegroundSource final : public ForegroundSource {
 public:
  explicit X11ForegroundSource(std::string display) : display_(std::move(display)) {}

  ForegroundWindow Query() override {
    ForegroundWindow fg;
    if (!conn_ && !Connect()) return fg;
    xcb_connection_t* c = conn_.get();
    const uint32_t active = Card32(root_, active_atom_);
    if (xcb_connection_has_error(c)) {
      conn_.reset();
      return fg;
    }
    if (active == 0) return fg;
    fg.window = active;
    fg.pid = static_cast<int>(Card32(active, pid_atom_));
    if (fg.pid < 0) fg.pid = 0;
    return fg;
  }

 private:
  bool Connect() {
    int screen_number = 0;
    conn_ = x11::Connect(display_, &screen_number);
    if (!conn_) return false;
    xcb_screen_t* s = x11::ScreenOf(conn_.get(), screen_number);
    active_atom_ = Atom("_NET_ACTIVE_WINDOW");
    pid_atom_ = Atom("_NET_WM_PID");
    if (!s || active_atom_ == XCB_ATOM_NONE || pid_atom_ == XCB_ATOM_NONE) {
      conn_.reset();
      return false;
    }
    root_ = s->root;
    return true;
  }

  xcb_atom_t Atom(const char* name) {
    xcb_connection_t* c = conn_.get();
    auto r = Wait<xcb_intern_atom_reply_t>(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name).sequence);
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The first 32-bit value of a property of any type (window managers and
  // tools differ); 0 when it is missing or malformed (or the window is gone).
  uint32_t Card32(xcb_window_t w, xcb_atom_t prop) {
    xcb_connection_t* c = conn_.get();
    auto r = Wait<xcb_get_property_reply_t>(
        c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1).sequence);
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) {
      return 0;
    }
    uint32_t v;
    std::memcpy(&v, xcb_get_property_value(r.get()), 4);
    return v;
  }

  const std::string display_;
  x11::ConnectionPtr conn_;
  xcb_window_t root_ = 0;
  xcb_atom_t active_atom_ = XCB_ATOM_NONE, pid_atom_ = XCB_ATOM_NONE;
};

}  // namespace

std::unique_ptr<ForegroundSource> MakeX11ForegroundSource(std::string display) {
  return std::make_unique<X11ForegroundSource>(std::move(display));
}

}  // namespace kv
