// The live FLV stream that generic renderers get from the mirror server, and
// the one send operation that every mirroring stream writer (FLV and
// multipart) goes through. All multi-byte integers on the wire are
// big-endian.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

// What the stream writers need of a mirroring session: its alive flag and the
// program's play state (-1 while the program exits). The session record of
// the mirror server derives from it.
struct StreamSession {
  std::atomic<int> alive{1};
  const std::atomic<int>* play_state = nullptr;
};

// Frame kinds of WriteFlvVideoTag.
enum FlvFrameKind : int { kFlvSequenceHeader = 0, kFlvKeyFrame = 1, kFlvInterFrame = 2 };

// Size of the buffer BuildAvcConfigRecord writes into.
constexpr size_t kAvcConfigRecordMax = 1024;

// Sends the whole block with one send on `socket`. Refuses with -1 without a
// session, when the socket is -1, when the program exits or when the session
// is no longer alive. A send that sends fewer bytes than asked (an error
// included) clears the alive flag, shuts the connection down and sets the
// socket to -1; the descriptor itself is closed by its owner (the session's
// teardown), so no thread can ever reach a reused descriptor number. Returns
// the send result. Called on the thread that writes this socket.
long SessionSend(const void* data, size_t len, std::atomic<int>& socket, StreamSession* session);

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

// The AVC decoder configuration record of Annex B parameter sets (the last
// SPS and the last PPS found), or of a header that already is a record (one
// that does not begin with a start code: copied unchanged). Writes at most
// kAvcConfigRecordMax bytes into `out` and returns the length; 0 when there is
// no SPS (of at least 4 bytes) or no PPS, or when the record would not fit.
size_t BuildAvcConfigRecord(const uint8_t* header, size_t len, uint8_t* out);

// Replaces every start code of an Annex B picture by the 4-byte big-endian
// length of the NAL unit that follows it. `out` is resized to the result
// (it grows as needed, whatever the number of 3-byte start codes).
void ToLengthPrefixed(const uint8_t* picture, size_t len, std::vector<uint8_t>* out);

// Position of the first 00 00 01 at or after `from`, or `len` when none.
size_t FindStartCode(const uint8_t* data, size_t len, size_t from);

}  // namespace kv
