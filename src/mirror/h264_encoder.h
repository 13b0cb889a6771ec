// The program's one H.264 encoder: libavcodec's libx264, tuned for the lowest
// latency, with parameters that follow the user's encode setting. Not
// thread-safe: the capture lock guards it.
#pragma once

#include <cstdint>
#include <memory>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

namespace kv {

// Rate parameters of an encode setting; has_rate false leaves qmax and the
// bit rate at the library's defaults.
struct EncoderRate {
  bool has_rate = false;
  int qmax = 0;
  int64_t bit_rate = 0;
  int fps = 25;
  int gop_size = 75;
};
EncoderRate EncoderRateForSetting(int encode_setting);

class H264Encoder {
 public:
  H264Encoder();
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Why an open failed: stage 1 no H.264 encoder, 2 no context, 3 the
  // context did not open (code: the library's error code; an odd or
  // oversized picture gives AVERROR(EINVAL)).
  struct OpenFailure {
    int stage = 0;
    int code = 0;
  };
  // Closes any previous context and opens a new one; false with *failure.
  // The stream describes its colours (UsesBt709 of the size, limited range)
  // and, when the source size is given, the sample aspect ratio that shows
  // the picture at the source's shape.
  bool Open(int encode_setting, int width, int height, OpenFailure* failure, int source_width = 0,
            int source_height = 0);
  void Close();
  bool is_open() const { return open_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The open context, for reading back what was set (null when closed).
  const AVCodecContext* context() const { return ctx_; }

  // Encodes one YUV 4:2:0 planar picture held in `picture` (a reference-
  // counted buffer, so libavcodec takes it without a copy) with the given
  // plane pointers and line sizes. Presentation times count up from 0 with
  // every open. Returns the packet's size (>0) with *packet filled, 0 when the
  // encoder gave nothing for this picture, or a negative error code.
  int Encode(AVBufferRef* picture, uint8_t* const planes[3], const int strides[3],
             AVPacket* packet);

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool open_ = false;
  int width_ = 0, height_ = 0;
  int64_t next_pts_ = 0;
};

}  // namespace kv
