/*
 * Puts a mirroring session's stream on the wire in one of three formats, each a StreamWriter
 * chosen by MakeStreamWriter from the request class. The multipart writer sends each part as a
 * text head followed by its body. The FLV writer wraps each picture in a video tag and interleaves
 * a silent track. The TS writer keeps the parameter sets and muxes them with every picture. Every
 * send on a session's socket goes through SessionSend, which ends the session at the first short
 * or failed send.
 */
#include "mirror/stream_writer.h"

#include <sys/socket.h>

#include <string>

#include "core/program_state.h"
#include "mirror/annex_b.h"
#include "mirror/flv_writer.h"
#include "mirror/multipart_format.h"
#include "mirror/ts_writer.h"

namespace kv {
namespace {

// The receiver app's player: every piece is a multipart part (head, then
// exactly Content-Length body bytes); sound goes on a second connection.
class MultipartStreamWriter final : public StreamWriter {
 public:
  bool carries_audio() const override { return true; }

  // Nothing follows the response header in this format; the first bytes are the sequence header
  // part.
  int WritePreamble(int, int, int, int) override { return 0; }

  int WriteSequenceHeader(std::atomic<int>& socket, StreamSession* session,
                          const std::vector<uint8_t>& parameter_sets, long timestamp,
                          const StreamDescription& d) override {
    // The head announces parameter_sets.size() as the body length, so exactly those bytes must
    // follow it.
    const std::string head =
        SequenceHeaderHead(d.host_name, d.with_audio, kAudioChannels, d.sample_rate, kAudioBits,
                           kAudioPartsPerSecond, parameter_sets.size(), timestamp);
    if (SessionSend(head.data(), head.size(), socket, session) < 0) return -1;
    if (SessionSend(parameter_sets.data(), parameter_sets.size(), socket, session) < 0) return -1;
    return 0;
  }

  int WritePicture(std::atomic<int>& socket, StreamSession* session, const EncodedPacket& packet,
                   long timestamp, const StreamDescription& d) override {
    const size_t n = static_cast<size_t>(packet.size);
    const std::string head = VideoPartHead(d.tid, n, timestamp);
    if (SessionSend(head.data(), head.size(), socket, session) < 0) return -1;
    if (SessionSend(packet.data, n, socket, session) < 0) return -1;
    return 0;
  }

  long WriteAudioPart(std::atomic<int>& socket, StreamSession* session, const uint8_t* pcm,
                      size_t len, long timestamp) override {
    const std::string head = AudioPartHead(len, timestamp);
    if (SessionSend(head.data(), head.size(), socket, session) < 0) return -1;
    // Returns what send gave for the PCM, so the caller gets the count of sound bytes sent.
    return SessionSend(pcm, len, socket, session);
  }
};

// Generic renderers: an FLV file header and metadata, then one video tag per
// picture (length-prefixed units) and a silent sound track.
class FlvStreamWriter final : public StreamWriter {
 public:
  bool carries_audio() const override { return false; }

  int WritePreamble(int fd, int width, int height, int frame_rate) override {
    if (WriteFlvHeader(fd) < 0 || WriteFlvMetadata(fd, width, height, frame_rate) < 0) return -1;
    return 0;
  }

  int WriteSequenceHeader(std::atomic<int>& socket, StreamSession* session,
                          const std::vector<uint8_t>& parameter_sets, long,
                          const StreamDescription&) override {
    if (WriteAvcSequenceHeader(socket, session, parameter_sets.data(), parameter_sets.size()) < 0) {
      return -1;
    }
    // The silent track starts right after the AVC sequence header, before any picture tag.
    return silence_.WriteStart(socket, session) < 0 ? -1 : 0;
  }

  int WritePicture(std::atomic<int>& socket, StreamSession* session, const EncodedPacket& packet,
                   long timestamp, const StreamDescription&) override {
    // Silence is written up to this picture's timestamp first, so the sound track keeps pace with
    // the pictures.
    if (silence_.WriteUpTo(static_cast<uint32_t>(timestamp), socket, session) < 0) return -1;
    // Kept as a member, payload_ reuses its storage from picture to picture.
    ToLengthPrefixed(packet.data, static_cast<size_t>(packet.size), &payload_);
    if (WriteFlvVideoTag(payload_.data(), socket, packet.key ? kFlvKeyFrame : kFlvInterFrame,
                         payload_.size(), static_cast<uint32_t>(timestamp), session) < 0) {
      return -1;
    }
    return 0;
  }

  long WriteAudioPart(std::atomic<int>&, StreamSession*, const uint8_t*, size_t, long) override {
    return 0;
  }

 private:
  std::vector<uint8_t> payload_;  // length-prefixed picture; session thread only
  FlvSilence silence_;            // session thread only
};

// Renderers that take MPEG-TS: per picture the tables when due and the
// picture, in one send.
class TsStreamWriter final : public StreamWriter {
 public:
  bool carries_audio() const override { return false; }

  int WritePreamble(int, int, int, int) override { return 0; }

  int WriteSequenceHeader(std::atomic<int>&, StreamSession*,
                          const std::vector<uint8_t>& parameter_sets, long,
                          const StreamDescription&) override {
    // Only kept here; the muxer receives the stored sets with every picture.
    parameter_sets_ = parameter_sets;
    return 0;
  }

  int WritePicture(std::atomic<int>& socket, StreamSession* session, const EncodedPacket& packet,
                   long timestamp, const StreamDescription&) override {
    // Cleared first, so the single send carries only this picture's bytes.
    bytes_.clear();
    muxer_.AppendPicture(packet.data, static_cast<size_t>(packet.size), packet.key, timestamp,
                         parameter_sets_, &bytes_);
    return SessionSend(bytes_.data(), bytes_.size(), socket, session) < 0 ? -1 : 0;
  }

  long WriteAudioPart(std::atomic<int>&, StreamSession*, const uint8_t*, size_t, long) override {
    return 0;
  }

 private:
  // Session thread only.
  TsMuxer muxer_;
  std::vector<uint8_t> parameter_sets_;
  std::vector<uint8_t> bytes_;
};

}  // namespace

long SessionSend(const void* data, size_t len, std::atomic<int>& socket, StreamSession* session) {
  if (session == nullptr) return -1;
  const int fd = socket.load();
  // Checked before every send: once one send fails, every later send on this socket returns -1
  // without touching the descriptor.
  if (fd < 0 || session->alive.load() == 0) return -1;
  // The program's play state is looked at only when the session has one.
  if (session->play_state != nullptr &&
      static_cast<PlayState>(session->play_state->load()) == PlayState::kExiting) {
    return -1;
  }
  ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
  // A short send returns its positive count, so a caller that tests only for negative learns of
  // the loss at its next send, which is refused.
  if (n < 0 || static_cast<size_t>(n) < len) {
    session->alive.store(0);
    // The exchange lets only the first failing caller shut the connection down, even when two
    // threads fail together.
    int old = socket.exchange(-1);
    if (old >= 0) ::shutdown(old, SHUT_RDWR);
  }
  return static_cast<long>(n);
}

std::unique_ptr<StreamWriter> MakeStreamWriter(MirrorRequestClass request_class) {
  switch (request_class) {
    case kMirrorPlayer:
      return std::make_unique<MultipartStreamWriter>();
    case kMirrorFlv:
    case kMirrorFlvRange:
      return std::make_unique<FlvStreamWriter>();
    case kMirrorTs:
      return std::make_unique<TsStreamWriter>();
    // Other request classes get no writer; the caller must handle null.
    default:
      return nullptr;
  }
}

}  // namespace kv
