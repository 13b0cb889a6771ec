/*
 * Wraps libavcodec's H.264 decoder for single-threaded, low-delay decoding of Annex B input. It
 * converts the two FLV/AVC payload forms, the configuration record and length-prefixed NAL units,
 * into Annex B by writing a 4-byte start code before each unit. It also turns a decoded picture
 * into RGB through libswscale, either to read one pixel or to write a whole PNG file. The decoder
 * reuses one packet, which points at a padded copy of the input only for the length of a call. The
 * bool Decode overload builds on the callback overload and keeps a reference to the last picture.
 */
#include "receiver/h264_decoder.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>

namespace kv::receiver {
namespace {

void AppendStartCode(std::vector<uint8_t>* out) {
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  out->insert(out->end(), kStart, kStart + 4);
}

}  // namespace

// A single thread avoids frame-threading delay, and LOW_DELAY asks for pictures as early as
// possible. If opening fails, ctx_ is freed back to null; ok() reports that and Decode then
// returns 0.
H264Decoder::H264Decoder() : latest_(av_frame_alloc()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return;
  ctx_ = avcodec_alloc_context3(codec);
  ctx_->thread_count = 1;
  ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
  pkt_ = av_packet_alloc();
}

H264Decoder::~H264Decoder() {
  avcodec_free_context(&ctx_);
  av_packet_free(&pkt_);
}

int H264Decoder::Decode(const uint8_t* data, size_t len,
                        const std::function<void(const AVFrame&)>& on_frame) {
  if (!ctx_) return 0;
  // libavcodec reads past the end of its input, so the data is copied into a buffer with
  // AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes after it; the packet size stays the unpadded length.
  std::vector<uint8_t> padded(len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::copy(data, data + len, padded.begin());
  pkt_->data = padded.data();
  pkt_->size = static_cast<int>(len);
  // A rejected packet only counts as an error; pictures already inside the decoder are still
  // drained below.
  if (avcodec_send_packet(ctx_, pkt_) < 0) ++errors_;
  int n = 0;
  FramePtr frame(av_frame_alloc());
  // Takes every picture available now. The frame is unreferenced after each callback, so on_frame
  // must ref or clone it to keep it.
  while (avcodec_receive_frame(ctx_, frame.get()) == 0) {
    ++n;
    on_frame(*frame);
    av_frame_unref(frame.get());
  }
  // The packet must not keep pointing at the padded buffer, which is freed on return.
  pkt_->data = nullptr;
  pkt_->size = 0;
  return n;
}

bool H264Decoder::Decode(const uint8_t* data, size_t len) {
  // latest_ takes a new reference to each picture, dropping the previous one, so it ends on the
  // last picture of this call.
  return Decode(data, len, [this](const AVFrame& f) {
           av_frame_unref(latest_.get());
           av_frame_ref(latest_.get(), &f);
         }) > 0;
}

std::vector<uint8_t> AvcRecordToAnnexB(const uint8_t* rec, size_t len) {
  std::vector<uint8_t> out;
  if (len < 7) return out;
  // Skips the five fixed bytes (version, profile, compatibility, level, length size). Then comes a
  // 5-bit SPS count and an 8-bit PPS count; each unit has a 16-bit big-endian length.
  size_t at = 5;
  for (int kind = 0; kind < 2 && at < len; ++kind) {
    int count = kind == 0 ? (rec[at] & 0x1F) : rec[at];
    ++at;
    for (int i = 0; i < count && at + 2 <= len; ++i) {
      size_t n = (static_cast<size_t>(rec[at]) << 8) | rec[at + 1];
      at += 2;
      // A truncated unit ends the conversion and returns the units converted so far.
      if (at + n > len) return out;
      AppendStartCode(&out);
      out.insert(out.end(), rec + at, rec + at + n);
      at += n;
    }
  }
  return out;
}

// Example: 00 00 00 02 AA BB becomes 00 00 00 01 AA BB.
std::vector<uint8_t> LengthPrefixedToAnnexB(const uint8_t* data, size_t len) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at + 4 <= len) {
    size_t n = (static_cast<size_t>(data[at]) << 24) | (static_cast<size_t>(data[at + 1]) << 16) |
               (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
    at += 4;
    // Comparing against len - at avoids overflow from a huge length; one bad length empties the
    // whole result.
    if (n > len - at) return {};
    AppendStartCode(&out);
    out.insert(out.end(), data + at, data + at + n);
    at += n;
  }
  // Trailing bytes too short for a length field also count as malformed.
  if (at != len) return {};
  return out;
}

// Converts the whole picture to RGB24 at the same size with point sampling, only to read one
// pixel. Out-of-range coordinates or a failed conversion give black.
Rgb PixelAt(const AVFrame& f, int x, int y) {
  Rgb out{0, 0, 0};
  if (x < 0 || y < 0 || x >= f.width || y >= f.height) return out;
  SwsContext* sws =
      sws_getContext(f.width, f.height, static_cast<AVPixelFormat>(f.format), f.width, f.height,
                     AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
  if (sws == nullptr) return out;
  std::vector<uint8_t> rgb(static_cast<size_t>(f.width) * f.height * 3);
  uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {f.width * 3, 0, 0, 0};
  sws_scale(sws, f.data, f.linesize, 0, f.height, dst, dst_stride);
  sws_freeContext(sws);
  const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * f.width + x) * 3;
  return Rgb{p[0], p[1], p[2]};
}

// Converts with bicubic filtering into a frame with its own buffer, then encodes it as one PNG
// packet. Returns true only when the whole packet is written and the file closes cleanly.
bool WritePng(const AVFrame& f, const std::string& path) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) return false;
  FramePtr rgb(av_frame_alloc());
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = f.width;
  rgb->height = f.height;
  if (av_frame_get_buffer(rgb.get(), 0) < 0) return false;
  SwsContext* sws =
      sws_getContext(f.width, f.height, static_cast<AVPixelFormat>(f.format), f.width, f.height,
                     AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (sws == nullptr) return false;
  sws_scale(sws, f.data, f.linesize, 0, f.height, rgb->data, rgb->linesize);
  sws_freeContext(sws);

  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = f.width;
  ctx->height = f.height;
  ctx->pix_fmt = AV_PIX_FMT_RGB24;
  ctx->time_base = AVRational{1, 25};
  bool ok = false;
  AVPacket* pkt = av_packet_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0 && avcodec_send_frame(ctx, rgb.get()) == 0 &&
      avcodec_receive_packet(ctx, pkt) == 0) {
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
      ok = std::fwrite(pkt->data, 1, pkt->size, out) == static_cast<size_t>(pkt->size);
      ok = (std::fclose(out) == 0) && ok;
    }
  }
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok;
}

}  // namespace kv::receiver
