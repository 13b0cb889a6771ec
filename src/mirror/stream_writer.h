// How a mirroring session puts its stream on the wire. The mirror server picks
// one writer per request when it classifies the request (MakeStreamWriter);
// the session then calls the same four steps whatever the format:
//
//   preamble         after the response header, before the session thread
//                    starts (server thread, plain sends on the connection)
//   sequence header  once, when the encoder gave the parameter sets
//   picture          every encoded picture
//   audio part       every block of sound, on the audio connection (only for
//                    writers whose stream carries sound)
//
// Three writers exist: the receiver app's multipart stream, and the live FLV
// and MPEG-TS streams of generic renderers. A further format is one more implementation
// of StreamWriter and one more case in MakeStreamWriter.
//
// Threads: WritePreamble on the server thread before the session thread is
// started (the thread start orders it before the rest); WriteSequenceHeader
// and WritePicture on the session thread; WriteAudioPart on the sound
// capture's thread. A writer keeps no state that two of these threads share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "mirror/mirror_request.h"
#include "mirror/video_pipeline.h"

namespace kv {

// What the stream writers need of a mirroring session: its alive flag and the
// program's play state (-1 while the program exits). The session record of
// the mirror server derives from it.
struct StreamSession {
  std::atomic<int> alive{1};
  const std::atomic<int>* play_state = nullptr;
};

// Sends the whole block with one send on `socket`. Refuses with -1 without a
// session, when the socket is -1, when the program exits or when the session
// is no longer alive. A send that sends fewer bytes than asked (an error
// included) clears the alive flag, shuts the connection down and sets the
// socket to -1; the descriptor itself is closed by its owner (the session's
// teardown), so no thread can ever reach a reused descriptor number. Returns
// the send result. Called on the thread that writes this socket.
long SessionSend(const void* data, size_t len, std::atomic<int>& socket, StreamSession* session);

// What the sequence header tells the client besides the parameter sets, and
// the thread id the player's picture parts carry.
struct StreamDescription {
  std::string_view host_name;
  int tid = 1;
  bool with_audio = false;  // sound capture is open for this session
  int sample_rate = 0;
};

// Sound descriptor of the multipart sequence header: channels, bits, parts
// per second.
inline constexpr int kAudioChannels = 2;
inline constexpr int kAudioBits = 16;
inline constexpr int kAudioPartsPerSecond = 10;

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;

  // True when the stream carries sound parts; the session opens sound
  // capture at its start only then (and only when sound is wanted).
  virtual bool carries_audio() const = 0;

  // Bytes that follow the response header at once (plain sends on `fd`).
  // Negative on failure. The size and rate are those the session will
  // encode at.
  virtual int WritePreamble(int fd, int width, int height, int frame_rate) = 0;

  // The parameter sets (Annex B, the bytes before the first SEI). Negative
  // after a failed send.
  virtual int WriteSequenceHeader(std::atomic<int>& socket, StreamSession* session,
                                  const std::vector<uint8_t>& parameter_sets, long timestamp,
                                  const StreamDescription& description) = 0;

  // One encoded picture (Annex B). Negative after a failed send.
  virtual int WritePicture(std::atomic<int>& socket, StreamSession* session,
                           const EncodedPacket& packet, long timestamp,
                           const StreamDescription& description) = 0;

  // One block of sound on the audio connection. Returns the PCM bytes sent,
  // or negative after a failed send.
  virtual long WriteAudioPart(std::atomic<int>& socket, StreamSession* session, const uint8_t* pcm,
                              size_t len, long timestamp) = 0;
};

// The writer of a request class: the player's multipart stream for
// kMirrorPlayer, FLV for kMirrorFlv and kMirrorFlvRange, MPEG-TS for
// kMirrorTs; null otherwise.
std::unique_ptr<StreamWriter> MakeStreamWriter(MirrorRequestClass request_class);

}  // namespace kv
