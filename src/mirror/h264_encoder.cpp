/*
 * Wraps a libavcodec H.264 encoder context for one picture size at a time. EncoderRateForSetting
 * turns the encode setting into rate values. Open closes any earlier context, validates the size,
 * configures colour, aspect and x264 options, and resets the frame counter. Encode takes one
 * YUV420P picture held in a reference-counted buffer and returns the size of at most one packet.
 */
#include "mirror/h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

#include "mirror/video_pipeline.h"

namespace kv {

EncoderRate EncoderRateForSetting(int encode_setting) {
  // Settings 1 to 3 carry a rate, so Open applies their qmax and bit rate. Any other setting sets
  // only the frame rate and keyframe interval.
  switch (encode_setting) {
    case 1:
      return EncoderRate{true, 15, 4000000, 20, 60};
    case 2:
      return EncoderRate{true, 20, 2000000, 25, 75};
    case 3:
      return EncoderRate{true, 25, 1000000, 30, 90};
    default:
      return EncoderRate{false, 0, 0, 25, 75};
  }
}

H264Encoder::H264Encoder() : frame_(av_frame_alloc()) {}

H264Encoder::~H264Encoder() {
  Close();
  av_frame_free(&frame_);
}

void H264Encoder::Close() {
  avcodec_free_context(&ctx_);
  open_ = false;
  width_ = height_ = 0;
}

bool H264Encoder::Open(int encode_setting, int width, int height, OpenFailure* failure,
                       int source_width, int source_height) {
  // Closing first means a reopen frees the old context. Failure stage 1 means no encoder, 2 an
  // allocation failure, and 3 a bad size or a failed open.
  Close();
  *failure = OpenFailure{};
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!codec) {
    *failure = OpenFailure{1, -1};
    return false;
  }
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_ || !frame_) {
    *failure = OpenFailure{2, -2};
    return false;
  }
  // Both sides must be even because 4:2:0 chroma halves them, and each side can be at most 8192.
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > 8192 ||
      height > 8192) {
    Close();
    *failure = OpenFailure{3, AVERROR(EINVAL)};
    return false;
  }
  const EncoderRate rate = EncoderRateForSetting(encode_setting);
  // The divisor of the rate values is the session's core count, always 1.
  if (rate.has_rate) {
    ctx_->qmax = rate.qmax;
    ctx_->bit_rate = rate.bit_rate;
  }
  // The time base is 1/fps and pts counts frames, so frame n sits at n/fps seconds for rate
  // control.
  ctx_->time_base = AVRational{1, rate.fps};
  ctx_->gop_size = rate.gop_size;
  ctx_->codec_type = AVMEDIA_TYPE_VIDEO;
  ctx_->width = width;
  ctx_->height = height;
  ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
  // Colour tags follow UsesBt709's choice; the range is limited either way.
  const bool bt709 = UsesBt709(width, height);
  ctx_->color_range = AVCOL_RANGE_MPEG;
  ctx_->color_primaries = bt709 ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
  ctx_->color_trc = bt709 ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
  ctx_->colorspace = bt709 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
  // Sizes are rounded to multiples of 32, so the pixels are not square: a
  // 1920x1080 screen sent as 1280x704 has samples of 44:45.
  if (source_width > 0 && source_height > 0) {
    // The aspect ratio is source_width*height : source_height*width, computed in 64 bits. For
    // 1920x1080 sent as 1280x704 that is 1351680:1382400, which reduces to 44:45.
    av_reduce(&ctx_->sample_aspect_ratio.num, &ctx_->sample_aspect_ratio.den,
              static_cast<int64_t>(source_width) * height,
              static_cast<int64_t>(source_height) * width, 65535);
  }
  // With no B-frames the encoder does not reorder frames.
  ctx_->max_b_frames = 0;
  ctx_->qmin = 10;
  ctx_->max_qdiff = 4;
  ctx_->qcompress = 0.6f;
  ctx_->me_range = 16;
  ctx_->thread_count = 4;
  ctx_->thread_type = FF_THREAD_SLICE;
  av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx_->priv_data, "x264opts", "no-mbtree:sync-lookahead=0:sliced-threads", 0);
  const int rc = avcodec_open2(ctx_, codec, nullptr);
  if (rc < 0) {
    Close();
    *failure = OpenFailure{3, rc};
    return false;
  }
  open_ = true;
  width_ = width;
  height_ = height;
  next_pts_ = 0;
  return true;
}

int H264Encoder::Encode(AVBufferRef* picture, uint8_t* const planes[3], const int strides[3],
                        AVPacket* packet) {
  if (!open_) return AVERROR(EINVAL);
  av_frame_unref(frame_);
  // The frame takes its own reference to the caller's buffer, and the plane pointers must point
  // into that buffer. The unref after sending drops this reference again.
  frame_->buf[0] = av_buffer_ref(picture);
  if (!frame_->buf[0]) return AVERROR(ENOMEM);
  for (int i = 0; i < 3; ++i) {
    frame_->data[i] = planes[i];
    frame_->linesize[i] = strides[i];
  }
  frame_->width = width_;
  frame_->height = height_;
  frame_->format = AV_PIX_FMT_YUV420P;
  // Rate control needs increasing times; the stream's own timestamps are
  // the sender's clock and do not come from here.
  frame_->pts = next_pts_++;
  int rc = avcodec_send_frame(ctx_, frame_);
  av_frame_unref(frame_);
  if (rc < 0) return rc;
  rc = avcodec_receive_packet(ctx_, packet);
  // EAGAIN means the encoder holds no packet yet, which is reported as 0 bytes to send.
  if (rc == AVERROR(EAGAIN)) return 0;
  if (rc < 0) return rc;
  return packet->size;
}

}  // namespace kv
