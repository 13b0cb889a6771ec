// Sound capture for the mirroring sessions: records the computer's sound
// from the default recording device (which the cable selection has pointed
// at the virtual audio cable) as 16-bit stereo in tenths of a second and
// hands every tenth to the session, which sends it as an audio part.
#pragma once

#include <cstddef>
#include <memory>

#include "mirror/audio_source.h"

namespace kv {

class AudioDevices;
struct ProgramState;

inline constexpr int kWaveChannels = 2;
inline constexpr int kWaveBits = 16;
inline constexpr int kWaveBufferCount = 8;        // room for eight tenths of a second
inline constexpr size_t kWaveBufferSize = 16384;  // the largest block a buffer holds

// Bytes of one tenth of a second at `rate`, rounded down to a multiple of 4
// (8820 at 22050 Hz, 4408 at 11025 Hz); 0 for a rate whose tenth does not
// fit a buffer.
size_t WaveBlockBytes(int rate);

class WaveCaptureSource : public AudioSource {
 public:
  WaveCaptureSource(ProgramState& state, AudioDevices& devices);

  // Session thread: takes the cable as default devices, opens recording and
  // starts the capture thread, which sends every block through `outlet`
  // until the capture is destroyed. On failure the cable is released and
  // nullptr returned.
  std::unique_ptr<AudioCapture> Open(int sample_rate, MirrorAudioOutlet& outlet) override;

 private:
  ProgramState& state_;
  AudioDevices& devices_;
};

}  // namespace kv
