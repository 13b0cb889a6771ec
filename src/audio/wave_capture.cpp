#include "audio/wave_capture.h"

#include <atomic>
#include <thread>
#include <vector>

#include "audio/audio_devices.h"
#include "core/log.h"
#include "core/program_state.h"

namespace kv {

namespace {

constexpr int kReadTimeoutMs = 200;  // how often the capture thread looks at its stop flag

class WaveCapture : public AudioCapture {
 public:
  WaveCapture(ProgramState& state, AudioDevices& devices, std::unique_ptr<AudioRecorder> recorder,
              MirrorAudioOutlet& outlet)
      : state_(state), devices_(devices), recorder_(std::move(recorder)), outlet_(outlet) {
    thread_ = std::thread([this] { Run(); });
  }

  // Session thread (teardown): stops the capture thread, closes recording and
  // releases the cable. Nothing calls the outlet after this returns.
  ~WaveCapture() override {
    stop_ = true;
    thread_.join();
    const uint64_t dropped = recorder_->dropped_bytes();
    recorder_.reset();
    if (dropped > 0) {
      KV_LOG(0, "Audio capture lost %llu bytes\n", static_cast<unsigned long long>(dropped));
    }
    devices_.Release();
  }

 private:
  // The capture thread: copy a finished block, then send it.
  void Run() {
    std::vector<uint8_t> block(recorder_->block_bytes());
    bool sending = true;
    while (!stop_) {
      const long n = recorder_->ReadBlock(block.data(), kReadTimeoutMs);
      if (n < 0) {
        KV_LOG(0, "Audio capture ended: the recording device went away\n");
        return;
      }
      if (n == 0 || !sending || state_.exiting()) continue;
      // -1: the audio connection failed; the session ends at its next loop.
      if (outlet_.SendAudioPart(block.data(), static_cast<size_t>(n)) < 0) sending = false;
    }
  }

  ProgramState& state_;
  AudioDevices& devices_;
  std::unique_ptr<AudioRecorder> recorder_;
  MirrorAudioOutlet& outlet_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

size_t WaveBlockBytes(int rate) {
  if (rate <= 0 || rate > 1'000'000) return 0;
  const size_t bytes = static_cast<size_t>(kWaveBits / 8) * static_cast<size_t>(rate) *
                       static_cast<size_t>(kWaveChannels) / 10 / 4 * 4;
  return bytes <= kWaveBufferSize ? bytes : 0;
}

WaveCaptureSource::WaveCaptureSource(ProgramState& state, AudioDevices& devices)
    : state_(state), devices_(devices) {}

std::unique_ptr<AudioCapture> WaveCaptureSource::Open(int sample_rate, MirrorAudioOutlet& outlet) {
  const size_t block = WaveBlockBytes(sample_rate);
  if (block == 0) return nullptr;
  devices_.Acquire();
  std::unique_ptr<AudioRecorder> recorder;
  if (devices_.server() != nullptr) {
    recorder = devices_.server()->Record(sample_rate, kWaveChannels, block, kWaveBufferCount);
  }
  if (!recorder) {
    KV_LOG(0, "Audio capture cannot open recording at %d Hz\n", sample_rate);
    devices_.Release();
    return nullptr;
  }
  return std::make_unique<WaveCapture>(state_, devices_, std::move(recorder), outlet);
}

}  // namespace kv
