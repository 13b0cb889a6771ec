// An H.264 (Annex B) decoder over libavcodec, the conversion of FLV's AVC
// payloads back to Annex B, and PNG output of a decoded picture. The library
// kv_receiver_codec; used by the reference receiver and by tests.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::receiver {

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  int errors() const { return errors_; }

  // Feeds one access unit (or parameter sets); calls `on_frame` for every
  // picture that comes out. Returns the number of pictures.
  int Decode(const uint8_t* data, size_t len, const std::function<void(const AVFrame&)>& on_frame);

  // Feeds one access unit and keeps the last picture that came out; true when
  // one did.
  bool Decode(const uint8_t* data, size_t len);
  // The kept picture: size and the luma and chroma samples at a pixel (4:2:0).
  int width() const { return latest_->width; }
  int height() const { return latest_->height; }
  int Y(int x, int y) const { return latest_->data[0][y * latest_->linesize[0] + x]; }
  int U(int x, int y) const { return latest_->data[1][(y / 2) * latest_->linesize[1] + x / 2]; }
  int V(int x, int y) const { return latest_->data[2][(y / 2) * latest_->linesize[2] + x / 2]; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  FramePtr latest_;
  int errors_ = 0;
};

// The SPS and PPS of an AVC decoder configuration record in Annex B form.
std::vector<uint8_t> AvcRecordToAnnexB(const uint8_t* rec, size_t len);

// 4-byte length prefixed NAL units to Annex B. Empty on a malformed payload.
std::vector<uint8_t> LengthPrefixedToAnnexB(const uint8_t* data, size_t len);

// The RGB value of one pixel of a decoded picture (BT.601 limited range).
struct Rgb {
  int r, g, b;
};
Rgb PixelAt(const AVFrame& f, int x, int y);

// Writes a decoded picture as a PNG file (RGB, libavcodec's PNG encoder).
bool WritePng(const AVFrame& f, const std::string& path);

}  // namespace kv::receiver
