// One mirroring video session: the record its session thread owns, its start
// (sound capture), and the per-picture sending step through the session's
// stream writer.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mirror/audio_source.h"
#include "mirror/stream_writer.h"
#include "mirror/video_pipeline.h"

namespace kv {

class MainWindowSink;

// Milliseconds of a monotonic clock that starts with the process.
int64_t MirrorClockMs();

struct MirrorSession : StreamSession, MirrorAudioOutlet {
  // --- Set by the accept loop before the session thread starts. ---
  std::string sid;
  int generation = 0;  // the stream generation this session belongs to
  int encode_width = 0;
  int encode_height = 0;
  int audio_wanted = 0;     // copy of the audio-enabled setting
  int sample_rate = 22050;  // audio sample rate chosen with the encode size
  int tid = 1;
  int core_count = 1;
  std::string host_name;  // computer name for the sequence header
  // The stream format, chosen when the request was classified.
  std::unique_ptr<StreamWriter> writer;
  // The receiver app's player session (its multipart request), the only kind
  // whose host may control the desktop.
  bool player = false;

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
  std::unique_ptr<VideoPipelineSession> pipeline;
  std::unique_ptr<AudioCapture> audio;

  // MirrorAudioOutlet: an audio part on the audio connection.
  long SendAudioPart(const uint8_t* pcm, size_t len) override;
};

// The session's start: opens sound capture through `audio_source` when the
// stream carries sound and sound is wanted; failure goes to the main window as
// message 1038. Runs on the session thread before the first step.
void OpenSessionAudio(MirrorSession& s, AudioSource* audio_source, MainWindowSink& sink);

// Sends what the encoder gave for one picture through the session's writer:
// the sequence header once (when the packet begins with an SPS), then the
// picture. Returns 0, or -1 after a failed send or without a writer. Runs on
// the session thread.
int SendEncodedPacket(MirrorSession& s, const EncodedPacket& packet);

// The statistics line of a session, written when 30001 ms or more passed
// since the last report; resets the counters. Runs on the session thread.
void ReportSessionStatistics(MirrorSession& s, int64_t now_ms);

}  // namespace kv
