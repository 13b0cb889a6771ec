/*
 * Reports the primary output's rectangle and the screen's DPI over one xcb connection that is
 * opened on demand and shared under a mutex. Each public call locks, lets Ensure reconnect when
 * there is no connection or it is in error, then asks the server. A failed or empty answer drops
 * the connection, so the next call connects again.
 */
#include "platform/linux/x11_screen_info.h"

#include <mutex>

#include "platform/linux/x11_connection.h"

namespace kv {
namespace {

class X11ScreenInfo final : public ScreenInfo {
 public:
  explicit X11ScreenInfo(std::string display) : display_(std::move(display)) {}

  // Called on any thread (the mirror server's when it chooses an encode size).
  Rect PrimaryRect() override {
    std::lock_guard<std::mutex> lock(lock_);
    if (!Ensure()) return Rect{};
    const Rect r = x11::QueryPrimaryRect(conn_.get(), screen_->root, has_randr_);
    // A non-positive width means no usable rectangle was found; the caller gets an empty Rect and
    // the next call reconnects.
    if (r.width <= 0 || xcb_connection_has_error(conn_.get())) {
      conn_.reset();
      return Rect{};
    }
    return r;
  }
  double DpiX() override { return Dpi(true); }
  double DpiY() override { return Dpi(false); }

 private:
  bool Ensure() {
    if (conn_ && !xcb_connection_has_error(conn_.get())) return true;
    conn_.reset();
    int n = 0;
    conn_ = x11::Connect(display_, &n);
    if (!conn_) return false;
    screen_ = x11::ScreenOf(conn_.get(), n);
    if (!screen_) {
      conn_.reset();
      return false;
    }
    has_randr_ = x11::InitRandr(conn_.get());
    return true;
  }

  double Dpi(bool horizontal) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!Ensure()) return 96.0;
    // This only checks that the server still answers; the value itself comes from the setup's
    // sizes below.
    auto g = x11::Wait<xcb_get_geometry_reply_t>(
        conn_.get(), xcb_get_geometry(conn_.get(), screen_->root).sequence);
    if (!g) {
      conn_.reset();
      return 96.0;
    }
    // The setup's millimetres describe the size the server started with.
    const double px = horizontal ? screen_->width_in_pixels : screen_->height_in_pixels;
    const double mm = horizontal ? screen_->width_in_millimeters : screen_->height_in_millimeters;
    if (px <= 0 || mm <= 0) return 96.0;
    // Example: 1920 pixels over 508 mm give 1920 * 25.4 / 508 = 96 dots per inch.
    return px * 25.4 / mm;
  }

  const std::string display_;
  std::mutex lock_;
  x11::ConnectionPtr conn_;
  xcb_screen_t* screen_ = nullptr;
  bool has_randr_ = false;
};

}  // namespace

std::unique_ptr<ScreenInfo> MakeX11ScreenInfo(std::string display) {
  return std::make_unique<X11ScreenInfo>(std::move(display));
}

}  // namespace kv
