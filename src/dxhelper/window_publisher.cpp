// One thread: the publisher's loop waits in poll() on the target's and the
// sender's pidfds and the X connection for at most one frame interval.
#include "dxhelper/window_publisher.h"

#include <poll.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_cursor.h"
#include "platform/linux/x11_shm.h"
#include "platform/named_objects.h"

namespace kv {

namespace cl = capture_link;
using x11::Wait;

namespace {

using Clock = std::chrono::steady_clock;

// only_if_exists is 0, so a missing atom is created; a failed request yields XCB_ATOM_NONE.
xcb_atom_t InternAtom(xcb_connection_t* c, const char* name) {
  auto r = Wait<xcb_intern_atom_reply_t>(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name).sequence);
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

int WindowPid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pid_atom) {
  auto r = Wait<xcb_get_property_reply_t>(
      c, xcb_get_property(c, 0, w, pid_atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1).sequence);
  // Only a 32-bit property with at least one value counts. Anything else reads as pid 0, which
  // never matches the positive pid FindTargetWindow requires.
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return 0;
  uint32_t v;
  std::memcpy(&v, xcb_get_property_value(r.get()), 4);
  return static_cast<int>(v);
}

bool Viewable(xcb_connection_t* c, xcb_window_t w) {
  auto a = Wait<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c, w).sequence);
  // Only mapped, viewable InputOutput windows qualify, so unmapped and InputOnly windows of the
  // target are skipped.
  return a && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
}

std::vector<xcb_window_t> Children(xcb_connection_t* c, xcb_window_t w) {
  auto t = Wait<xcb_query_tree_reply_t>(c, xcb_query_tree(c, w).sequence);
  if (!t) return {};
  const xcb_window_t* k = xcb_query_tree_children(t.get());
  return std::vector<xcb_window_t>(k, k + xcb_query_tree_children_length(t.get()));
}

bool Readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a non-blocking check, and a negative fd reads as not ready. A pidfd
  // becomes readable once its process has exited, which is how Run notices either end.
  return poll(&p, 1, 0) > 0;
}

// The link's objects of one capture round (from RestartCapture to
// EndCapture), as this process sees them.
struct Round {
  // The events and semaphores are opened, not created, from names the sender already made. Only
  // the two shared memories are created here.
  NamedEvent end, ready, app_exit;
  NamedSemaphore mutex[2];
  SharedMemory info, texture;
  std::string info_name, texture_name;
  int width = 0, height = 0;    // of the published frames
  uint32_t offset[2] = {0, 0};  // of the buffers (kept here: the header is shared)
  // Index of the buffer written last; PublishFrame prefers the other one.
  uint32_t newest = 0;
  // When KeepAlive was last looked for, used by SenderStillAttached.
  Clock::time_point keep_alive_checked;

  // The mappings are closed before their names are unlinked.
  ~Round() {
    texture.Close();
    info.Close();
    if (!info_name.empty()) UnlinkSharedMemory(info_name);
    if (!texture_name.empty()) UnlinkSharedMemory(texture_name);
  }
};

class Publisher {
 public:
  explicit Publisher(const PublisherConfig& cfg) : cfg_(cfg) {}

  // Selecting StructureNotify on the window delivers its configure, map and destroy events to
  // DrainEvents. Automatic redirection keeps the window's contents in an off-screen pixmap that
  // RefreshPixmap names.
  int Run() {
    int screen_number = 0;
    conn_ = x11::Connect(cfg_.display, &screen_number);
    if (!conn_) return -1;
    xcb_connection_t* c = conn_.get();
    xcb_screen_t* s = x11::ScreenOf(c, screen_number);
    if (!s || !HasComposite(c)) return -1;
    root_ = s->root;
    screen_w_ = s->width_in_pixels;
    screen_h_ = s->height_in_pixels;
    use_shm_ = x11::HasShmFd(c);
    InitCursor();
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, cfg_.window, XCB_CW_EVENT_MASK, &mask);
    xcb_composite_redirect_window(c, cfg_.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c);

    Clock::time_point next_restart_check{};
    while (true) {
      // The sender's pidfd is checked first, so when the sender ends the loop stops without
      // raising AppExit.
      if (Readable(cfg_.sender_pidfd)) break;
      if (Readable(cfg_.target_pidfd) || window_gone_) {
        // The target ended: the sender detaches on AppExit.
        if (round_) {
          round_->app_exit.Set();
        } else {
          NamedEvent e = NamedEvent::OpenExisting(cfg_.names.AppExit(cfg_.target_pid));
          if (e.valid()) e.Set();
        }
        break;
      }
      if (xcb_connection_has_error(c)) break;
      DrainEvents();
      if (round_) {
        // A round ends when the sender sets EndCapture or its KeepAlive semaphore has vanished.
        // Resetting round_ unlinks the round's memory.
        if (round_->end.Test() || !SenderStillAttached()) {
          round_.reset();
        } else {
          PublishFrame();
        }
      }
      // Between rounds RestartCapture is looked for at most every 100 ms, and the event is opened
      // afresh each time because the sender may create it later.
      if (!round_ && Clock::now() >= next_restart_check) {
        next_restart_check = Clock::now() + std::chrono::milliseconds(100);
        NamedEvent restart = NamedEvent::OpenExisting(cfg_.names.RestartCapture(cfg_.target_pid));
        if (restart.valid() && restart.Test()) StartRound();
      }
      // The wait covers both pidfds and the X socket, so an exit or an X event wakes the loop
      // before the interval ends.
      Sleep();
    }
    round_.reset();
    if (pixmap_) xcb_free_pixmap(c, pixmap_);
    xcb_flush(c);
    return 0;
  }

 private:
  void Sleep() {
    int ms = 100;
    if (round_) {
      // The interval is read from the shared header each time and held between 1 ms and 1 s; for
      // example, 16667 us gives a 16 ms wait.
      const uint32_t us = cl::Load32(round_->texture.data() + cl::kIntervalUs);
      ms = static_cast<int>(std::clamp<uint32_t>(us, 1000, 1000000) / 1000);
    }
    pollfd fds[3] = {{cfg_.target_pidfd, POLLIN, 0},
                     {cfg_.sender_pidfd, POLLIN, 0},
                     {xcb_get_file_descriptor(conn_.get()), POLLIN, 0}};
    poll(fds, 3, ms);
  }

  void DrainEvents() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_.get())) {
      // Masking with 0x7f clears the bit X sets on events sent by SendEvent, so those are
      // recognised too.
      const int type = ev->response_type & 0x7f;
      if (type == XCB_CONFIGURE_NOTIFY) {
        auto* n = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
        if (n->window == cfg_.window) pixmap_stale_ = true;
      } else if (type == XCB_MAP_NOTIFY) {
        pixmap_stale_ = true;
      } else if (has_xfixes_ && type == xfixes_event_base_ + XCB_XFIXES_CURSOR_NOTIFY) {
        cursor_stale_ = true;
      } else if (type == XCB_DESTROY_NOTIFY) {
        auto* n = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
        if (n->window == cfg_.window) window_gone_ = true;
      }
      // Each event returned by xcb_poll_for_event is allocated by xcb and freed here, whatever its
      // type.
      std::free(ev);
    }
  }

  // The mouse cursor is drawn into the frames like the screen grab draws it:
  // its image comes from XFixes (again after each change), its place from
  // the pointer position inside the window.
  void InitCursor() {
    xcb_connection_t* c = conn_.get();
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!fixes || !fixes->present) return;
    // Cursor images need XFixes 2 or later. With XFixes older or missing, cursor_ stays empty and
    // no cursor is drawn.
    auto v = Wait<xcb_xfixes_query_version_reply_t>(c, xcb_xfixes_query_version(c, 4, 0).sequence);
    if (!v || v->major_version < 2) return;
    has_xfixes_ = true;
    xfixes_event_base_ = fixes->first_event;
    // DisplayCursor on the root reports each change of the visible cursor; DrainEvents turns that
    // into cursor_stale_.
    xcb_xfixes_select_cursor_input(c, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }

  void RefreshCursor() {
    if (!has_xfixes_ || !cursor_stale_) return;
    cursor_stale_ = false;
    xcb_connection_t* c = conn_.get();
    auto img =
        Wait<xcb_xfixes_get_cursor_image_reply_t>(c, xcb_xfixes_get_cursor_image(c).sequence);
    // The old image is cleared first, so a failed or inconsistent reply leaves no cursor to draw
    // until the next change.
    cursor_.clear();
    if (!img) return;
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(img.get());
    // The pixel count must equal width × height before the image is kept.
    if (n != img->width * img->height) return;
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(img.get());
    cursor_.assign(px, px + n);
    cursor_w_ = img->width;
    cursor_h_ = img->height;
    cursor_hot_x_ = img->xhot;
    cursor_hot_y_ = img->yhot;
  }

  // The sender removes KeepAlive when it detaches or exits; a round whose
  // KeepAlive is gone ends, checked twice a second.
  bool SenderStillAttached() {
    const Clock::time_point now = Clock::now();
    // Between checks the round counts as attached.
    if (now - round_->keep_alive_checked < std::chrono::milliseconds(500)) return true;
    round_->keep_alive_checked = now;
    // Only the semaphore's existence is tested; the opened handle is dropped at once.
    return NamedSemaphore::OpenExisting(cfg_.names.KeepAlive(cfg_.target_pid)).valid();
  }

  // The window's current pixmap, named afresh after a resize or remap.
  bool RefreshPixmap() {
    xcb_connection_t* c = conn_.get();
    if (pixmap_ && !pixmap_stale_) return true;
    if (pixmap_) xcb_free_pixmap(c, pixmap_);
    pixmap_ = 0;
    auto g = Wait<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, cfg_.window).sequence);
    // pixmap_ stays 0, so the next call tries again.
    if (!g || g->width == 0 || g->height == 0) return false;
    const xcb_pixmap_t p = xcb_generate_id(c);
    bool answered = false;
    auto err =
        x11::CheckVoid(c, xcb_composite_name_window_pixmap_checked(c, cfg_.window, p), &answered);
    if (!answered || err) return false;  // not mapped yet
    pixmap_ = p;
    pixmap_w_ = g->width;
    pixmap_h_ = g->height;
    pixmap_stale_ = false;
    // The segment only grows: a smaller window keeps the larger segment. If creating it fails,
    // MIT-SHM is given up for the rest of the run and GetImage is used instead.
    const size_t need = static_cast<size_t>(pixmap_w_) * pixmap_h_ * 4;
    if (use_shm_ && (!shm_ || shm_->size() < need)) {
      shm_ = std::make_unique<x11::ShmSegment>();
      if (!shm_->Create(c, need)) {
        shm_.reset();
        use_shm_ = false;
      }
    }
    return true;
  }

  // Reads the window's picture; null when it cannot be read now.
  const uint8_t* ReadWindow() {
    if (!RefreshPixmap()) return nullptr;
    xcb_connection_t* c = conn_.get();
    if (shm_) {
      // All planes (~0u) are read in Z format into offset 0 of the segment. A failed read marks
      // the pixmap stale, so it is named again on the next frame.
      auto r = Wait<xcb_shm_get_image_reply_t>(
          c, xcb_shm_get_image(c, pixmap_, 0, 0, pixmap_w_, pixmap_h_, ~0u,
                               XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->id(), 0)
                 .sequence);
      if (!r) {
        pixmap_stale_ = true;
        return nullptr;
      }
      return shm_->data();
    }
    auto r = Wait<xcb_get_image_reply_t>(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, 0, 0, pixmap_w_, pixmap_h_, ~0u)
               .sequence);
    const size_t need = static_cast<size_t>(pixmap_w_) * pixmap_h_ * 4;
    // A reply shorter than width × height × 4 bytes counts as unreadable, so the copy below never
    // reads past the reply.
    if (!r || static_cast<size_t>(xcb_get_image_data_length(r.get())) < need) {
      pixmap_stale_ = true;
      return nullptr;
    }
    // Copied into copy_ so the returned pointer outlives the reply.
    copy_.assign(xcb_get_image_data(r.get()), xcb_get_image_data(r.get()) + need);
    return copy_.data();
  }

  // A round begins: the frame memory is made at the window's present size
  // (a later resize is cropped or padded to it), the first frame written,
  // and CaptureReady set.
  void StartRound() {
    const int id = cfg_.target_pid;
    auto r = std::make_unique<Round>();
    r->end = NamedEvent::OpenExisting(cfg_.names.EndCapture(id));
    r->ready = NamedEvent::OpenExisting(cfg_.names.CaptureReady(id));
    r->app_exit = NamedEvent::OpenExisting(cfg_.names.AppExit(id));
    r->mutex[0] = NamedSemaphore::OpenExisting(cfg_.names.TextureMutex(0));
    r->mutex[1] = NamedSemaphore::OpenExisting(cfg_.names.TextureMutex(1));
    // If any of the sender's objects is missing, no round starts, and Run looks for RestartCapture
    // again on its next check.
    if (!r->end.valid() || !r->ready.valid() || !r->app_exit.valid() || !r->mutex[0].valid() ||
        !r->mutex[1].valid()) {
      return;
    }
    // The pixmap is named anew so the round's size is the window's size right now.
    pixmap_stale_ = true;
    if (!ReadWindow()) return;
    r->width = pixmap_w_;
    r->height = pixmap_h_;
    // Each frame is width × height × 4 bytes, and the two buffers follow a 64-byte header. For
    // example, 1280×720 gives 3686400 bytes a frame, buffers at 64 and 3686464, and a texture_size
    // of 7372864.
    const uint32_t frame = static_cast<uint32_t>(r->width) * r->height * 4;
    const uint32_t off0 = 64, off1 = 64 + frame;
    cl::Info info;
    info.format = cl::kFormatBgra;
    info.display_width = screen_w_;
    info.display_height = screen_h_;
    info.frame_width = r->width;
    info.frame_height = r->height;
    info.row_pitch = r->width * 4;
    info.texture_number = static_cast<uint32_t>(id);
    info.texture_size = off1 + frame;
    r->offset[0] = off0;
    r->offset[1] = off1;
    r->texture_name = cfg_.names.TextureMemory(info.texture_number);
    r->texture = SharedMemory::Create(r->texture_name, info.texture_size);
    if (!r->texture.valid()) return;
    // The texture header holds both buffer offsets and the requested frame interval, which Sleep
    // reads back on every pass.
    cl::Store32(r->texture.data() + cl::kBuffer0Offset, off0);
    cl::Store32(r->texture.data() + cl::kBuffer1Offset, off1);
    cl::Store32(r->texture.data() + cl::kIntervalUs, cl::kRequestedIntervalUs);
    r->info_name = cfg_.names.InfoMemory(id);
    r->info = SharedMemory::Create(r->info_name, cl::kInfoSize);
    // On any failure here, r is destroyed, unlinking whatever memory it created, and round_ stays
    // empty.
    if (!r->info.valid()) return;
    cl::EncodeInfo(info, r->info.data());
    r->keep_alive_checked = Clock::now();
    round_ = std::move(r);
    round_->newest = 1;  // the first frame goes into buffer 0
    PublishFrame();
    // CaptureReady is set only after the first frame has been attempted.
    round_->ready.Set();
  }

  void PublishFrame() {
    const uint8_t* src = ReadWindow();
    if (!src) return;
    RefreshCursor();
    xcb_connection_t* c = conn_.get();
    auto pointer = Wait<xcb_query_pointer_reply_t>(c, xcb_query_pointer(c, cfg_.window).sequence);
    Round& r = *round_;
    // The sender holds a buffer's mutex only while it copies the frame. The
    // older buffer is written when it is free, else the newest one (the
    // sender never reads a buffer without its mutex): a mutex left taken by
    // a publisher that was killed costs one buffer, not the pictures.
    const uint32_t older = 1 - r.newest;
    int b = -1;
    // Up to 50 tries about 1 ms apart; if neither mutex comes free, this frame is skipped.
    for (int i = 0; i < 50 && b < 0; ++i) {
      if (r.mutex[older].TryWait()) {
        b = static_cast<int>(older);
      } else if (r.mutex[r.newest].TryWait()) {
        b = static_cast<int>(r.newest);
      } else {
        // poll with no descriptors serves as a 1 ms sleep.
        poll(nullptr, 0, 1);
      }
    }
    if (b < 0) return;
    uint8_t* dst = r.texture.data() + r.offset[b];
    const size_t pitch = static_cast<size_t>(r.width) * 4;
    // The window is cropped to the round's size and the rest is filled with zeros. For example, a
    // round of 800×600 with the window now 1024×500 copies 3200 bytes of each of 500 rows and
    // zeroes the last 100 rows.
    const size_t copy = static_cast<size_t>(std::min(r.width, pixmap_w_)) * 4;
    const int rows = std::min(r.height, pixmap_h_);
    for (int y = 0; y < r.height; ++y, dst += pitch) {
      if (y < rows) {
        // Source rows are pixmap_w_ × 4 bytes apart, since the image was read at the pixmap's full
        // width.
        std::memcpy(dst, src + static_cast<size_t>(y) * pixmap_w_ * 4, copy);
        std::memset(dst + copy, 0, pitch - copy);
      } else {
        std::memset(dst, 0, pitch);
      }
    }
    // The cursor is drawn only when the pointer is on the window's screen. Its top-left corner is
    // the pointer position inside the window minus the hotspot.
    if (pointer && pointer->same_screen && !cursor_.empty()) {
      x11::BlendCursor(r.texture.data() + r.offset[b], r.width, r.height, r.width * 4,
                       cursor_.data(), cursor_w_, cursor_h_, pointer->win_x - cursor_hot_x_,
                       pointer->win_y - cursor_hot_y_);
    }
    r.mutex[b].Post();
    // The newest index is updated only after the buffer is fully written and its mutex released.
    cl::Store32(r.texture.data() + cl::kNewestBuffer, static_cast<uint32_t>(b));
    r.newest = static_cast<uint32_t>(b);
  }

  const PublisherConfig& cfg_;
  x11::ConnectionPtr conn_;
  xcb_window_t root_ = 0;
  int screen_w_ = 0, screen_h_ = 0;
  bool use_shm_ = false;
  xcb_pixmap_t pixmap_ = 0;
  int pixmap_w_ = 0, pixmap_h_ = 0;
  bool pixmap_stale_ = true, window_gone_ = false;
  bool has_xfixes_ = false, cursor_stale_ = true;
  int xfixes_event_base_ = 0;
  std::vector<uint32_t> cursor_;
  int cursor_w_ = 0, cursor_h_ = 0, cursor_hot_x_ = 0, cursor_hot_y_ = 0;
  std::unique_ptr<x11::ShmSegment> shm_;
  std::vector<uint8_t> copy_;
  std::unique_ptr<Round> round_;
};

}  // namespace

int RunWindowPublisher(const PublisherConfig& config) {
  return Publisher(config).Run();
}

xcb_window_t FindTargetWindow(xcb_connection_t* c, xcb_window_t root, int pid, xcb_window_t hint) {
  const xcb_atom_t pid_atom = InternAtom(c, "_NET_WM_PID");
  // Without the _NET_WM_PID atom or a positive pid, no window can match.
  if (pid_atom == XCB_ATOM_NONE || pid <= 0) return 0;
  auto mine = [&](xcb_window_t w) { return WindowPid(c, w, pid_atom) == pid && Viewable(c, w); };
  // The sender's hint wins if it belongs to the pid and is viewable.
  if (hint && mine(hint)) return hint;
  const xcb_atom_t list_atom = InternAtom(c, "_NET_CLIENT_LIST");
  if (list_atom != XCB_ATOM_NONE) {
    auto r = Wait<xcb_get_property_reply_t>(
        c, xcb_get_property(c, 0, root, list_atom, XCB_ATOM_WINDOW, 0, 4096).sequence);
    if (r && r->format == 32) {
      const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
      const int n = xcb_get_property_value_length(r.get()) / 4;
      for (int i = 0; i < n; ++i) {
        if (mine(w[i])) return w[i];
      }
    }
  }
  // Without a match in the client list, the root's children and their children are searched, two
  // levels deep.
  for (xcb_window_t top : Children(c, root)) {
    if (mine(top)) return top;
    for (xcb_window_t child : Children(c, top)) {
      if (mine(child)) return child;
    }
  }
  return 0;
}

bool HasComposite(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* e = xcb_get_extension_data(c, &xcb_composite_id);
  if (!e || !e->present) return false;
  auto v =
      Wait<xcb_composite_query_version_reply_t>(c, xcb_composite_query_version(c, 0, 4).sequence);
  // Composite 0.2 or later is required (major above 0, or minor at least 2); the publisher uses
  // NameWindowPixmap from that version.
  return v && (v->major_version > 0 || v->minor_version >= 2);
}

bool Has32BitPixels(xcb_connection_t* c, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Frames are copied as raw bytes and announced as BGRA, so the server must order bytes least
  // significant first. The first pixmap format matching the depth decides.
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
  }
  return false;
}

}  // namespace kv
