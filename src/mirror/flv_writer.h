// The live FLV stream that generic renderers get from the mirror server: the
// file header and metadata written before the session starts, and the video
// tags of the session. All multi-byte integers on the wire are big-endian.
// FlvStreamWriter (stream_writer.h) is the one user besides the tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mirror/stream_writer.h"

namespace kv {

// Frame kinds of WriteFlvVideoTag.
enum FlvFrameKind : int { kFlvSequenceHeader = 0, kFlvKeyFrame = 1, kFlvInterFrame = 2 };

// The 9-byte file header and PreviousTagSize0, two plain sends. Negative on
// failure.
int WriteFlvHeader(int socket);
// The onMetaData script tag for a picture of the given size and rate and the
// silent sound track (tag header, data bytes, PreviousTagSize: three plain
// sends). Negative on failure.
int WriteFlvMetadata(int socket, int view_width, int view_height, int frame_rate);

// One video tag: tag header, frame-type byte, packet-type byte, composition
// time, payload and PreviousTagSize in six SessionSend calls; stops at the
// first negative result and returns it. `kind` is an FlvFrameKind; the
// timestamp is in milliseconds (bits 24-31 go into the extension byte).
int WriteFlvVideoTag(const uint8_t* payload, std::atomic<int>& socket, int kind, size_t len,
                     uint32_t timestamp, StreamSession* session);

// Builds the AVC decoder configuration record from the encoder's parameter
// sets and sends it as the sequence header tag (kind 0, timestamp 0). Sends
// nothing and returns 0 when no record can be built.
int WriteAvcSequenceHeader(std::atomic<int>& socket, StreamSession* session, const uint8_t* header,
                           size_t len);

// One AAC audio tag (0xAF, then packet type 0 for the configuration record or
// 1 for a raw frame) with its PreviousTagSize. Negative after a failed send.
int WriteFlvAudioTag(const uint8_t* payload, size_t len, bool sequence_header, uint32_t timestamp,
                     std::atomic<int>& socket, StreamSession* session);

inline constexpr int kFlvSilenceRate = 44100;

// The stream's sound track: silence, so that players see both tracks the file
// header announces at once and start without waiting for one that never
// comes. Frames are written up to each picture's time, never ahead of it (a
// player that follows the sound clock would drop the pictures otherwise).
// Used on the session thread only.
class FlvSilence {
 public:
  // The AAC configuration record at time 0.
  int WriteStart(std::atomic<int>& socket, StreamSession* session);
  // Silent frames up to `timestamp` (milliseconds of the video tags).
  int WriteUpTo(uint32_t timestamp, std::atomic<int>& socket, StreamSession* session);

 private:
  double next_ms_ = 0;
};

}  // namespace kv
