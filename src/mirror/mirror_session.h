// One mirroring video session: the record its session thread owns, and the
// per-frame sending step of the multipart and FLV streams.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mediaserver/flv_writer.h"
#include "mirror/audio_source.h"
#include "mirror/video_pipeline.h"

namespace kv {

class MainWindowSink;

// Milliseconds of a monotonic clock that starts with the process.
int64_t MirrorClockMs();

// Audio descriptor of the sequence header: channels, bits, parts per second.
inline constexpr int kAudioChannels = 2;
inline constexpr int kAudioBits = 16;
inline constexpr int kAudioPartsPerSecond = 10;

struct MirrorSession : StreamSession, MirrorAudioOutlet {
  // --- Set by the accept loop before the session thread starts. ---
  std::string sid;
  int generation = 0;  // the stream generation this session belongs to
  int encode_width = 0;
  int encode_height = 0;
  int multipart = 0;        // 1 the player's multipart stream, 0 FLV
  int audio_wanted = 0;     // copy of the audio-enabled setting
  int sample_rate = 22050;  // audio sample rate chosen with the encode size
  int tid = 1;
  int core_count = 1;
  std::string host_name;  // computer name for the sequence header

  // Sockets the writers use; -1 once closed (SessionSend on failure).
  std::atomic<int> video_socket{-1};
  std::atomic<int> audio_socket{-1};
  // Descriptors the session owns, closed by its teardown. Guarded by the
  // registry lock (the audio attach and the teardown both hold it).
  int video_fd = -1;
  std::vector<int> audio_fds;
  in_addr video_peer{};
  in_addr audio_peer{};  // valid while audio_socket is not -1

  // --- Session thread state. ---
  std::atomic<int> encoder_ready{1};
  bool display_lost = false;
  bool header_sent = false;
  std::atomic<int64_t> first_packet_clock{-1};  // time origin; -1 before the first packet
  int64_t last_packet_clock = 0;
  std::atomic<int64_t> video_bytes{0};
  std::atomic<int64_t> audio_bytes{0};
  int packet_count = 0;
  double capture_ms = 0;
  double encode_ms = 0;
  int64_t last_report_clock = 0;
  std::vector<uint8_t> parameter_sets;  // copy of the sequence header bytes
  std::vector<uint8_t> flv_payload;     // length-prefixed picture of the FLV stream
  std::unique_ptr<VideoPipelineSession> pipeline;
  std::unique_ptr<AudioCapture> audio;

  // MirrorAudioOutlet: an audio part on the audio connection.
  long SendAudioPart(const uint8_t* pcm, size_t len) override;
};

// Sends what the encoder gave for one picture: the sequence header once (and
// on the player's stream, opens sound capture through `audio_source` when
// sound is wanted; failure goes to the main window as message 1038), then the
// picture as a video part or FLV video tag. Returns 0, or -1 after a failed
// send. Runs on the session thread.
int SendEncodedPacket(MirrorSession& s, const EncodedPacket& packet, AudioSource* audio_source,
                      MainWindowSink& sink);

// The statistics line of a session, written when 30001 ms or more passed
// since the last report; resets the counters. Runs on the session thread.
void ReportSessionStatistics(MirrorSession& s, int64_t now_ms);

}  // namespace kv
