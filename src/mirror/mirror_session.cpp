#include "mirror/mirror_session.h"

#include <chrono>

#include "mirror/annex_b.h"

#include "core/log.h"
#include "core/main_window_sink.h"

namespace kv {

int64_t MirrorClockMs() {
  static const auto kStart = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               kStart)
      .count();
}

namespace {

StreamDescription DescriptionOf(const MirrorSession& s) {
  StreamDescription d;
  d.host_name = s.host_name;
  d.tid = s.tid;
  d.with_audio = s.audio != nullptr;
  d.sample_rate = s.sample_rate;
  return d;
}

}  // namespace

long MirrorSession::SendAudioPart(const uint8_t* pcm, size_t len) {
  const int64_t origin = first_packet_clock.load();
  if (origin < 0 || audio_socket.load() < 0) return alive.load() ? 0 : -1;
  if (!writer) return -1;
  long n = writer->WriteAudioPart(audio_socket, this, pcm, len,
                                  static_cast<long>(MirrorClockMs() - origin));
  if (n < 0) return -1;
  audio_bytes += n;
  return n;
}

void OpenSessionAudio(MirrorSession& s, AudioSource* audio_source, MainWindowSink& sink) {
  if (!s.writer || !s.writer->carries_audio() || !s.audio_wanted) return;
  if (audio_source != nullptr) s.audio = audio_source->Open(s.sample_rate, s);
  if (!s.audio) sink.Send(WindowMessage::kWaveInFailed, 0, std::string());
}

int SendEncodedPacket(MirrorSession& s, const EncodedPacket& packet) {
  if (packet.data == nullptr || packet.size <= 0) return 0;
  if (!s.writer) return -1;
  const size_t n = static_cast<size_t>(packet.size);
  const int64_t now = MirrorClockMs();
  s.last_packet_clock = now;
  if (s.first_packet_clock.load() < 0) s.first_packet_clock.store(now);
  const long timestamp = static_cast<long>(now - s.first_packet_clock.load());
  s.video_bytes += static_cast<int64_t>(n);
  ++s.packet_count;
  const StreamDescription description = DescriptionOf(s);

  if (!s.header_sent && n >= 5 && (packet.data[4] & 0x1F) == 7) {
    const size_t sei = FindFirstSei(packet.data, n);
    if (sei < n) s.parameter_sets.assign(packet.data, packet.data + sei);
    if (!s.parameter_sets.empty() &&
        s.writer->WriteSequenceHeader(s.video_socket, &s, s.parameter_sets, timestamp,
                                      description) < 0) {
      return -1;
    }
    KV_LOG(0, "[tid=%d]Get %d Video Sequence Header\n", s.tid,
           static_cast<int>(s.parameter_sets.size()));
    s.header_sent = true;
  }
  return s.writer->WritePicture(s.video_socket, &s, packet, timestamp, description) < 0 ? -1 : 0;
}

void ReportSessionStatistics(MirrorSession& s, int64_t now_ms) {
  const int64_t elapsed = now_ms - s.last_report_clock;
  if (elapsed < 30001) return;
  const double seconds = static_cast<double>(elapsed) / 1000.0;
  const double video_kbps = static_cast<double>(s.video_bytes.load()) * 8 / (seconds * 1024);
  const double audio_kbps = static_cast<double>(s.audio_bytes.load()) * 8 / (seconds * 1024);
  const double fps = s.packet_count / seconds;
  const double capture = s.packet_count > 0 ? s.capture_ms / s.packet_count : 0.0;
  const double encode = s.packet_count > 0 ? s.encode_ms / s.packet_count : 0.0;
  KV_LOG(0, "%6.1fkbps/%6.1fkbps @ %-4.1ffps,%.1fms/%.1fms\n", video_kbps, audio_kbps, fps, capture,
         encode);
  s.video_bytes = 0;
  s.audio_bytes = 0;
  s.capture_ms = 0;
  s.encode_ms = 0;
  s.packet_count = 1;
  s.last_report_clock = now_ms;
}

}  // namespace kv
