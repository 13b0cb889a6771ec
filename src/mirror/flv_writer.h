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
// The onMetaData script tag for a view of the given size (tag header, 140
// data bytes, PreviousTagSize: three plain sends). Negative on failure.
int WriteFlvMetadata(int socket, int view_width, int view_height);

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

}  // namespace kv
