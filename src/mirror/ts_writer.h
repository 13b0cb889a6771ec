// The live MPEG transport stream that renderers which take no FLV get from the
// mirror server: H.264 pictures in 188-byte packets, with the program tables,
// a PCR on the video PID at every picture and 90 kHz time stamps. It has no
// sound track: a silent one made no player start sooner (libavformat reads a
// transport stream for its whole analyse time whatever it carries), and
// Rygel's playbin renderer crashed on it now and then under load. TsMuxer only builds bytes; TsStreamWriter
// (stream_writer.cpp) sends them, one send per picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

inline constexpr size_t kTsPacketSize = 188;
inline constexpr int kTsPmtPid = 0x1000;
inline constexpr int kTsVideoPid = 0x100;  // also the PCR PID
// Presentation time stamps run this far ahead of the PCR, so that a receiver
// that paces decoding by the PCR has a picture's time to take it in.
inline constexpr int64_t kTsPtsDelayMs = 100;

// MPEG-2 CRC-32 of the program tables (polynomial 0x04C11DB7, no reflection,
// initial value all ones, no final inversion).
uint32_t TsCrc32(const uint8_t* data, size_t len);

// Builds the stream. One instance per connection; one thread at a time.
class TsMuxer {
 public:
  // Appends one picture (Annex B, as the encoder gave it) at `ms`
  // milliseconds of the stream: the tables first when due (at the start and
  // before every key picture), then the picture's PES with the PCR. A key picture that carries no
  // sequence parameter set gets `parameter_sets` in front, and every picture
  // begins with an access unit delimiter.
  void AppendPicture(const uint8_t* data, size_t len, bool key, int64_t ms,
                     const std::vector<uint8_t>& parameter_sets, std::vector<uint8_t>* out);

  // The tables alone (PAT, then PMT).
  void AppendTables(std::vector<uint8_t>* out);

 private:
  // Splits one PES packet into transport packets of `pid`; the first one
  // carries the PCR (when pcr >= 0) and the random access flag.
  void AppendPes(int pid, const std::vector<uint8_t>& pes, int64_t pcr, bool random_access,
                 std::vector<uint8_t>* out);
  void AppendSection(int pid, const std::vector<uint8_t>& section, std::vector<uint8_t>* out);
  uint8_t NextCounter(int pid);

  uint8_t cc_pat_ = 0, cc_pmt_ = 0, cc_video_ = 0;
  bool tables_sent_ = false;
  std::vector<uint8_t> pes_;  // reused between pictures
};

}  // namespace kv
