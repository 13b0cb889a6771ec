// Every step of every session runs on that session's thread and holds the
// capture lock from the encoder check to the end of the encoder call, so two
// sessions that overlap for a moment never grab, convert or encode at once.
//
// A step converts only the bands that changed since the session's own last
// conversion (the grabber says which rows changed; the program-wide band
// record turns that into bands per session, since another session may have
// grabbed in between), and encodes only when something changed or the
// encode schedule asks for a picture of the still screen.
#include "mirror/capture_pipeline.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "mirror/conversion_workers.h"
#include "mirror/game_capture.h"
#include "mirror/h264_encoder.h"
#include "mirror/picture_changes.h"
#include "mirror/scaler_set.h"
#include "core/log.h"
#include "core/main_window_sink.h"
#include "core/program_state.h"
#include "core/string_table.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

namespace kv {
namespace {

constexpr int kOutputBufferSize = 1048576;

using Clock = std::chrono::steady_clock;
double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferDeleter {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

// Program-wide state, guarded by the capture lock (the workers have their
// own job lock). Shared with the sessions so that a session outliving the
// pipeline finds it stopped instead of gone.
struct PipelineCore {
  PipelineCore(ProgramState& s, MainWindowSink& w, const StringTable& t,
               std::unique_ptr<ScreenGrabber> g, std::unique_ptr<GameCapture> gc)
      : state(s), sink(w), strings(t), grabber(std::move(g)), game(std::move(gc)), workers(s) {}

  ProgramState& state;
  MainWindowSink& sink;
  const StringTable& strings;
  std::unique_ptr<ScreenGrabber> grabber;
  std::unique_ptr<GameCapture> game;    // Game Mode's frame source, if any
  int screen_width = 0, screen_height = 0;  // of the last screen grab
  bool last_from_game = false;              // the last picture was a Game Mode frame
  H264Encoder encoder;
  uint64_t encoder_owner = 0;  // id of the session that opened the encoder
  std::unique_ptr<ScalerSet> scalers;
  BandChanges changes;  // what every grab changed, for the sessions' pictures
  ConversionWorkers workers;
  uint64_t next_session_id = 1;
  int live_sessions = 0;  // sessions made and not yet destroyed
  bool stopped = false;

  // Closes the encoder, drops the scaler set and opens the encoder for this
  // size and the current encode setting (the source size gives the sample
  // aspect ratio). On failure logs, fills in the tip for the main window and
  // returns false. Capture lock held: the caller sends the tip after
  // releasing it (the main thread takes the capture lock for menu commands,
  // so sending with it held could wait forever).
  bool ReopenEncoder(uint64_t session_id, int width, int height, int source_width,
                     int source_height, std::string* tip_out) {
    encoder.Close();
    scalers.reset();
    encoder_owner = 0;
    H264Encoder::OpenFailure failure;
    if (!encoder.Open(state.settings.encode_setting.load(), width, height, &failure, source_width,
                      source_height)) {
      switch (failure.stage) {
        case 1:
          KV_LOG(0, "h264 find error\n");
          break;
        case 2:
          KV_LOG(0, "h264 alloc error\n");
          break;
        default:
          KV_LOG(failure.code, "h264 open error\n");
          break;
      }
      char tip[512];
      std::snprintf(tip, sizeof tip, "%s %d-%d", strings.Get("IDS_LOGOPENH264FAILURE").c_str(),
                    failure.stage, failure.code);
      *tip_out = tip;
      return false;
    }
    encoder_owner = session_id;
    workers.Start(kBandCount);
    return true;
  }
};

class CaptureSession final : public VideoPipelineSession {
 public:
  CaptureSession(std::shared_ptr<PipelineCore> core, uint64_t id, int width, int height)
      : core_(std::move(core)), id_(id), width_(width), height_(height) {}

  ~CaptureSession() override {
    // The session's conversion jobs all ended inside its last Step; what is
    // left is to close the encoder if it is still this session's (the next
    // session opens its own anyway) and free the buffers. The last session
    // also lets the grabber release its screen copy: an idle program keeps
    // none of it. The conversion workers stay: new threads every session
    // leave glibc arenas behind, and the resident size grew with each one.
    {
      std::lock_guard<std::mutex> lock(core_->state.capture_lock);
      if (core_->encoder_owner == id_) {
        core_->encoder_owner = 0;
        core_->encoder.Close();
        core_->scalers.reset();
      }
      if (core_->game) core_->game->UnregisterUser();
      if (--core_->live_sessions == 0 && !core_->stopped) {
        core_->encoder_owner = 0;
        core_->encoder.Close();
        core_->scalers.reset();
        if (core_->grabber) core_->grabber->Release();
      }
    }
    picture_.reset();
    output_.reset();
    packet_.reset();
    // Session threads and the encoder's threads free into glibc's per-thread
    // arenas, which keep the memory and fragment over many sessions: hand
    // what is free back to the system.
    malloc_trim(0);
  }

  // Runs on the session thread.
  StepResult Step(bool header_sent, EncodedPacket* out) override {
    *out = EncodedPacket{};
    const Clock::time_point start = Clock::now();
    std::unique_lock<std::mutex> lock(core_->state.capture_lock);
    PipelineCore& core = *core_;
    if (core.stopped) return kCaptureFailed;
    if (packet_) av_packet_unref(packet_.get());

    // The encoder starts afresh for a session's first picture, for a new
    // size, and when another session used it in between (its pictures would
    // otherwise become references this session's receiver never saw).
    // The picture is grabbed first: its size gives the stream's sample
    // aspect ratio.
    ScreenPicture pic;
    const bool from_game = GameFrame(core, &pic);
    if (!from_game) {
      if (!core.grabber || !core.grabber->Grab(&pic)) {
        KV_LOG(0, "screen capture failed\n");
        return kCaptureFailed;
      }
      core.screen_width = pic.width;
      core.screen_height = pic.height;
    }
    // The grabber says what changed since its own previous grab; after a
    // Game Mode frame every band shows the program's window instead.
    const bool source_switched = from_game != core.last_from_game;
    core.last_from_game = from_game;
    const H264Encoder& enc = core.encoder;
    bool new_stream = false;
    if (!enc.is_open() || enc.width() != width_ || enc.height() != height_ ||
        (!header_sent && use_count_ == 0) || core.encoder_owner != id_) {
      new_stream = true;
      std::string tip;
      if (!core.ReopenEncoder(id_, width_, height_, pic.width, pic.height, &tip)) {
        lock.unlock();
        core.sink.Send(WindowMessage::kTip, 0, tip);
        return kEncoderFailed;
      }
      ++use_count_;
    }
    unsigned touched = kAllBands;
    if (!core.scalers || !core.scalers->Matches(pic.width, pic.height, width_, height_)) {
      core.scalers.reset();
      core.scalers = ScalerSet::Build(pic.width, pic.height, width_, height_);
      if (!core.scalers) {
        KV_LOG(0, "cannot convert %dx%d to %dx%d\n", pic.width, pic.height, width_, height_);
        return kCaptureFailed;
      }
    } else if (!source_switched) {
      touched = BandsTouched(core.scalers->bands(), pic.changed, pic.changed_count);
    }
    core.changes.Record(touched);
    if (!AllocatePicture()) return kCaptureFailed;

    // One job per band to convert; the bands split only along rows, so no
    // two workers write the same bytes.
    const int y_size = width_ * height_;
    uint8_t* yuv = picture_->data;
    const unsigned pending = core.changes.Since(converted_grab_);
    std::vector<ConversionJob> jobs;
    for (int i = 0; i < kBandCount; ++i) {
      if (!(pending & (1u << i))) continue;
      const Band& b = core.scalers->band(i);
      ConversionJob& j = jobs.emplace_back();
      j.scaler = core.scalers->scaler(i);
      j.src_rows = b.src_rows;
      j.src = pic.pixels + static_cast<long>(b.src_row) * pic.stride;
      j.src_stride = pic.stride;
      j.dst[0] = yuv + static_cast<long>(width_) * b.dst_row;
      j.dst[1] = yuv + y_size + static_cast<long>(width_) * b.dst_row / 4;
      j.dst[2] = yuv + y_size * 5 / 4 + static_cast<long>(width_) * b.dst_row / 4;
      j.dst_stride[0] = width_;
      j.dst_stride[1] = j.dst_stride[2] = width_ / 2;
    }
    // Run also with no jobs: it says when the workers are ending.
    if (!core.workers.Run(jobs)) return kCaptureFailed;
    converted_grab_ = core.changes.grab();
    capture_ms_ += MsSince(start);
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count();
    if (!schedule_.ShouldEncode(new_stream, pending != 0, now_ms)) return kOk;

    const Clock::time_point encode_start = Clock::now();
    if (!output_) output_ = std::make_unique<uint8_t[]>(kOutputBufferSize);
    if (!packet_) packet_.reset(av_packet_alloc());
    if (!packet_) return kCaptureFailed;
    uint8_t* planes[3] = {yuv, yuv + y_size, yuv + y_size * 5 / 4};
    const int strides[3] = {width_, width_ / 2, width_ / 2};
    const int n = core.encoder.Encode(picture_.get(), planes, strides, packet_.get());
    ++use_count_;
    const bool key = n > 0 && (packet_->flags & AV_PKT_FLAG_KEY);
    lock.unlock();
    encode_ms_ += MsSince(encode_start);

    if (n > 0) {
      // The packet goes into the session's output buffer; one that would
      // not fit is handed on from the encoder's own buffer instead of lost.
      if (n <= kOutputBufferSize) {
        std::memcpy(output_.get(), packet_->data, n);
        out->data = output_.get();
        av_packet_unref(packet_.get());
      } else {
        out->data = packet_->data;
      }
      out->size = n;
      out->key = key;
    }
    return kOk;
  }

  double TakeCaptureMs() override { return std::exchange(capture_ms_, 0.0); }
  double TakeEncodeMs() override { return std::exchange(encode_ms_, 0.0); }

 private:
  // Game Mode: the capture helper's frame, when it has one (else the screen
  // grab is used for this frame). Capture lock held.
  static bool GameFrame(PipelineCore& core, ScreenPicture* pic) {
    if (!core.game) return false;
    if (core.state.settings.capture_mode != 2) {
      core.game->Pause();  // switched to Graphic Mode: the helper stops publishing
      return false;
    }
    return core.game->Frame(core.screen_width, core.screen_height, pic);
  }

  // The YUV picture of the encode size: luma 0, chroma 128 when new. It is
  // reference-counted so the encoder takes it without copying.
  bool AllocatePicture() {
    if (picture_) return true;
    const size_t size = static_cast<size_t>(width_) * height_ * 3 / 2;
    picture_.reset(av_buffer_alloc(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!picture_) return false;
    std::memset(picture_->data, 0, static_cast<size_t>(width_) * height_);
    std::memset(picture_->data + static_cast<size_t>(width_) * height_, 128,
                size - static_cast<size_t>(width_) * height_ + AV_INPUT_BUFFER_PADDING_SIZE);
    return true;
  }

  std::shared_ptr<PipelineCore> core_;
  const uint64_t id_;
  const int width_, height_;
  int use_count_ = 0;            // encoder opens and encode calls of this session
  uint64_t converted_grab_ = 0;  // the grab this session's picture shows (0: none yet)
  EncodeSchedule schedule_;
  std::unique_ptr<AVBufferRef, BufferDeleter> picture_;
  std::unique_ptr<uint8_t[]> output_;  // the 1 MiB output buffer
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
  double capture_ms_ = 0, encode_ms_ = 0;
};

class CapturePipeline final : public VideoPipeline {
 public:
  explicit CapturePipeline(std::shared_ptr<PipelineCore> core) : core_(std::move(core)) {}
  ~CapturePipeline() override {
    std::unique_ptr<GameCapture> game;
    {
      std::lock_guard<std::mutex> lock(core_->state.capture_lock);
      core_->stopped = true;
      core_->encoder.Close();
      core_->scalers.reset();
      game = std::move(core_->game);
    }
    game.reset();  // joins its threads, which take the capture lock
    core_->workers.Stop();
  }

  // Called on the mirror server's thread.
  std::unique_ptr<VideoPipelineSession> NewSession(int encode_width, int encode_height) override {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(core_->state.capture_lock);
      id = core_->next_session_id++;
      ++core_->live_sessions;
      if (core_->game && core_->state.settings.capture_mode == 2) core_->game->RegisterUser();
    }
    return std::make_unique<CaptureSession>(core_, id, encode_width, encode_height);
  }

 private:
  std::shared_ptr<PipelineCore> core_;
};

}  // namespace

std::unique_ptr<VideoPipeline> MakeVideoPipeline(ProgramState& state, MainWindowSink& sink,
                                                 const StringTable& strings,
                                                 std::unique_ptr<ScreenGrabber> grabber,
                                                 std::unique_ptr<GameCapture> game) {
  return std::make_unique<CapturePipeline>(std::make_shared<PipelineCore>(
      state, sink, strings, std::move(grabber), std::move(game)));
}

}  // namespace kv
