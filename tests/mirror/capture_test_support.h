// Helpers for the picture pipeline tests: a main window that records the
// messages sent to it, and an H.264 decoder for looking at what came out.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/main_window_sink.h"

namespace kv::test {

// libx264 reports every open and close on standard error; keep tests quiet.
inline const bool kQuietCodecs = [] {
  av_log_set_level(AV_LOG_ERROR);
  return true;
}();

class RecordingSink : public MainWindowSink {
 public:
  struct Message {
    WindowMessage msg;
    long value;
    std::string text;
  };
  void Send(WindowMessage msg, long value, const std::string& text) override {
    std::lock_guard<std::mutex> lock(lock_);
    messages_.push_back({msg, value, text});
  }
  void Post(WindowMessage msg, long value, const std::string& text) override {
    Send(msg, value, text);
  }
  void ShowMessageBox(const std::string&, const std::string& text) override {
    Send(WindowMessage::kTip, -1, text);
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(lock_);
    return messages_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Message> messages_;
};

// Decodes Annex B packets; keeps the latest picture.
class H264Decoder {
 public:
  H264Decoder() {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ctx_->thread_count = 1;
    avcodec_open2(ctx_, ctx_->codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~H264Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Feeds one packet; true when it produced a picture.
  bool Decode(const uint8_t* data, int size) {
    std::vector<uint8_t> padded(data, data + size);
    padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = size;
    if (avcodec_send_packet(ctx_, packet_) < 0) return false;
    bool got = false;
    AVFrame* next = av_frame_alloc();
    while (avcodec_receive_frame(ctx_, next) == 0) {
      av_frame_unref(frame_);
      av_frame_move_ref(frame_, next);
      got = true;
    }
    av_frame_free(&next);
    return got;
  }
  int width() const { return frame_->width; }
  int height() const { return frame_->height; }
  int Y(int x, int y) const { return frame_->data[0][y * frame_->linesize[0] + x]; }
  int U(int x, int y) const { return frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2]; }
  int V(int x, int y) const { return frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2]; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// Limited-range BT.601 of an sRGB colour, as libswscale computes it.
struct Yuv {
  int y, u, v;
};
inline Yuv ToYuv(int r, int g, int b) {
  return Yuv{static_cast<int>(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0 + 0.5),
             static_cast<int>(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0 + 0.5),
             static_cast<int>(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0 + 0.5)};
}

// The first occurrence of `needle` in a packet, or -1.
inline long Find(const uint8_t* data, int size, std::initializer_list<uint8_t> needle) {
  const std::vector<uint8_t> n(needle);
  for (int i = 0; i + static_cast<int>(n.size()) <= size; ++i) {
    if (std::equal(n.begin(), n.end(), data + i)) return i;
  }
  return -1;
}

}  // namespace kv::test
