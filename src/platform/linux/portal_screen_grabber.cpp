/*
 * Captures the monitor on Wayland through the screen-cast portal and a PipeWire stream.
 * PipeWireStream runs PipeWire's loop thread, negotiates BGRx or BGRA, and copies the newest
 * buffer into a back vector under its frame lock. PortalCaptureCore opens the portal session
 * lazily from Grab or PrimaryRect, swaps that vector into its front vector and hands it out, while
 * a closer thread ends the session once Grab stops coming. PortalGrabber and PortalScreenInfo
 * share one core through shared_ptr. Once the portal is found missing and both fallbacks are
 * given, each call goes to the fallbacks for good.
 */
#include "platform/linux/portal_screen_grabber.h"

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <cstdarg>

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// Frames larger than this (8K and a bit) are refused rather than copied.
constexpr int kMaxSide = 16384;
// Byte cap per copied frame: a 16384x8192 stream passes the side limit, but 16384*8192*4 =
// 536,870,912 bytes exceeds 8192*8192*4 = 268,435,456, so OnParamChanged refuses it.
constexpr size_t kMaxFrameBytes = size_t{8192} * 8192 * 4;
// How long EnsureOpenLocked waits, after the stream connects, for OnParamChanged to report a size.
constexpr int kFormatWaitMs = 5000;

// The format attribute lets the compiler check each call's arguments against its printf-style
// format.
void Logf(const LogSink& log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Logf(const LogSink& log, const char* fmt, ...) {
  if (!log) return;
  // vsnprintf truncates lines longer than this 512-byte buffer; nothing is formatted when there is
  // no sink.
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  log(line);
}

// pw_init is process-wide, so call_once runs it only for the first stream opened, on whichever
// thread opens it.
void InitPipeWireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// One PipeWire stream of the granted node, received on its own loop thread.
// Frames are copied under `frame_mu_` into `back_`; the consumer swaps.
class PipeWireStream {
 public:
  explicit PipeWireStream(LogSink log) : log_(std::move(log)) {}
  ~PipeWireStream() { Close(); }

  // Takes the connection `fd`. False (and logged) when PipeWire refuses.
  bool Open(UniqueFd fd, uint32_t node_id) {
    InitPipeWireOnce();
    loop_ = pw_thread_loop_new("kv-screencast", nullptr);
    if (!loop_) return false;
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    // A failed start leaves loop_ and context_ set; Close, also run by the destructor, frees them.
    if (!context_ || pw_thread_loop_start(loop_) < 0) {
      Logf(log_, "screen cast: PipeWire loop could not start\n");
      return false;
    }
    // The loop thread is already running, so Connect runs under the loop lock, which keeps
    // callbacks from being dispatched while the listener and parameters are being set up.
    pw_thread_loop_lock(loop_);
    bool ok = Connect(std::move(fd), node_id);
    pw_thread_loop_unlock(loop_);
    return ok;
  }

  // Stops the loop thread first so no callback runs during teardown, then frees the stream, core,
  // context and loop in that order; each pointer is nulled, so a second Close does nothing.
  void Close() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (stream_) {
      spa_hook_remove(&stream_listener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_) {
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    if (context_) {
      pw_context_destroy(context_);
      context_ = nullptr;
    }
    if (loop_) {
      pw_thread_loop_destroy(loop_);
      loop_ = nullptr;
    }
  }

  // Waits up to `ms` for the negotiated size; false when none came or the
  // stream broke.
  bool WaitForFormat(int ms, int* width, int* height) {
    std::unique_lock<std::mutex> lock(frame_mu_);
    // width_ is set by OnParamChanged and broken_ by OnStateChanged; both notify cv_, so the wait
    // ends early on either.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return width_ > 0 || broken_; });
    if (broken_ || width_ <= 0) return false;
    *width = width_;
    *height = height_;
    return true;
  }

  // Waits up to `ms` for a frame newer than `seq`.
  void WaitForFrame(uint64_t seq, int ms) {
    std::unique_lock<std::mutex> lock(frame_mu_);
    // Returns on a new frame, a broken stream or a timeout alike; callers find out which through
    // TakeNewest.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seq_ != seq || broken_; });
  }

  bool broken() {
    std::lock_guard<std::mutex> lock(frame_mu_);
    return broken_;
  }

  // Swaps the newest frame, if newer than *seq, into *front. Returns false
  // when the stream broke.
  bool TakeNewest(uint64_t* seq, std::vector<uint8_t>* front, int* width, int* height,
                  int* stride) {
    std::lock_guard<std::mutex> lock(frame_mu_);
    if (broken_) return false;
    // An empty back_ means no frame was copied yet. The swap hands the frame over without copying;
    // back_ then holds the old front buffer, which CopyFrame resizes and overwrites.
    if (seq_ != *seq && !back_.empty()) {
      front->swap(back_);
      *seq = seq_;
      *width = frame_width_;
      *height = frame_height_;
      *stride = frame_width_ * 4;
    }
    return true;
  }

 private:
  bool Connect(UniqueFd fd, uint32_t node_id) {
    const int raw = fd.release();
    core_ = pw_context_connect_fd(context_, raw, nullptr, 0);  // takes the fd
    if (!core_) {
      Logf(log_, "screen cast: cannot connect to PipeWire: %s\n", strerror(errno));
      return false;
    }
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    stream_ = pw_stream_new(core_, "KorvelPcSender screen", props);
    if (!stream_) return false;
    // One static event table serves every stream; `this` is registered as the user data each
    // callback receives.
    static const pw_stream_events kEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireStream::OnStateChanged;
      e.param_changed = &PipeWireStream::OnParamChanged;
      e.process = &PipeWireStream::OnProcess;
      return e;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &kEvents, this);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_rectangle def_size = SPA_RECTANGLE(1920, 1080);
    const spa_rectangle min_size = SPA_RECTANGLE(1, 1);
    const spa_rectangle max_size = SPA_RECTANGLE(kMaxSide, kMaxSide);
    const spa_fraction def_rate = SPA_FRACTION(30, 1);
    const spa_fraction min_rate = SPA_FRACTION(0, 1);
    const spa_fraction max_rate = SPA_FRACTION(1000, 1);
    const spa_pod* params[1];
    // Offers raw video whose format enum lists BGRx first as the default, then BGRx and BGRA; any
    // size from 1x1 to kMaxSide square with 1920x1080 preferred; 0 to 1000 frames per second with
    // 30 preferred.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def_size, &min_size, &max_size),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&def_rate, &min_rate, &max_rate)));
    // AUTOCONNECT links the stream to the granted node; MAP_BUFFERS has PipeWire map memory
    // buffers so their data pointer is set, leaving DMA-BUFs it did not map to CopyFrame.
    const int rc = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node_id,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    if (rc < 0) {
      Logf(log_, "screen cast: cannot connect to node %u: %s\n", node_id, strerror(-rc));
      return false;
    }
    return true;
  }

  // The callbacks below run on the PipeWire loop thread.
  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
    auto* self = static_cast<PipeWireStream*>(data);
    // Only the error and unconnected states mark the stream broken; others, such as paused or
    // streaming, are ignored. Waking the waiters ends WaitForFormat and WaitForFrame early, and
    // TakeNewest then returns false.
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
    Logf(self->log_, "screen cast: stream %s%s%s\n", pw_stream_state_as_string(state),
         error ? ": " : "", error ? error : "");
    std::lock_guard<std::mutex> lock(self->frame_mu_);
    self->broken_ = true;
    self->cv_.notify_all();
  }

  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireStream*>(data);
    // Only the format parameter counts; other ids and a null param are ignored.
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info) < 0) {
      return;
    }
    const int w = static_cast<int>(info.size.width);
    const int h = static_cast<int>(info.size.height);
    // An out-of-range size is logged and not stored, leaving width_ as it was, so a first refusal
    // makes WaitForFormat time out.
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide ||
        static_cast<size_t>(w) * h * 4 > kMaxFrameBytes) {
      Logf(self->log_, "screen cast: refusing a %dx%d stream\n", w, h);
      return;
    }
    Logf(self->log_, "screen cast: %dx%d %s\n", w, h,
         info.format == SPA_VIDEO_FORMAT_BGRA ? "BGRA" : "BGRx");

    // Shared memory, file-backed memory, and DMA-BUF buffers (mapped here).
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[2];
    // Asks for 2 to 16 buffers (4 preferred) of one data block each, as memory pointer, memfd or
    // DMA-BUF.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) |
                                 (1 << SPA_DATA_DmaBuf))));
    // Requests header metadata so CopyFrame can skip frames flagged corrupted.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(self->stream_, params, 2);

    // The new size is published under the frame lock; CopyFrame reads it there and cuts later
    // frames to it.
    std::lock_guard<std::mutex> lock(self->frame_mu_);
    self->width_ = w;
    self->height_ = h;
    self->cv_.notify_all();
  }

  static void OnProcess(void* data) {
    auto* self = static_cast<PipeWireStream*>(data);
    // Only the newest buffer counts; older ones go straight back.
    pw_buffer* newest = nullptr;
    // Drains every queued buffer and returns all but the last at once, so a slow copy drops old
    // frames instead of falling behind.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
      if (newest) pw_stream_queue_buffer(self->stream_, newest);
      newest = b;
    }
    if (!newest) return;
    // The buffer returns to the stream only after the copy, since its memory belongs to PipeWire
    // until then.
    self->CopyFrame(newest->buffer);
    pw_stream_queue_buffer(self->stream_, newest);
  }

  void CopyFrame(spa_buffer* buf) {
    if (!buf || buf->n_datas < 1) return;
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
    // Corrupted or empty buffers are skipped, so back_ keeps the last good frame and seq_ does not
    // move.
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;
    spa_data& d = buf->datas[0];
    if (!d.chunk || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) || d.chunk->size == 0) return;

    int w, h;
    {
      std::lock_guard<std::mutex> lock(frame_mu_);
      w = width_;
      h = height_;
    }
    if (w <= 0) return;
    const size_t row = static_cast<size_t>(w) * 4;
    // A stride of 0 or less means tightly packed rows.
    const size_t stride = d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : row;
    const size_t offset = d.chunk->offset;
    // Example: width 1920 gives row 7680; stride 7936, offset 0 and height 1080 need 7936*1079 +
    // 7680 = 8,570,624 bytes, and a buffer whose maxsize is smaller is refused.
    const size_t need = offset + stride * (h - 1) + row;
    if (stride < row || need > d.maxsize) {
      // These flags live in the stream object, so each stream logs a bad layout or an unmappable
      // frame once.
      if (!logged_bad_layout_) {
        Logf(log_, "screen cast: frame layout does not fit its buffer (stride %zu, size %u)\n",
             stride, d.maxsize);
        logged_bad_layout_ = true;
      }
      return;
    }

    const uint8_t* src = static_cast<const uint8_t*>(d.data);
    void* mapped = nullptr;
    size_t mapped_size = 0;
    // A DMA-BUF that PipeWire did not map is mapped here from file offset 0 through mapoffset plus
    // maxsize; its pixels begin at mapoffset.
    if (!src && d.type == SPA_DATA_DmaBuf && d.fd >= 0) {
      mapped_size = d.maxsize + d.mapoffset;
      mapped = mmap(nullptr, mapped_size, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
      if (mapped == MAP_FAILED) {
        if (!logged_unmappable_) {
          Logf(log_, "screen cast: a DMA-BUF frame cannot be mapped: %s\n", strerror(errno));
          logged_unmappable_ = true;
        }
        return;
      }
      // SYNC_START with READ, paired with SYNC_END after the copy, brackets the CPU reads of the
      // buffer.
      dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
      ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
      src = static_cast<const uint8_t*>(mapped) + d.mapoffset;
    }
    if (src) {
      std::lock_guard<std::mutex> lock(frame_mu_);
      // Rows are repacked to exactly width*4 bytes, which is why TakeNewest reports the stride as
      // width*4.
      back_.resize(row * h);
      for (int y = 0; y < h; ++y) {
        memcpy(back_.data() + row * y, src + offset + stride * y, row);
      }
      frame_width_ = w;
      frame_height_ = h;
      // The first copied frame gets 1, so 0 keeps meaning no frame yet to PortalCaptureCore.
      ++seq_;
      cv_.notify_all();
    }
    if (mapped) {
      dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
      ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
      munmap(mapped, mapped_size);
    }
  }

  const LogSink log_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook stream_listener_{};
  bool logged_bad_layout_ = false;  // loop thread only
  bool logged_unmappable_ = false;  // loop thread only

  std::mutex frame_mu_;  // guards everything below
  std::condition_variable cv_;
  // The negotiated size, as opposed to frame_width_ and frame_height_, the size of the frame in
  // back_; they differ after a renegotiation until the next frame is copied.
  int width_ = 0, height_ = 0;  // negotiated size
  bool broken_ = false;
  std::vector<uint8_t> back_;  // newest frame, tightly packed rows
  int frame_width_ = 0, frame_height_ = 0;
  uint64_t seq_ = 0;
};

// The portal session, its stream, and the idle closer. Lock order:
// open_mu_ before the stream's frame lock; the portal is called only with
// open_mu_ held; on_unavailable with no lock held.
class PortalCaptureCore {
 public:
  // The closer thread runs from construction until the destructor sets quit_.
  explicit PortalCaptureCore(PortalCaptureOptions o) : opts_(std::move(o)) {
    closer_ = std::thread([this] { CloserLoop(); });
  }

  // The closer is stopped and joined first, so it cannot close the session concurrently, before
  // the session is closed under open_mu_.
  ~PortalCaptureCore() {
    {
      std::lock_guard<std::mutex> lock(closer_mu_);
      quit_ = true;
    }
    closer_cv_.notify_all();
    closer_.join();
    std::lock_guard<std::mutex> lock(open_mu_);
    CloseLocked();
  }

  bool Grab(ScreenPicture* out) {
    *out = ScreenPicture{};
    // kStarted here means nothing to report.
    ScreenCastOutcome failure = ScreenCastOutcome::kStarted;
    std::string detail;
    {
      std::unique_lock<std::mutex> lock(open_mu_);
      // Once the fallback is chosen, every Grab goes straight to the fallback grabber.
      if (use_fallback_) return opts_.fallback_grabber->Grab(out);
      last_use_ = Clock::now();
      // On failure the lock is released before Report because on_unavailable runs without internal
      // locks. If this very attempt switched to the fallback, the recursive Grab takes the
      // fallback branch at once; otherwise Grab returns false.
      if (!EnsureOpenLocked(&failure, &detail)) {
        const bool fallback = use_fallback_;
        lock.unlock();
        Report(failure, detail);
        return fallback && Grab(out);
      }
      // False only for a broken stream. Closing here leaves failed_at_ unset, so the next Grab
      // tries a new session right away.
      if (!stream_->TakeNewest(&seq_, &front_, &pic_width_, &pic_height_, &pic_stride_)) {
        Logf(opts_.log, "screen cast: the stream ended\n");
        CloseLocked();
        return false;
      }
      // first_wait_done_ limits the wait to the first Grab of a stream; later Grabs with seq_
      // still 0 hand out what front_ holds.
      if (seq_ == 0 && !first_wait_done_) {
        // A new stream: its first frame may wait for a change on screen.
        first_wait_done_ = true;
        stream_->WaitForFrame(seq_, opts_.first_frame_ms);
        stream_->TakeNewest(&seq_, &front_, &pic_width_, &pic_height_, &pic_stride_);
        if (seq_ == 0) {
          // The last session's picture stands in when the size is the same:
          // no frame means nothing changed since; else black.
          const bool keep =
              !front_.empty() && pic_width_ == known_width_ && pic_height_ == known_height_;
          Logf(opts_.log, "screen cast: no frame within %d ms; %s until the screen changes\n",
               opts_.first_frame_ms, keep ? "the last picture" : "black");
          // Example: the last session handed out 1920x1080 and the new stream is 1920x1080 with no
          // frame in first_frame_ms, so front_ is kept; at 2560x1440 instead, front_ becomes
          // 2560*4*1440 zero bytes.
          if (!keep) {
            pic_width_ = known_width_;
            pic_height_ = known_height_;
            pic_stride_ = pic_width_ * 4;
            front_.assign(static_cast<size_t>(pic_stride_) * pic_height_, 0);
          }
        }
      }
      // The monitor's size may change while the stream runs.
      known_width_ = pic_width_;
      known_height_ = pic_height_;
      // out->pixels borrows front_'s buffer; a later Grab can swap that buffer into the stream's
      // back_.
      out->pixels = front_.data();
      out->width = pic_width_;
      out->height = pic_height_;
      out->stride = pic_stride_;
      // No new frame since the last Grab: the picture is the same (a still
      // screen), which spares the conversion.
      if (seq_ != 0 && seq_ == handed_seq_) out->changed_count = 0;
      // Recorded so the next Grab can tell whether seq_ moved; changed_count otherwise keeps the
      // value ScreenPicture{} gave it.
      handed_seq_ = seq_;
      return true;
    }
  }

  Rect PrimaryRect() {
    ScreenCastOutcome failure = ScreenCastOutcome::kStarted;
    std::string detail;
    {
      std::unique_lock<std::mutex> lock(open_mu_);
      if (use_fallback_) return opts_.fallback_info->PrimaryRect();
      // A known size is answered without opening a session; only the first query before any size
      // opens one.
      if (known_width_ > 0) return Rect{0, 0, known_width_, known_height_};
      last_use_ = Clock::now();
      if (EnsureOpenLocked(&failure, &detail)) return Rect{0, 0, known_width_, known_height_};
    }
    Report(failure, detail);
    // use_fallback_ is read here without open_mu_, which is why it is atomic; the recursive call
    // then answers from the fallback info.
    if (use_fallback_.load()) return PrimaryRect();
    return Rect{};
  }

 private:
  // Opens the portal session and its stream unless one is open. False with
  // the outcome to report (kStarted: nothing to report, a recent failure).
  bool EnsureOpenLocked(ScreenCastOutcome* failure, std::string* detail) {
    // A broken stream is closed and replaced by a new session below.
    if (stream_ && !stream_->broken()) return true;
    if (stream_) CloseLocked();
    const Clock::time_point now = Clock::now();
    // Example: with retry_after_ms 3000 and a failure at 0 s, a call at 1 s returns false with
    // kStarted and reports nothing; a call at 3.5 s asks the portal again.
    if (failed_at_ && now - *failed_at_ < std::chrono::milliseconds(opts_.retry_after_ms)) {
      *failure = ScreenCastOutcome::kStarted;
      return false;
    }
    failed_at_.reset();
    if (!opts_.portal) {
      *failure = ScreenCastOutcome::kNoPortal;
      failed_at_ = now;
      return false;
    }
    const std::string token = opts_.token_file.empty() ? "" : ReadRestoreToken(opts_.token_file);
    ScreenCastStream grant;
    const Clock::time_point start = Clock::now();
    const ScreenCastOutcome outcome = opts_.portal->Start(token, &grant, detail);
    if (outcome != ScreenCastOutcome::kStarted) {
      *failure = outcome;
      failed_at_ = Clock::now();
      // Only kNoPortal with both fallbacks present switches for good; refusals and failures are
      // retried after the window.
      if (outcome == ScreenCastOutcome::kNoPortal && opts_.fallback_grabber &&
          opts_.fallback_info) {
        Logf(opts_.log, "screen cast: no portal, capturing the X display instead\n");
        use_fallback_ = true;
      }
      return false;
    }
    portal_open_ = true;
    Logf(opts_.log, "screen cast: portal granted node %u%s\n", grant.node_id,
         token.empty() ? "" : " (restore token given)");
    // The token is written only when it is new and a token file is set; a write failure is logged
    // and the session goes on.
    if (!grant.restore_token.empty() && grant.restore_token != token && !opts_.token_file.empty() &&
        !WriteRestoreToken(opts_.token_file, grant.restore_token)) {
      Logf(opts_.log, "screen cast: cannot keep the restore token in %s\n",
           opts_.token_file.c_str());
    }
    stream_ = std::make_unique<PipeWireStream>(opts_.log);
    int w = 0, h = 0;
    // Both a refused stream and no format within kFormatWaitMs count as kFailed, and close the
    // portal session too.
    if (!stream_->Open(std::move(grant.pipewire_fd), grant.node_id) ||
        !stream_->WaitForFormat(kFormatWaitMs, &w, &h)) {
      *detail = "the PipeWire stream gave no picture format";
      *failure = ScreenCastOutcome::kFailed;
      CloseLocked();
      failed_at_ = Clock::now();
      return false;
    }
    // The stream's negotiated size becomes the known size that PrimaryRect returns.
    known_width_ = w;
    known_height_ = h;
    Logf(opts_.log, "screen cast: stream ready in %lld ms\n",
         static_cast<long long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    return true;
  }

  // Resets the per-stream state so the next stream starts with a first-frame wait; the portal is
  // stopped only if its Start succeeded.
  void CloseLocked() {
    if (stream_) stream_->Close();
    stream_.reset();
    seq_ = 0;  // front_ stays: a still screen's next session may need it
    handed_seq_ = 0;
    first_wait_done_ = false;
    if (portal_open_ && opts_.portal) opts_.portal->Stop();
    portal_open_ = false;
  }

  void Report(ScreenCastOutcome outcome, const std::string& detail) {
    if (outcome == ScreenCastOutcome::kStarted) return;
    // Indexed by the outcome's integer value.
    static const char* const kNames[] = {"started", "no portal", "refused", "failed"};
    Logf(opts_.log, "screen cast unavailable (%s)%s%s\n", kNames[static_cast<int>(outcome)],
         detail.empty() ? "" : ": ", detail.c_str());
    if (opts_.on_unavailable) opts_.on_unavailable(outcome, detail);
  }

  // The closer thread: ends an idle portal session.
  void CloserLoop() {
    // Wakes every 500 ms, so with idle_close_ms 10000 the session closes 10 to 10.5 s after the
    // last use. try_to_lock never blocks behind a Grab, which may wait seconds for a format; a
    // held lock means the session is in use anyway.
    std::unique_lock<std::mutex> lock(closer_mu_);
    while (!quit_) {
      closer_cv_.wait_for(lock, std::chrono::milliseconds(500));
      if (quit_) break;
      std::unique_lock<std::mutex> open(open_mu_, std::try_to_lock);
      if (!open.owns_lock() || !stream_) continue;
      if (Clock::now() - last_use_ > std::chrono::milliseconds(opts_.idle_close_ms)) {
        Logf(opts_.log, "screen cast: idle, closing the portal session\n");
        CloseLocked();
      }
    }
  }

  PortalCaptureOptions opts_;
  std::mutex open_mu_;  // guards everything below up to closer_mu_
  std::unique_ptr<PipeWireStream> stream_;
  bool portal_open_ = false;
  std::atomic<bool> use_fallback_{false};  // set once, under open_mu_
  std::optional<Clock::time_point> failed_at_;
  // Updated by each Grab and by PrimaryRect when it opens a session; compared against
  // idle_close_ms by the closer.
  Clock::time_point last_use_ = Clock::now();
  int known_width_ = 0, known_height_ = 0;
  std::vector<uint8_t> front_;    // the picture Grab handed out
  uint64_t seq_ = 0;              // the stream's frame in front_ (0: none yet)
  uint64_t handed_seq_ = 0;       // seq_ at the last Grab (0: unknown)
  bool first_wait_done_ = false;  // waited for this stream's first frame
  int pic_width_ = 0, pic_height_ = 0, pic_stride_ = 0;

  std::mutex closer_mu_;  // taken before open_mu_ (try_lock only)
  std::condition_variable closer_cv_;
  bool quit_ = false;
  std::thread closer_;
};

// Forwards to the shared core, which may outlive this grabber.
class PortalGrabber : public ScreenGrabber {
 public:
  explicit PortalGrabber(std::shared_ptr<PortalCaptureCore> core) : core_(std::move(core)) {}
  bool Grab(ScreenPicture* out) override { return core_->Grab(out); }

 private:
  std::shared_ptr<PortalCaptureCore> core_;
};

class PortalScreenInfo : public ScreenInfo {
 public:
  explicit PortalScreenInfo(std::shared_ptr<PortalCaptureCore> core) : core_(std::move(core)) {}
  Rect PrimaryRect() override { return core_->PrimaryRect(); }
  // Both axes report a fixed 96 DPI.
  double DpiX() override { return 96; }
  double DpiY() override { return 96; }

 private:
  std::shared_ptr<PortalCaptureCore> core_;
};

}  // namespace

// One core serves both returned parts; it is freed when the last of them goes.
PortalCapture MakePortalScreenCapture(PortalCaptureOptions options) {
  auto core = std::make_shared<PortalCaptureCore>(std::move(options));
  return PortalCapture{std::make_unique<PortalGrabber>(core),
                       std::make_unique<PortalScreenInfo>(core)};
}

// Only the first line is read; a token longer than 512 bytes or holding a control character gives
// an empty string.
std::string ReadRestoreToken(const std::string& path) {
  std::ifstream in(path);
  std::string token;
  if (!in || !std::getline(in, token)) return {};
  // Tokens are short printable strings; anything else is not handed on.
  if (token.size() > 512) return {};
  for (char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  return token;
}

bool WriteRestoreToken(const std::string& path, const std::string& token) {
  const std::string tmp = path + ".tmp";
  // Written to a temporary file then renamed over the path; the temporary is removed after a
  // failed write, close or rename. Mode 0600 applies only when the temporary is created.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = token + "\n";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(fd) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace kv
