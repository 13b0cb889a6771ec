// The contract between a mirroring session and the picture pipeline (screen
// capture with the cursor, six-band colour conversion, H.264 encoder).
#pragma once

#include <cstdint>
#include <memory>

namespace kv {

// Frames per second of an encode setting (1 High Quality 20, 2 Standard 25,
// 3 High Speed 30, anything else 25). Sessions capture at most this often.
inline int FrameRateForSetting(int encode_setting) {
  switch (encode_setting) {
    case 1: return 20;
    case 2: return 25;
    case 3: return 30;
    default: return 25;
  }
}

// The YUV matrix of an encode size: BT.709 for HD pictures (1280 wide or 720
// high and more), BT.601 for smaller ones, limited range either way. The
// converter and the encoder's colour description both follow it, so players
// that pick the matrix by size and players that read the description agree.
inline bool UsesBt709(int width, int height) { return width >= 1280 || height >= 720; }

// One encoded H.264 packet in Annex B form. The bytes live in the session's
// 1 MiB output buffer and stay valid until the session's next Step.
struct EncodedPacket {
  const uint8_t* data = nullptr;
  int size = 0;  // 0: the encoder gave nothing for this picture
  bool key = false;
};

// Per-session capture and encode state (capture buffers, YUV picture, output
// buffer, time sums). Destroying it is the capture part of the session
// teardown: it waits for the session's conversion jobs and frees everything.
// Used by the session thread only.
class VideoPipelineSession {
 public:
  virtual ~VideoPipelineSession() = default;

  enum StepResult : int {
    kOk = 1,              // *out filled (its size may be 0)
    kEncoderFailed = 0,   // the encoder could not be opened; the tip went to the main window
    kCaptureFailed = -1,  // the display is gone; the session should end
  };
  // One capture-convert-encode step at this session's encode size. Takes the
  // capture lock inside and releases it after the encoder call. The encoder is
  // reopened for the session's first picture (header_sent false and no encoder
  // use yet) and whenever the encode size differs from the open one.
  virtual StepResult Step(bool header_sent, EncodedPacket* out) = 0;

  // Milliseconds spent capturing+converting / encoding since the last call.
  virtual double TakeCaptureMs() = 0;
  virtual double TakeEncodeMs() = 0;
};

// Program-wide: encoder context, scaler set and conversion workers, shared by
// every session. Thread-safe: sessions may overlap while an old one tears down.
class VideoPipeline {
 public:
  virtual ~VideoPipeline() = default;
  virtual std::unique_ptr<VideoPipelineSession> NewSession(int encode_width,
                                                           int encode_height) = 0;
};

}  // namespace kv
