// Incremental parsers for the two streams of the mirror server: the HTTP
// response head, the multipart stream of the player (parts cut by
// Content-Length) and the live FLV stream (tags checked against their
// PreviousTagSize). Header-only; used by the reference receiver and by tests.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::receiver {

// A parsed HTTP response head; raw keeps the head bytes up to and including the blank line.
struct ResponseHead {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string raw;
  // Case-insensitive lookup that returns the first header with that name, in arrival order, or
  // nullopt.
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size()) {
        bool same = true;
        for (size_t i = 0; i < k.size() && same; ++i) {
          same = std::tolower(static_cast<unsigned char>(k[i])) ==
                 std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return v;
      }
    }
    return std::nullopt;
  }
};

// Takes the response head off the front of `buffer` once it is complete.
// Returns false while it is incomplete; on success `buffer` keeps the body.
inline bool TakeResponseHead(std::string* buffer, ResponseHead* head) {
  const size_t end = buffer->find("\r\n\r\n");
  if (end == std::string::npos) return false;
  head->raw = buffer->substr(0, end + 4);
  std::string_view text(head->raw);
  size_t line_end = text.find("\r\n");
  head->status_line = std::string(text.substr(0, line_end));
  // The code starts after the 9-character "HTTP/1.1 " prefix: "HTTP/1.1 200 OK" gives 200, and a
  // shorter line leaves status 0.
  if (head->status_line.size() > 9) head->status = std::atoi(head->status_line.c_str() + 9);
  size_t at = line_end + 2;
  while (at < end) {
    size_t e = text.find("\r\n", at);
    std::string_view line = text.substr(at, e - at);
    size_t colon = line.find(':');
    // Lines without a colon are skipped, and leading spaces are trimmed from the value.
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      head->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    at = e + 2;
  }
  // Only the head is removed; any body bytes stay in buffer.
  buffer->erase(0, end + 4);
  return true;
}

struct Part {
  std::string type;
  long timestamp = 0;
  std::string body;
};

// Cuts parts of the form "--myboundary\r\nContent-Type: ..\r\nContent-Length:
// ..\r\nTimestamp: ..\r\n\r\n<body>" by Content-Length.
class MultipartParser {
 public:
  // Appends bytes; complete parts go to `out`. False on a malformed stream
  // (error() tells why).
  bool Feed(std::string_view bytes, std::vector<Part>* out) {
    // Everything is buffered first, and the loop takes every complete part the buffer holds.
    buf_.append(bytes);
    while (true) {
      if (!have_head_) {
        static constexpr std::string_view kDelimiter = "--myboundary\r\n";
        const size_t check = std::min(buf_.size(), kDelimiter.size());
        // Compares only as much of the delimiter as has arrived, so a partial delimiter waits but
        // a wrong byte fails at once. An empty buffer passes and waits.
        if (buf_.compare(0, check, kDelimiter.substr(0, check)) != 0) {
          return Fail("part does not begin with the delimiter line");
        }
        const size_t end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > 4096) return Fail("part head longer than 4096 bytes");
          return true;
        }
        // The view ends after the last head line's CRLF, so each line, the last included, is found
        // by searching for CRLF.
        std::string_view head(buf_.data(), end + 2);
        part_ = Part{};
        length_ = -1;
        bool ts = false;
        size_t at = kDelimiter.size();
        int line_no = 0;
        while (at < head.size()) {
          size_t e = head.find("\r\n", at);
          std::string_view line = head.substr(at, e - at);
          static constexpr std::string_view kType = "Content-Type: ", kLength = "Content-Length: ",
                                            kTime = "Timestamp: ";
          // The three lines must come in exactly this order, each once; any other line fails the
          // stream.
          if (line_no == 0 && line.substr(0, kType.size()) == kType) {
            part_.type = std::string(line.substr(kType.size()));
          } else if (line_no == 1 && line.substr(0, kLength.size()) == kLength) {
            length_ = std::atol(std::string(line.substr(kLength.size())).c_str());
          } else if (line_no == 2 && line.substr(0, kTime.size()) == kTime) {
            part_.timestamp = std::atol(std::string(line.substr(kTime.size())).c_str());
            ts = true;
          } else {
            return Fail("unexpected part head line: " + std::string(line));
          }
          ++line_no;
          at = e + 2;
        }
        // A missing Content-Length, or a negative one, fails here; a value atol cannot read
        // becomes 0, an empty body.
        if (line_no != 3 || length_ < 0 || !ts) return Fail("incomplete part head");
        if (length_ > (64 << 20)) return Fail("part longer than 64 MiB");
        buf_.erase(0, end + 4);
        have_head_ = true;
      }
      // Waits for the whole body; have_head_ stays true so the head is not parsed again.
      if (buf_.size() < static_cast<size_t>(length_)) return true;
      part_.body = buf_.substr(0, static_cast<size_t>(length_));
      buf_.erase(0, static_cast<size_t>(length_));
      have_head_ = false;
      out->push_back(std::move(part_));
    }
  }
  const std::string& error() const { return error_; }
  size_t pending() const { return buf_.size(); }

 private:
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }
  std::string buf_;
  bool have_head_ = false;
  Part part_;
  long length_ = -1;
  std::string error_;
};

struct FlvTag {
  int type = 0;  // 0x12 script, 0x09 video
  uint32_t timestamp = 0;
  std::string data;
};

// Big-endian read of n bytes starting at at; callers check the length first.
inline uint32_t Be(std::string_view s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

class FlvParser {
 public:
  bool Feed(std::string_view bytes, std::vector<FlvTag>* out) {
    buf_.append(bytes);
    if (!have_header_) {
      // 13 bytes: the 9-byte FLV header and the first 4-byte PreviousTagSize, which must be 0.
      if (buf_.size() < 13) return true;
      header_ = buf_.substr(0, 13);
      if (buf_.compare(0, 3, "FLV") != 0) return Fail("no FLV signature");
      if (Be(buf_, 5, 4) != 9 || Be(buf_, 9, 4) != 0) return Fail("bad FLV header");
      buf_.erase(0, 13);
      have_header_ = true;
    }
    // Each tag is an 11-byte head, then the data, then a 4-byte size of head plus data. The head
    // holds the type, a 3-byte size, a 3-byte timestamp with an extended byte, and a 3-byte stream
    // id. For example, size 100 needs 115 bytes and a trailer of 111.
    while (buf_.size() >= 11) {
      const uint32_t size = Be(buf_, 1, 3);
      if (buf_.size() < 11 + size + 4) return true;
      FlvTag t;
      t.type = static_cast<uint8_t>(buf_[0]);
      // The fourth timestamp byte supplies the upper 8 bits.
      t.timestamp = Be(buf_, 4, 3) | (static_cast<uint32_t>(static_cast<uint8_t>(buf_[7])) << 24);
      if (Be(buf_, 8, 3) != 0) return Fail("stream id not 0");
      t.data = buf_.substr(11, size);
      if (Be(buf_, 11 + size, 4) != 11 + size) return Fail("PreviousTagSize mismatch");
      buf_.erase(0, 11 + size + 4);
      out->push_back(std::move(t));
    }
    return true;
  }
  const std::string& header() const { return header_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }
  std::string buf_;
  std::string header_;
  bool have_header_ = false;
  std::string error_;
};

}  // namespace kv::receiver
