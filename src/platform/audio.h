// The sound server as the program sees it: playback devices (sinks) and
// recording devices (sources) with their names and descriptions, the default
// device of each kind, loading a null sink, and recording 16-bit stereo from
// the default recording device in fixed blocks. Every call is bounded by a
// time-out; none of them blocks for long when the server is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

enum class AudioFlow : int { kRender = 0, kCapture = 1 };

struct AudioEndpoint {
  std::string name;         // the server's device name: what selects it as default
  std::string description;  // the human-readable name shown to the user
  std::string monitor_of;   // recording devices only: the playback device it monitors
};

enum class SoundServerKind : int { kUnreachable = 0, kPulseAudio = 1, kPipeWire = 2, kOther = 3 };

// A running recording. Samples arrive in the background into room for a
// bounded number of blocks; when that room is full newer samples are lost
// (the device has no free buffer), never the ones already waiting.
class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;
  // Waits at most `timeout_ms` for the next whole block and copies it into
  // `out` (block_bytes() long). Returns block_bytes(), 0 when no block came
  // in time, or -1 once recording has stopped for good (the server went away
  // or the device was removed).
  virtual long ReadBlock(uint8_t* out, int timeout_ms) = 0;
  virtual size_t block_bytes() const = 0;
  // Bytes lost because every block of room was full.
  virtual uint64_t dropped_bytes() const = 0;
};

class SoundServer {
 public:
  virtual ~SoundServer() = default;
  // Devices of one flow in the server's order. False when the server cannot
  // be reached or answers too late; `out` then holds what came before that.
  virtual bool List(AudioFlow flow, std::vector<AudioEndpoint>* out) = 0;
  // Name of the default device of a flow; false when unknown.
  virtual bool GetDefault(AudioFlow flow, std::string* name) = 0;
  // Makes the named device the default of its flow; false on failure.
  virtual bool SetDefault(AudioFlow flow, const std::string& name) = 0;
  // Loads a null sink with this name and description now (not persistent).
  virtual bool LoadNullSink(const std::string& sink_name, const std::string& description) = 0;
  // Which server answers (PulseAudio itself or PipeWire's pulse server).
  virtual SoundServerKind Kind() = 0;
  // Records signed 16-bit little-endian samples with `channels` channels at
  // `rate` Hz from the current default recording device, delivered in blocks
  // of `block_bytes` with room for `blocks` of them. nullptr when recording
  // cannot start.
  virtual std::unique_ptr<AudioRecorder> Record(int rate, int channels, size_t block_bytes,
                                                int blocks) = 0;
};

}  // namespace kv
