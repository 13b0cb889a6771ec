// A picture pipeline for the mirror server's tests: instead of the screen it
// encodes a synthetic picture (a colour field with a moving bar) with
// libavcodec's libx264 and the program's encoder options, so real H.264
// flows through the server. Header-only; used by mirror_tests and by the
// test server program.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "mirror/video_pipeline.h"

namespace kv::testing {

struct SyntheticPipelineOptions {
  int encode_setting = 3;
  // The picture's colour in YUV (a bar of the inverse luma moves across it).
  uint8_t y = 81, u = 90, v = 240;  // red
  // Step results forced for tests: after this many steps the capture fails
  // (-1: never); every encoder open fails.
  int capture_fails_after = -1;
  bool encoder_fails = false;
  // Milliseconds each step sleeps (a slow machine).
  int step_sleep_ms = 0;
};

class SyntheticPipeline : public VideoPipeline {
 public:
  explicit SyntheticPipeline(SyntheticPipelineOptions o = {}) : o_(o) {}

  std::unique_ptr<VideoPipelineSession> NewSession(int w, int h) override;

  std::atomic<int> sessions_open{0};  // live VideoPipelineSession objects
  std::atomic<int> steps{0};
  std::mutex capture_lock;  // sessions never encode at the same time
  const SyntheticPipelineOptions& options() const { return o_; }

 private:
  SyntheticPipelineOptions o_;
};

class SyntheticSession : public VideoPipelineSession {
 public:
  SyntheticSession(SyntheticPipeline& p, int w, int h) : p_(p), w_(w), h_(h) { ++p_.sessions_open; }
  ~SyntheticSession() override {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    --p_.sessions_open;
  }

  StepResult Step(bool /*header_sent*/, EncodedPacket* out) override {
    *out = EncodedPacket{};
    const auto& o = p_.options();
    if (o.step_sleep_ms > 0) {
      struct timespec ts {
        o.step_sleep_ms / 1000, (o.step_sleep_ms % 1000) * 1000000L
      };
      nanosleep(&ts, nullptr);
    }
    std::lock_guard<std::mutex> g(p_.capture_lock);
    ++p_.steps;
    if (o.capture_fails_after >= 0 && steps_ >= o.capture_fails_after) return kCaptureFailed;
    ++steps_;
    if (!ctx_ && !Open()) return kEncoderFailed;
    Paint();
    frame_->pts = pts_++;
    if (avcodec_send_frame(ctx_, frame_) < 0) return kOk;
    if (avcodec_receive_packet(ctx_, pkt_) < 0) return kOk;
    if (pkt_->size > 0 && static_cast<size_t>(pkt_->size) <= out_.size()) {
      std::memcpy(out_.data(), pkt_->data, pkt_->size);
      out->data = out_.data();
      out->size = pkt_->size;
      out->key = (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
    }
    av_packet_unref(pkt_);
    return kOk;
  }
  double TakeCaptureMs() override { return 0.5; }
  double TakeEncodeMs() override { return 1.5; }

 private:
  bool Open() {
    const auto& o = p_.options();
    if (o.encoder_fails) return false;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    const int fps = FrameRateForSetting(o.encode_setting);
    ctx_->width = w_;
    ctx_->height = h_;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, fps};
    ctx_->framerate = AVRational{fps, 1};
    ctx_->gop_size = 3 * fps;
    ctx_->max_b_frames = 0;
    ctx_->bit_rate = 1000000;
    ctx_->thread_count = 1;
    av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx_->priv_data, "x264opts", "no-mbtree:sync-lookahead=0:sliced-threads", 0);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      avcodec_free_context(&ctx_);
      return false;
    }
    frame_ = av_frame_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = w_;
    frame_->height = h_;
    av_frame_get_buffer(frame_, 0);
    pkt_ = av_packet_alloc();
    out_.resize(1 << 20);
    return true;
  }
  void Paint() {
    const auto& o = p_.options();
    av_frame_make_writable(frame_);
    const int bar = static_cast<int>((pts_ * 8) % w_);
    for (int y = 0; y < h_; ++y) {
      uint8_t* row = frame_->data[0] + y * frame_->linesize[0];
      std::memset(row, o.y, w_);
      for (int x = bar; x < bar + 16 && x < w_; ++x) row[x] = static_cast<uint8_t>(255 - o.y);
    }
    for (int y = 0; y < h_ / 2; ++y) {
      std::memset(frame_->data[1] + y * frame_->linesize[1], o.u, w_ / 2);
      std::memset(frame_->data[2] + y * frame_->linesize[2], o.v, w_ / 2);
    }
  }

  SyntheticPipeline& p_;
  int w_, h_;
  int steps_ = 0;
  int64_t pts_ = 0;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  std::vector<uint8_t> out_;
};

inline std::unique_ptr<VideoPipelineSession> SyntheticPipeline::NewSession(int w, int h) {
  return std::make_unique<SyntheticSession>(*this, w, h);
}

}  // namespace kv::testing
