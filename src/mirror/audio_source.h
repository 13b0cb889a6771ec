// The seam between a mirroring session and sound capture. A player session
// that wants sound asks its AudioSource for a capture when its first packet
// exists; the capture then hands every recorded tenth of a second to the
// session's outlet, which sends it as an audio part on the audio connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kv {

// Where recorded sound goes. Implemented by the mirroring session.
class MirrorAudioOutlet {
 public:
  virtual ~MirrorAudioOutlet() = default;
  // Sends one buffer of 16-bit stereo PCM as an audio part on the session's
  // audio connection, stamped with the time since the session's first
  // packet. Returns the body bytes sent, 0 when nothing could be sent yet (no
  // audio connection attached, no first packet) and -1 once the connection
  // failed. Called on the capture's own thread, never concurrently with
  // itself.
  virtual long SendAudioPart(const uint8_t* pcm, size_t len) = 0;
};

// A running capture. Destroying it stops the capture and returns only when
// no call into the outlet runs any more.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Opens capture of 16-bit stereo at `sample_rate`, delivering to `outlet`
  // until the returned capture is destroyed. nullptr when capture could not
  // be opened. Called on the session thread.
  virtual std::unique_ptr<AudioCapture> Open(int sample_rate, MirrorAudioOutlet& outlet) = 0;
};

}  // namespace kv
