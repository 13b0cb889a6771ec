// Grabbing runs on whichever thread holds the capture lock (a session thread).
// Per grab: pending events are drained (RandR changes mark the geometry stale,
// XFixes cursor notifications with a new serial mark the cursor image stale),
// then the pointer position and the image are asked for together and the
// cursor is blended into the shared-memory segment, which is the picture
// itself: nothing is copied.
#include "platform/linux/x11_screen_grabber.h"

#include <signal.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_cursor.h"
#include "platform/linux/x11_shm.h"

namespace kv {
namespace {

using x11::Reply;
using x11::ShmSegment;
using x11::Wait;

// A write to a vanished X server must not end the process with SIGPIPE: the
// signal is blocked for this thread while xcb talks, and a pending one is
// swallowed afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pipe_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
};

class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(std::string display) : display_(std::move(display)) {}
  ~X11ScreenGrabber() override {
    SigpipeGuard guard;
    Disconnect();
  }

  bool Grab(ScreenPicture* out) override {
    *out = ScreenPicture{};
    SigpipeGuard guard;
    if (!conn_ && !ConnectNow()) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      DrainEvents();
      if (xcb_connection_has_error(conn_.get())) break;
      if (geometry_stale_ && !RefreshGeometry()) break;
      if (cursor_stale_) RefreshCursor();
      const GrabResult r = GrabOnce(out);
      if (r == GrabResult::kOk) return true;
      if (r == GrabResult::kBroken) break;
      // The rectangle no longer fits (the screen just changed): ask again.
      geometry_stale_ = true;
    }
    Disconnect();
    return false;
  }

 private:
  enum class GrabResult { kOk, kRetry, kBroken };

  bool ConnectNow() {
    int screen_number = 0;
    conn_ = x11::Connect(display_, &screen_number);
    if (!conn_) return false;
    xcb_connection_t* c = conn_.get();
    screen_ = x11::ScreenOf(c, screen_number);
    if (!screen_ || !CheckPixelFormat(c)) {
      Disconnect();
      return false;
    }
    root_ = screen_->root;
    has_randr_ = x11::InitRandr(c);
    if (has_randr_) {
      randr_event_base_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
      xcb_randr_select_input(c, root_,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    has_xfixes_ = false;
    if (fixes && fixes->present) {
      auto v =
          Wait<xcb_xfixes_query_version_reply_t>(c, xcb_xfixes_query_version(c, 4, 0).sequence);
      if (v && v->major_version >= 2) {
        has_xfixes_ = true;
        xfixes_event_base_ = fixes->first_event;
        xcb_xfixes_select_cursor_input(c, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
      }
    }
    use_shm_ = x11::HasShmFd(c);
    geometry_stale_ = true;
    cursor_stale_ = true;
    cursor_serial_ = 0;
    cursor_.clear();
    return !xcb_connection_has_error(c);
  }

  // Pictures are handed on as 32-bit BGRA: the root's depth must be stored
  // in 32 bits per pixel, least significant byte first.
  bool CheckPixelFormat(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup);
    for (; it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth == screen_->root_depth) {
        return it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
      }
    }
    return false;
  }

  void Disconnect() {
    shm_.reset();
    conn_.reset();
    screen_ = nullptr;
  }

  void DrainEvents() {
    xcb_connection_t* c = conn_.get();
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      const int type = ev->response_type & 0x7f;
      if (has_randr_ && (type == randr_event_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                         type == randr_event_base_ + XCB_RANDR_NOTIFY)) {
        geometry_stale_ = true;
      } else if (has_xfixes_ && type == xfixes_event_base_ + XCB_XFIXES_CURSOR_NOTIFY) {
        auto* n = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(ev);
        if (n->cursor_serial != cursor_serial_) cursor_stale_ = true;
      }
      std::free(ev);
    }
  }

  bool RefreshGeometry() {
    const Rect r = x11::QueryPrimaryRect(conn_.get(), root_, has_randr_);
    if (r.width <= 0 || r.height <= 0) return false;
    rect_ = r;
    geometry_stale_ = false;
    const size_t need = static_cast<size_t>(r.width) * r.height * 4;
    if (use_shm_ && (!shm_ || shm_->size() < need)) {
      shm_.reset();
      auto seg = std::make_unique<ShmSegment>();
      if (seg->Create(conn_.get(), need)) {
        shm_ = std::move(seg);
      } else {
        if (xcb_connection_has_error(conn_.get())) return false;
        use_shm_ = false;  // grab through plain GetImage from now on
      }
    }
    return true;
  }

  void RefreshCursor() {
    cursor_stale_ = false;
    if (!has_xfixes_) return;
    xcb_connection_t* c = conn_.get();
    auto img =
        Wait<xcb_xfixes_get_cursor_image_reply_t>(c, xcb_xfixes_get_cursor_image(c).sequence);
    if (!img) return;
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(img.get());
    if (n != img->width * img->height) return;
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(img.get());
    cursor_.assign(px, px + n);
    cursor_width_ = img->width;
    cursor_height_ = img->height;
    cursor_hot_x_ = img->xhot;
    cursor_hot_y_ = img->yhot;
    cursor_serial_ = img->cursor_serial;
  }

  GrabResult GrabOnce(ScreenPicture* out) {
    xcb_connection_t* c = conn_.get();
    const auto pointer_cookie = xcb_query_pointer(c, root_);
    uint8_t* pixels = nullptr;
    xcb_generic_error_t* raw_error = nullptr;
    if (shm_) {
      const auto cookie = xcb_shm_get_image(
          c, root_, static_cast<int16_t>(rect_.x), static_cast<int16_t>(rect_.y), rect_.width,
          rect_.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->id(), 0);
      Reply<xcb_shm_get_image_reply_t> reply(static_cast<xcb_shm_get_image_reply_t*>(
          x11::WaitReply(c, cookie.sequence, x11::kReplyTimeoutMs, &raw_error)));
      if (reply) pixels = shm_->data();
    } else {
      const auto cookie =
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(rect_.x),
                        static_cast<int16_t>(rect_.y), rect_.width, rect_.height, ~0u);
      Reply<xcb_get_image_reply_t> reply(static_cast<xcb_get_image_reply_t*>(
          x11::WaitReply(c, cookie.sequence, x11::kReplyTimeoutMs, &raw_error)));
      const size_t need = static_cast<size_t>(rect_.width) * rect_.height * 4;
      if (reply && static_cast<size_t>(xcb_get_image_data_length(reply.get())) >= need) {
        copy_.resize(need);
        std::memcpy(copy_.data(), xcb_get_image_data(reply.get()), need);
        pixels = copy_.data();
      }
    }
    Reply<xcb_generic_error_t> error(raw_error);
    auto pointer = Wait<xcb_query_pointer_reply_t>(c, pointer_cookie.sequence);
    if (!pixels) {
      if (error && !xcb_connection_has_error(c)) return GrabResult::kRetry;
      return GrabResult::kBroken;
    }
    if (pointer && pointer->same_screen && !cursor_.empty()) {
      x11::BlendCursor(pixels, rect_.width, rect_.height, rect_.width * 4, cursor_.data(),
                       cursor_width_, cursor_height_, pointer->root_x - cursor_hot_x_ - rect_.x,
                       pointer->root_y - cursor_hot_y_ - rect_.y);
    }
    out->pixels = pixels;
    out->width = rect_.width;
    out->height = rect_.height;
    out->stride = rect_.width * 4;
    return GrabResult::kOk;
  }

  const std::string display_;
  x11::ConnectionPtr conn_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  bool has_randr_ = false, has_xfixes_ = false, use_shm_ = false;
  int randr_event_base_ = 0, xfixes_event_base_ = 0;
  bool geometry_stale_ = true, cursor_stale_ = true;
  Rect rect_;
  std::unique_ptr<ShmSegment> shm_;
  std::vector<uint8_t> copy_;  // the picture when MIT-SHM is unavailable
  std::vector<uint32_t> cursor_;
  int cursor_width_ = 0, cursor_height_ = 0, cursor_hot_x_ = 0, cursor_hot_y_ = 0;
  uint32_t cursor_serial_ = 0;
};

}  // namespace

std::unique_ptr<ScreenGrabber> MakeX11ScreenGrabber(std::string display) {
  return std::make_unique<X11ScreenGrabber>(std::move(display));
}

}  // namespace kv
