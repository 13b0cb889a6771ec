// kv_receiver: opens the mirror stream as the receiver player (multipart
// parts, optionally with the sound connection) or as a plain FLV client,
// decodes the H.264 and reports what it got.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mirror/mirror_request.h"
#include "receiver/h264_decoder.h"
#include "receiver/stream_parser.h"

namespace {

using Clock = std::chrono::steady_clock;
using kv::receiver::FlvParser;
using kv::receiver::FlvTag;
using kv::receiver::MultipartParser;
using kv::receiver::Part;
using kv::receiver::ResponseHead;

// Help text printed by -h and after argument errors; main parses each option listed here into the
// matching Options field.
constexpr char kUsage[] =
    "usage: kv_receiver [options] http://HOST:PORT/plimmirror-760ba1810b647cb0.flv\n"
    "  --player          ask as the receiver player (multipart stream); default: FLV client\n"
    "  --view WxH        view size the player announces (default 1920x1080)\n"
    "  --sid SID         session id sent with the request (default: a random one)\n"
    "  --audio           with --player: open the sound connection with the same SID\n"
    "  --audio-after MS  open the sound connection MS milliseconds after the video\n"
    "                    response (default 0)\n"
    "  --audio-no-read   open the sound connection but never read from it\n"
    "  --wav FILE        save the received sound as a WAV file\n"
    "  --audio-log FILE  one line per audio part: index, arrival (wall clock,\n"
    "                    microseconds), Timestamp (ms), size, peak sample\n"
    "  --frames N        stop after N decoded pictures (default 100; 0: no limit)\n"
    "  --seconds S       stop after S seconds (default 10)\n"
    "  --png FILE        save a decoded picture as PNG\n"
    "  --png-frame K     which picture to save, counting from 1 (default: the last)\n"
    "  --frame-log FILE  one line per picture: index, arrival (wall clock, microseconds),\n"
    "                    stream timestamp (ms) and, with --bits, the number read\n"
    "  --bits X,Y,N,W    read N cells of W pixels starting at (X,Y) from the picture's\n"
    "                    luma as a binary number, most significant first, light = 1\n"
    "Prints key=value lines; exits 0 when pictures were decoded and the stream was\n"
    "well-formed.\n";

// The parsed command line. png_frame -1 means the last picture, and frames 0 means no limit.
struct Options {
  std::string host;
  int port = 0;
  std::string path;
  bool player = false;
  int view_w = 1920, view_h = 1080;
  std::string sid;
  bool audio = false;
  long audio_after_ms = 0;
  bool audio_no_read = false;
  std::string wav;
  std::string audio_log;
  long frames = 100;
  double seconds = 10;
  std::string png;
  long png_frame = -1;
  std::string frame_log;
  bool bits = false;
  int bits_x = 0, bits_y = 0, bits_n = 0, bits_w = 0;
};

bool ParseUrl(const std::string& url, Options* o) {
  const std::string prefix = "http://";
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = url.substr(prefix.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  o->path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = hostport.rfind(':');
  o->host = hostport.substr(0, colon);
  o->port = colon == std::string::npos ? 80 : std::atoi(hostport.c_str() + colon + 1);
  return !o->host.empty() && o->port > 0 && o->port < 65536;
}

// Resolves IPv4 stream addresses only and returns the first socket that connects, or -1. Each
// failed socket is closed before the next address is tried.
int Connect(const Options& o) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

// A single send, true only when it took the whole string. MSG_NOSIGNAL stops a closed peer from
// raising SIGPIPE.
bool SendAll(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// In player mode the video and sound requests differ only in Accept. The FLV client sends just
// Host and a plain User-Agent. The final CRLF ends the head.
std::string Request(const Options& o, bool audio) {
  std::string r =
      "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) + "\r\n";
  if (o.player) {
    char descriptor[128];
    std::snprintf(descriptor, sizeof descriptor, "1.0/kvreceiver/%dx%d/core=1", o.view_w, o.view_h);
    r += "User-Agent: " + kv::MakePlayerUserAgent(descriptor) + "\r\n";
    r += "SID: " + o.sid + "\r\n";
    r += audio ? "Accept: audio/*\r\n" : "Accept: video/*\r\n";
  } else {
    r += "User-Agent: kv_receiver\r\n";
  }
  return r + "\r\n";
}

// Microseconds since the epoch by the system clock, written into the frame and audio logs.
long long WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Samples the middle pixel of each cell; for example, with X=10 and W=8, cell 2 is read at
// x=10+16+4=30. Luma above 128 gives 1, and pixels outside the picture give 0. Bits are shifted in
// most significant first, one byte per sample from data[0].
long ReadBits(const AVFrame& f, const Options& o) {
  long v = 0;
  for (int i = 0; i < o.bits_n; ++i) {
    const int x = o.bits_x + i * o.bits_w + o.bits_w / 2;
    const int y = o.bits_y;
    int luma = 0;
    if (x >= 0 && x < f.width && y >= 0 && y < f.height) luma = f.data[0][y * f.linesize[0] + x];
    v = (v << 1) | (luma > 128 ? 1 : 0);
  }
  return v;
}

class Receiver {
 public:
  // If a log path cannot be opened, the stream stays closed and the is_open checks skip that log.
  explicit Receiver(const Options& o) : o_(o) {
    if (!o.frame_log.empty()) log_.open(o.frame_log);
    if (!o.audio_log.empty()) audio_log_.open(o.audio_log);
  }

  // A single-threaded poll loop reads video until the deadline, the end of the stream, a stream
  // error or the picture limit. If sound was asked for, that connection is opened inside the loop
  // once its due time passes. Afterwards Run saves the PNG and WAV files and prints the report. It
  // returns 0 only with pictures, no stream error and no decode errors, 1 otherwise, and 2 on
  // connect or send failure.
  int Run() {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(static_cast<long>(o_.seconds * 1000));
    int video = Connect(o_);
    if (video < 0) {
      std::printf("error=cannot connect to %s:%d\n", o_.host.c_str(), o_.port);
      return 2;
    }
    if (!SendAll(video, Request(o_, false))) {
      std::printf("error=cannot send the request\n");
      close(video);
      return 2;
    }
    int audio = -1;
    std::string vbuf, abuf;
    bool vhead = false, ahead = false, veof = false, aeof = false;
    ResponseHead head, audio_head;
    MultipartParser parts, audio_parts;
    FlvParser flv;
    char chunk[65536];

    while (Clock::now() < deadline && !veof && error_.empty() &&
           (o_.frames == 0 || frames_ < o_.frames)) {
      // Tried at most once: audio_pending_ is cleared first, so a failed sound connection is not
      // retried.
      if (audio_pending_ && Clock::now() >= audio_due_) {
        audio_pending_ = false;
        audio = Connect(o_);
        if (audio < 0 || !SendAll(audio, Request(o_, true))) {
          std::printf("audio_error=cannot open the sound connection\n");
          if (audio >= 0) close(audio);
          audio = -1;
        } else {
          audio_attached_ = Clock::now();
          audio_opened_ = true;
        }
      }
      pollfd p[2] = {{video, POLLIN, 0}, {audio, POLLIN, 0}};
      // With no sound socket, or with --audio-no-read, only the video entry is polled, so the
      // sound socket is never read.
      const int n = audio >= 0 && !o_.audio_no_read ? 2 : 1;
      // The 100 ms timeout bounds how late the deadline and the audio due time are noticed.
      if (poll(p, n, 100) <= 0) continue;
      if (p[0].revents != 0) {
        ssize_t got = recv(video, chunk, sizeof chunk, 0);
        // End of stream or a read error; the loop stops after this pass.
        if (got <= 0) {
          veof = true;
        } else {
          vbuf.append(chunk, static_cast<size_t>(got));
          bytes_ += got;
        }
        // Until the head is complete, vbuf accumulates; TakeResponseHead leaves any body bytes in
        // vbuf.
        if (!vhead && kv::receiver::TakeResponseHead(&vbuf, &head)) {
          vhead = true;
          std::printf("status=%d\n", head.status);
          if (head.status != 200 && head.status != 206) error_ = "status " + head.status_line;
          // The sound delay counts from the arrival of the video response head, and only a 200 or
          // 206 response schedules it.
          if (o_.player && o_.audio && error_.empty()) {
            audio_due_ = Clock::now() + std::chrono::milliseconds(o_.audio_after_ms);
            audio_pending_ = true;
          }
        }
        // The parsers keep their own partial data, so vbuf is emptied after every feed. A parse
        // error stops the loop.
        if (vhead && error_.empty() && !vbuf.empty()) {
          if (o_.player) {
            std::vector<Part> out;
            if (!parts.Feed(vbuf, &out)) error_ = parts.error();
            for (auto& part : out) OnPart(part, start);
          } else {
            std::vector<FlvTag> out;
            if (!flv.Feed(vbuf, &out)) error_ = flv.error();
            for (auto& tag : out) OnTag(tag, start);
          }
          vbuf.clear();
        }
      }
      // A sound error closes only the sound connection; the video goes on.
      if (audio >= 0 && n == 2 && p[1].revents != 0) {
        ssize_t got = recv(audio, chunk, sizeof chunk, 0);
        if (got <= 0) {
          aeof = true;
          close(audio);
          audio = -1;
        } else {
          abuf.append(chunk, static_cast<size_t>(got));
        }
        // The status of the sound response is not checked.
        if (!ahead && kv::receiver::TakeResponseHead(&abuf, &audio_head)) ahead = true;
        if (ahead && !abuf.empty()) {
          std::vector<Part> out;
          if (!audio_parts.Feed(abuf, &out)) {
            std::printf("audio_error=%s\n", audio_parts.error().c_str());
            close(audio);
            audio = -1;
          }
          for (auto& part : out) {
            // Only audio/wav parts are counted and analysed.
            if (part.type == "audio/wav") {
              ++audio_parts_;
              audio_bytes_ += static_cast<long>(part.body.size());
              OnAudioPart(part);
            }
          }
          abuf.clear();
        }
      }
    }
    // elapsed covers connecting, waiting for the head and the whole loop.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (audio >= 0) close(audio);
    close(video);
    // With the default --png-frame, the last picture, kept as a clone, is saved here; a PNG
    // already written for picture K is kept.
    if (!png_written_ && last_frame_ && !o_.png.empty()) SavePng(*last_frame_);
    if (!o_.wav.empty()) SaveWav();
    Report(elapsed, veof, aeof);
    return frames_ > 0 && error_.empty() && decoder_.errors() == 0 ? 0 : 1;
  }

 private:
  // Parts are told apart by a Content-Type prefix; any other type is only counted.
  void OnPart(const Part& part, Clock::time_point start) {
    ++parts_;
    // The header's type string also carries the audio descriptor that SaveWav parses after the
    // '|'.
    if (part.type.rfind("video/h264hdr|", 0) == 0) {
      // Set only when the very first part is a header.
      if (parts_ == 1) header_first_ = true;
      sequence_type_ = part.type;
      sequence_header_ = part.body;
      pending_ = part.body;  // decoded together with the next picture
    } else if (part.type.rfind("video/h264frm/", 0) == 0) {
      ++video_parts_;
      if (video_parts_ == 1) first_video_at_ = Clock::now();
      // True when the first picture's body begins with exactly the bytes of the header.
      if (video_parts_ == 1 && !sequence_header_.empty()) {
        first_repeats_ = part.body.compare(0, sequence_header_.size(), sequence_header_) == 0;
      }
      Decode(part.body, part.timestamp, start);
    } else {
      ++other_parts_;
    }
  }

  // FLV video tag data: byte 0 holds the frame type (high nibble) and codec, byte 1 the AVC packet
  // type, and bytes 2-4 the composition time; NAL data starts at byte 5. Script tags are only
  // counted. Other tag types, and video tags under 5 bytes, are ignored.
  void OnTag(const FlvTag& tag, Clock::time_point start) {
    ++tags_;
    if (tag.type == 0x12) {
      ++script_tags_;
      return;
    }
    if (tag.type != 0x09 || tag.data.size() < 5) return;
    const auto* d = reinterpret_cast<const uint8_t*>(tag.data.data());
    // Packet type 0 is the AVC sequence header. Its configuration record becomes Annex B parameter
    // sets, held in pending_ for the next picture.
    if (d[1] == 0) {
      // True when no picture tag came before a sequence header.
      if (video_tags_ == 0) header_first_ = true;
      auto ps = kv::receiver::AvcRecordToAnnexB(d + 5, tag.data.size() - 5);
      sequence_header_.assign(ps.begin(), ps.end());
      pending_ = sequence_header_;  // decoded together with the next picture
      return;
    }
    ++video_tags_;
    // Frame type 1 is a key frame.
    if ((d[0] >> 4) == 1) ++key_frames_;
    auto nal = kv::receiver::LengthPrefixedToAnnexB(d + 5, tag.data.size() - 5);
    // An empty result means a malformed payload, which ends the run as a stream error.
    if (nal.empty()) {
      error_ = "bad NAL unit lengths in a video tag";
      return;
    }
    if (video_tags_ == 1) {
      // The first picture repeats the parameter sets (as NAL units).
      first_repeats_ = nal.size() >= 5 && (nal[4] & 0x1F) == 7;
    }
    Decode(std::string(nal.begin(), nal.end()), tag.timestamp, start);
  }

  // Prepends pending parameter sets so they reach the decoder in the same packet as the picture,
  // then clears them so they go once. Each picture that comes out updates the counts, size and
  // timestamps, writes a log line, and may be saved or cloned for the PNG.
  void Decode(const std::string& picture, long timestamp, Clock::time_point start) {
    const std::string data = pending_ + picture;
    pending_.clear();
    decoder_.Decode(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                    [&](const AVFrame& f) {
                      ++frames_;
                      // Measured from the start of Run, so it includes connecting and waiting for
                      // the response head.
                      if (frames_ == 1) {
                        first_frame_ms_ =
                            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                      }
                      width_ = f.width;
                      height_ = f.height;
                      if (frames_ == 1) first_timestamp_ = timestamp;
                      last_timestamp_ = timestamp;
                      if (log_.is_open()) {
                        log_ << frames_ << ' ' << WallMicros() << ' ' << timestamp;
                        if (o_.bits) log_ << ' ' << ReadBits(f, o_);
                        // Flushed per line: tests and people watch the log
                        // while the stream runs, and a still screen gives
                        // only a picture a second.
                        log_ << '\n' << std::flush;
                      }
                      if (!o_.png.empty()) {
                        // A positive K saves exactly picture K here; if fewer than K pictures are
                        // decoded, none is saved.
                        if (o_.png_frame == frames_) {
                          SavePng(f);
                        } else if (o_.png_frame < 0) {
                          // With the default --png-frame, every picture replaces the previous
                          // clone.
                          last_frame_.reset(av_frame_clone(&f));
                        }
                      }
                    });
  }

  // A part of the sound connection: its size, Timestamp and loudest sample.
  void OnAudioPart(const Part& part) {
    // The caller has already incremented audio_parts_, so 1 means the first part. The sum of
    // Timestamp gaps later gives the mean interval.
    const size_t n = part.body.size();
    if (audio_parts_ == 1) audio_first_timestamp_ = part.timestamp;
    if (audio_parts_ > 1) audio_interval_sum_ += part.timestamp - audio_last_timestamp_;
    audio_last_timestamp_ = part.timestamp;
    audio_min_size_ = audio_parts_ == 1 ? n : std::min(audio_min_size_, n);
    audio_max_size_ = std::max(audio_max_size_, n);
    int peak = 0;
    // The body is read as 16-bit little-endian signed samples, and a trailing odd byte is skipped.
    // The magnitude is taken as an int, so -32768 gives 32768.
    for (size_t i = 0; i + 1 < n; i += 2) {
      const auto v = static_cast<int16_t>(static_cast<uint8_t>(part.body[i]) |
                                          (static_cast<uint8_t>(part.body[i + 1]) << 8));
      peak = std::max(peak, v < 0 ? -static_cast<int>(v) : static_cast<int>(v));
    }
    if (audio_log_.is_open()) {
      audio_log_ << audio_parts_ << ' ' << WallMicros() << ' ' << part.timestamp << ' ' << n << ' '
                 << peak << '\n' << std::flush;
    }
    // The sound kept for the WAV file stops growing at 512 MiB; later parts are dropped.
    if (!o_.wav.empty() && pcm_.size() < (512u << 20)) pcm_.append(part.body);
  }

  // The sound as a WAV file with the format of the sequence header's audio
  // descriptor ("audio/wav:c=2,r=22050,b=16,fps=10"), 2/22050/16 without one.
  void SaveWav() {
    // sscanf fills the fields in order and stops at the first mismatch, so a descriptor missing
    // later fields keeps their defaults.
    int c = 2, r = 22050, b = 16, fps = 10;
    const size_t at = sequence_type_.find("|audio/wav:");
    if (at != std::string::npos) {
      std::sscanf(sequence_type_.c_str() + at, "|audio/wav:c=%d,r=%d,b=%d,fps=%d", &c, &r, &b,
                  &fps);
    }
    // Writes the 44-byte PCM WAV header little-endian: RIFF size 36 + data, a 16-byte fmt chunk
    // with format 1, then the data chunk.
    std::ofstream f(o_.wav, std::ios::binary);
    auto u32 = [&](uint32_t v) {
      const char x[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
      f.write(x, 4);
    };
    auto u16 = [&](uint16_t v) {
      const char x[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
      f.write(x, 2);
    };
    const auto data = static_cast<uint32_t>(pcm_.size());
    f.write("RIFF", 4);
    u32(36 + data);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<uint16_t>(c));
    u32(static_cast<uint32_t>(r));
    // Byte rate and block align: with the defaults, 22050*2*16/8 = 88200 bytes a second and 2*16/8
    // = 4 bytes a frame.
    u32(static_cast<uint32_t>(r * c * b / 8));
    u16(static_cast<uint16_t>(c * b / 8));
    u16(static_cast<uint16_t>(b));
    f.write("data", 4);
    u32(data);
    f.write(pcm_.data(), static_cast<std::streamsize>(pcm_.size()));
    // True only if every write succeeded; the destructor closes the file.
    wav_written_ = static_cast<bool>(f);
  }

  // A failure is printed but does not change the exit code.
  void SavePng(const AVFrame& f) {
    png_written_ = kv::receiver::WritePng(f, o_.png);
    if (!png_written_) std::printf("png_error=cannot write %s\n", o_.png.c_str());
  }

  // Prints key=value lines; counters for the other stream kind, and sound lines unless --player
  // --audio, are left out.
  void Report(double elapsed, bool veof, bool aeof) {
    std::printf("kind=%s\n", o_.player ? "multipart" : "flv");
    if (o_.player) {
      std::printf("parts=%ld\nvideo_parts=%ld\nother_parts=%ld\n", parts_, video_parts_,
                  other_parts_);
      std::printf("sequence_type=%s\n", sequence_type_.c_str());
    } else {
      std::printf("tags=%ld\nscript_tags=%ld\nvideo_tags=%ld\nkey_frames=%ld\n", tags_,
                  script_tags_, video_tags_, key_frames_);
    }
    std::printf("sequence_header_first=%d\n", header_first_ ? 1 : 0);
    std::printf("first_frame_repeats_parameter_sets=%d\n", first_repeats_ ? 1 : 0);
    std::printf("frames=%ld\n", frames_);
    std::printf("size=%dx%d\n", width_, height_);
    // Arrival rate after the first picture: 31 pictures, 4 s elapsed and the first at 1000 ms give
    // 30/3 = 10.00.
    std::printf("fps=%.2f\n", frames_ > 1 && first_frame_ms_ >= 0
                                  ? (frames_ - 1) / (elapsed - first_frame_ms_ / 1000.0)
                                  : 0.0);
    // Pictures per second by the stream's own timestamps.
    std::printf("stream_fps=%.2f\n",
                frames_ > 1 && last_timestamp_ > first_timestamp_
                    ? (frames_ - 1) * 1000.0 / (last_timestamp_ - first_timestamp_)
                    : 0.0);
    std::printf("first_frame_ms=%.1f\n", first_frame_ms_);
    std::printf("last_timestamp_ms=%ld\n", last_timestamp_);
    // kbps counts every video byte received, response head included.
    std::printf("bytes=%lld\nkbps=%.1f\n", bytes_,
                bytes_ * 8 / 1000.0 / (elapsed > 0 ? elapsed : 1));
    std::printf("duration_ms=%.0f\n", elapsed * 1000);
    std::printf("decode_errors=%d\n", decoder_.errors());
    std::printf("stream_closed=%d\n", veof ? 1 : 0);
    if (o_.player && o_.audio) {
      std::printf("audio_parts=%ld\naudio_bytes=%ld\naudio_closed=%d\n", audio_parts_, audio_bytes_,
                  aeof ? 1 : 0);
      std::printf("audio_part_sizes=%zu-%zu\n", audio_min_size_, audio_max_size_);
      std::printf("audio_first_timestamp=%ld\n", audio_first_timestamp_);
      std::printf(
          "audio_mean_interval_ms=%.1f\n",
          audio_parts_ > 1 ? static_cast<double>(audio_interval_sum_) / (audio_parts_ - 1) : 0.0);
      // When the sound connection was opened, counted from the arrival of
      // the first video part (whose Timestamp is about 0).
      std::printf(
          "audio_attach_ms=%.0f\n",
          audio_opened_ && video_parts_ > 0
              ? std::chrono::duration<double, std::milli>(audio_attached_ - first_video_at_).count()
              : -1.0);
      if (!o_.wav.empty()) std::printf("wav=%s\n", wav_written_ ? o_.wav.c_str() : "");
    }
    if (!o_.png.empty()) std::printf("png=%s\n", png_written_ ? o_.png.c_str() : "");
    if (!error_.empty()) std::printf("stream_error=%s\n", error_.c_str());
  }

  // A reference, so the Options passed in must outlive the Receiver.
  const Options& o_;
  kv::receiver::H264Decoder decoder_;
  std::ofstream log_;
  std::ofstream audio_log_;
  std::string pcm_;  // received sound for the WAV file
  bool audio_pending_ = false, audio_opened_ = false, wav_written_ = false;
  // audio_due_ is set when the video head arrives. audio_attached_ minus first_video_at_ gives
  // audio_attach_ms.
  Clock::time_point audio_due_, audio_attached_, first_video_at_;
  long audio_first_timestamp_ = -1, audio_last_timestamp_ = 0, audio_interval_sum_ = 0;
  size_t audio_min_size_ = 0, audio_max_size_ = 0;
  std::string error_;
  // sequence_type_ is the last header part's Content-Type and sequence_header_ the last parameter
  // sets. pending_ holds parameter sets not yet sent to the decoder.
  std::string sequence_type_, sequence_header_, pending_;
  long parts_ = 0, video_parts_ = 0, other_parts_ = 0;
  long tags_ = 0, script_tags_ = 0, video_tags_ = 0, key_frames_ = 0;
  long frames_ = 0, audio_parts_ = 0, audio_bytes_ = 0, first_timestamp_ = 0, last_timestamp_ = 0;
  long long bytes_ = 0;
  bool header_first_ = false, first_repeats_ = false, png_written_ = false;
  // -1 until the first picture; the fps line checks it.
  double first_frame_ms_ = -1;
  int width_ = 0, height_ = 0;
  // Clone of the last picture, kept only with --png and the default --png-frame.
  kv::receiver::FramePtr last_frame_;
};

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so a test that gives up on a running receiver shows what
  // it printed so far.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value, exiting with status 2 if there is none.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", name, kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--player") {
      o.player = true;
    } else if (a == "--view") {
      if (std::sscanf(value("--view").c_str(), "%dx%d", &o.view_w, &o.view_h) != 2) {
        std::fprintf(stderr, "--view wants WxH\n");
        return 2;
      }
    } else if (a == "--sid") {
      o.sid = value("--sid");
    } else if (a == "--audio") {
      o.audio = true;
    } else if (a == "--audio-after") {
      o.audio_after_ms = std::atol(value("--audio-after").c_str());
    } else if (a == "--audio-no-read") {
      o.audio_no_read = true;
    } else if (a == "--wav") {
      o.wav = value("--wav");
    } else if (a == "--audio-log") {
      o.audio_log = value("--audio-log");
    } else if (a == "--frames") {
      o.frames = std::atol(value("--frames").c_str());
    } else if (a == "--seconds") {
      o.seconds = std::atof(value("--seconds").c_str());
    } else if (a == "--png") {
      o.png = value("--png");
    } else if (a == "--png-frame") {
      o.png_frame = std::atol(value("--png-frame").c_str());
    } else if (a == "--frame-log") {
      o.frame_log = value("--frame-log");
    } else if (a == "--bits") {
      // N must be 1 to 62 and W above 0; anything else exits with status 2.
      o.bits = std::sscanf(value("--bits").c_str(), "%d,%d,%d,%d", &o.bits_x, &o.bits_y, &o.bits_n,
                           &o.bits_w) == 4 &&
               o.bits_n > 0 && o.bits_n <= 62 && o.bits_w > 0;
      if (!o.bits) {
        std::fprintf(stderr, "--bits wants X,Y,N,W with 0 < N <= 62\n");
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (url.empty() && a.rfind("--", 0) != 0) {
      url = a;
    } else {
      std::fprintf(stderr, "unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (url.empty() || !ParseUrl(url, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Without --sid a random one is made; the same SID goes on both the video and the sound request.
  if (o.sid.empty()) {
    std::random_device rd;
    char sid[32];
    std::snprintf(sid, sizeof sid, "%08x-%08x%08x", rd() & 0x7fff, rd() & 0x7fff, rd() & 0x7fff);
    o.sid = sid;
  }
  // Only libav errors reach stderr.
  av_log_set_level(AV_LOG_ERROR);
  Receiver r(o);
  return r.Run();
}
