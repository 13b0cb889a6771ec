// Grabbing runs on whichever thread holds the capture lock (a session thread).
// Per grab: pending events are drained (RandR changes mark the geometry stale,
// XFixes cursor notifications with a new serial mark the cursor image stale),
// then the pointer position and the damage since the last grab are asked for
// together, only the rows that changed are fetched into the shared-memory
// segment (which is the picture itself: nothing is copied), and the cursor is
// blended in again when its rows were fetched or it moved.
//
// What changed comes from the DAMAGE extension: one damage object on the
// root window, emptied into an XFixes region at every grab. The rows under
// the cursor where it was last drawn and where it is now count as changed
// when it moved, so the old cursor is wiped and the new one drawn; rows
// fetched under an unmoved cursor get it drawn again. Without DAMAGE, and
// after a connect, a size change or a failed grab, the whole picture is
// fetched and reported as changed.
#include "platform/linux/x11_screen_grabber.h"

#include <signal.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_cursor.h"
#include "platform/linux/x11_shm.h"

namespace kv {
namespace {

using x11::Reply;
using x11::ShmSegment;
using x11::Wait;

// More changed strips than this are fetched as one strip from the first to
// the last changed row: every strip is a request of its own.
constexpr size_t kMaxStrips = 8;

// Row ranges [first, second) of the picture, merged and in order.
using Rows = std::vector<std::pair<int, int>>;

void MergeRows(Rows* rows) {
  std::sort(rows->begin(), rows->end());
  Rows merged;
  for (const auto& r : *rows) {
    if (r.first >= r.second) continue;
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  if (merged.size() > kMaxStrips) merged = {{merged.front().first, merged.back().second}};
  rows->swap(merged);
}

bool Overlaps(const Rows& rows, int first, int end) {
  for (const auto& r : rows) {
    if (r.first < end && first < r.second) return true;
  }
  return false;
}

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

  // The shared-memory segment holds a whole screen (8 MB at 1920x1080) and
  // the connection keeps damage records on the server: neither is worth
  // keeping between sessions, reconnecting takes a few milliseconds.
  void Release() override {
    SigpipeGuard guard;
    Disconnect();
    std::vector<uint8_t>().swap(copy_);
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
    has_damage_ = false;
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (has_xfixes_ && damage && damage->present) {
      auto v =
          Wait<xcb_damage_query_version_reply_t>(c, xcb_damage_query_version(c, 1, 1).sequence);
      if (v) {
        // Both live on the server until the connection closes.
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        region_ = xcb_generate_id(c);
        xcb_xfixes_create_region(c, region_, 0, nullptr);
        has_damage_ = true;
      }
    }
    use_shm_ = x11::HasShmFd(c);
    geometry_stale_ = true;
    cursor_stale_ = true;
    full_grab_ = true;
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
    full_grab_ = true;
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
    const int width = rect_.width, height = rect_.height;
    const auto pointer_cookie = xcb_query_pointer(c, root_);
    xcb_xfixes_fetch_region_cookie_t region_cookie{};
    if (has_damage_) {
      xcb_damage_subtract(c, damage_, XCB_NONE, region_);
      region_cookie = xcb_xfixes_fetch_region(c, region_);
    }
    // Whatever happens below, damage taken from the server is only known
    // here: a grab that does not finish fetches everything next time.
    const bool full = full_grab_ || !has_damage_;
    full_grab_ = true;
    Rows rows;
    if (has_damage_) {
      xcb_generic_error_t* raw_error = nullptr;
      auto region = Wait<xcb_xfixes_fetch_region_reply_t>(c, region_cookie.sequence, &raw_error);
      Reply<xcb_generic_error_t> error(raw_error);
      if (!region) {
        xcb_discard_reply(c, pointer_cookie.sequence);
        return Failed(error != nullptr);
      }
      const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(region.get());
      const int n = xcb_xfixes_fetch_region_rectangles_length(region.get());
      for (int i = 0; i < n; ++i) {
        const int x0 = std::max(r[i].x - rect_.x, 0),
                  x1 = std::min(r[i].x + r[i].width - rect_.x, width);
        const int y0 = std::max(r[i].y - rect_.y, 0),
                  y1 = std::min(r[i].y + r[i].height - rect_.y, height);
        if (x0 < x1 && y0 < y1) rows.emplace_back(y0, y1);
      }
    }
    auto pointer = Wait<xcb_query_pointer_reply_t>(c, pointer_cookie.sequence);
    if (!pointer && xcb_connection_has_error(c)) return GrabResult::kBroken;

    CursorPlace place;
    if (pointer && pointer->same_screen && !cursor_.empty()) {
      place = CursorPlace{pointer->root_x - cursor_hot_x_ - rect_.x,
                          pointer->root_y - cursor_hot_y_ - rect_.y, cursor_width_, cursor_height_,
                          cursor_serial_};
    }
    const int place_first = std::max(place.top, 0);
    const int place_end = std::min(place.top + place.height, height);
    bool draw = true;
    if (full) {
      rows.assign(1, {0, height});
    } else {
      if (!(place == drawn_)) {
        rows.emplace_back(std::max(drawn_.top, 0), std::min(drawn_.top + drawn_.height, height));
        rows.emplace_back(place_first, place_end);
      } else if (Overlaps(rows, place_first, place_end)) {
        rows.emplace_back(place_first, place_end);
      } else {
        draw = false;  // the cursor is still drawn where it was
      }
      MergeRows(&rows);
    }
    bool x_error = false;
    uint8_t* pixels = FetchRows(rows, &x_error);
    if (!pixels) return Failed(x_error);
    if (draw && place.width > 0) {
      x11::BlendCursor(pixels, width, height, width * 4, cursor_.data(), cursor_width_,
                       cursor_height_, place.left, place.top);
    }
    drawn_ = place;
    full_grab_ = false;
    changed_.clear();
    for (const auto& r : rows) changed_.push_back(Rect{0, r.first, width, r.second - r.first});
    out->pixels = pixels;
    out->width = width;
    out->height = height;
    out->stride = width * 4;
    out->changed = changed_.data();
    out->changed_count = full ? -1 : static_cast<int>(changed_.size());
    return GrabResult::kOk;
  }

  // An X error on a live connection means the rectangle no longer fits (the
  // screen just changed): ask again. Anything else (a broken connection, no
  // answer in time) drops the connection.
  GrabResult Failed(bool x_error) {
    return x_error && !xcb_connection_has_error(conn_.get()) ? GrabResult::kRetry
                                                             : GrabResult::kBroken;
  }

  // Fetches the full-width strips `rows` of the primary rectangle into the
  // picture (all requests first, then the replies). Returns the picture, or
  // null when a request failed (*x_error: the server answered with an error).
  uint8_t* FetchRows(const Rows& rows, bool* x_error) {
    xcb_connection_t* c = conn_.get();
    const int width = rect_.width;
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    if (!shm_) copy_.resize(row_bytes * rect_.height);
    std::vector<unsigned int> sequences;
    for (const auto& [first, end] : rows) {
      const auto y = static_cast<int16_t>(rect_.y + first);
      const auto h = static_cast<uint16_t>(end - first);
      if (shm_) {
        sequences.push_back(xcb_shm_get_image(c, root_, static_cast<int16_t>(rect_.x), y, width, h,
                                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->id(),
                                              static_cast<uint32_t>(row_bytes * first))
                                .sequence);
      } else {
        sequences.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_,
                                          static_cast<int16_t>(rect_.x), y, width, h, ~0u)
                                .sequence);
      }
    }
    bool ok = true;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Every reply is taken, also after a failure, so none is left queued.
      xcb_generic_error_t* raw_error = nullptr;
      Reply<void> reply(x11::WaitReply(c, sequences[i], x11::kReplyTimeoutMs, &raw_error));
      Reply<xcb_generic_error_t> error(raw_error);
      if (!reply && !error) {  // no answer in time: the connection is dropped
        *x_error = false;
        return nullptr;
      }
      if (error) *x_error = true;
      if (shm_) {
        ok = reply && ok;
        continue;
      }
      const auto* image = static_cast<const xcb_get_image_reply_t*>(reply.get());
      const size_t need = row_bytes * (rows[i].second - rows[i].first);
      if (image && static_cast<size_t>(xcb_get_image_data_length(image)) >= need) {
        std::memcpy(copy_.data() + row_bytes * rows[i].first, xcb_get_image_data(image), need);
      } else {
        ok = false;
      }
    }
    if (!ok) return nullptr;
    return shm_ ? shm_->data() : copy_.data();
  }

  // Where the cursor is (or was last) drawn, unclipped; width 0: nowhere.
  struct CursorPlace {
    int left = 0, top = 0, width = 0, height = 0;
    uint32_t serial = 0;
    bool operator==(const CursorPlace&) const = default;
  };

  const std::string display_;
  x11::ConnectionPtr conn_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  bool has_randr_ = false, has_xfixes_ = false, has_damage_ = false, use_shm_ = false;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  bool full_grab_ = true;  // the next grab fetches and reports everything
  CursorPlace drawn_;
  std::vector<Rect> changed_;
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
