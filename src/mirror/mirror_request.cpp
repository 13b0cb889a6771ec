/*
 * Turns a mirror request head into a MirrorRequest, picks an encode size, and builds and sends the
 * response header lines. ClassifyMirrorRequest finds headers anywhere in the text, reads a player
 * descriptor from the User-Agent through ReadPlayerDescriptor, and then lets the first line's
 * method and path decide the class. MirrorResponseFor maps that class to a header form, which
 * MirrorResponseHeaderText renders and WriteMirrorResponseHeader sends one line at a time.
 */
#include "mirror/mirror_request.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/text_scramble.h"

namespace kv {
namespace {

// Matched case-insensitively at the start of a User-Agent, and prefixed by MakePlayerUserAgent.
constexpr std::string_view kPlayerName = "PlimMirrorPlayer";

// The value of a header, from just after `name` up to the line end.
std::string_view ValueAfter(std::string_view text, size_t at) {
  // The min keeps substr from throwing std::out_of_range when `at` lies past the end; such a
  // position yields an empty value.
  std::string_view v = text.substr(std::min(at, text.size()));
  size_t end = v.find_first_of("\r\n");
  return end == std::string_view::npos ? v : v.substr(0, end);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // The length check comes first so strncasecmp never reads past the end of `text`.
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Decimal number in the manner of atoi: blanks, a sign, digits; 0 for none.
// Clamped to the range of long instead of overflowing.
long ReadDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    // This test is the same as v*10+d > LONG_MAX, written so it cannot overflow. A negative
    // clamped value becomes -LONG_MAX. For example, " -42x" gives -42.
    if (v > (LONG_MAX - d) / 10) {
      v = LONG_MAX;
      break;
    }
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// %d of a C-string at *p (leading white space skipped), clamped to int.
bool ScanInt(const char** p, int* out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(*p, &end, 10);
  // With no digits, *p is left where it was and *out is untouched.
  if (end == *p) return false;
  *out = static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
  *p = end;
  return true;
}

bool ScanLiteral(const char** p, std::string_view literal) {
  // Builds a string_view from *p, so *p must be zero-terminated.
  if (std::string_view(*p).substr(0, literal.size()) != literal) return false;
  *p += literal.size();
  return true;
}

size_t FindNoCase(std::string_view text, std::string_view what) {
  // Writing the bound as an addition avoids unsigned underflow when `what` is longer than `text`.
  for (size_t i = 0; i + what.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, what.data(), what.size()) == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

int ReadPlayerDescriptor(std::string_view hex, MirrorRequest* out) {
  std::string bytes = HexToBytes(hex);
  // ScrambleText runs on the decoded bytes, just as MakePlayerUserAgent runs it before encoding.
  ScrambleText(&bytes);
  // Read as a C string: the descriptor ends at its first zero byte.
  const std::string text(bytes.c_str());
  const char* p = text.c_str();
  int fields = 0;

  char* end = nullptr;
  float version = std::strtof(p, &end);
  // Each field returns the count read so far when it fails, so "1.5/abc" yields 2.
  if (end == p) return fields;
  out->player_version = version;
  p = end;
  ++fields;

  if (!ScanLiteral(&p, "/")) return fields;
  size_t n = 0;
  while (p[n] != '\0' && p[n] != '/' && n < 63) ++n;
  if (n == 0) return fields;
  out->receiver_id.assign(p, n);
  p += n;
  ++fields;

  int width = 0, height = 0;
  if (!ScanLiteral(&p, "/") || !ScanInt(&p, &width)) return fields;
  out->view_width = width;
  // The flag is set once the width is read, even if the height then fails.
  out->view_written = true;
  ++fields;
  if (!ScanLiteral(&p, "x") || !ScanInt(&p, &height)) return fields;
  out->view_height = height;
  ++fields;
  int core = 0;
  // The core number is read only to count the field, so a full descriptor yields 5.
  if (!ScanLiteral(&p, "/core=") || !ScanInt(&p, &core)) return fields;
  return ++fields;
}

std::string MakePlayerUserAgent(std::string_view descriptor) {
  std::string bytes(descriptor);
  ScrambleText(&bytes);
  return std::string(kPlayerName) + "/" + BytesToHex(bytes);
}

MirrorRequest ClassifyMirrorRequest(std::string_view request, const std::string& default_sid) {
  MirrorRequest r;
  r.sid = default_sid;
  // The request is read as a C string: nothing after a zero byte counts.
  request = request.substr(0, std::min<size_t>(request.find('\0'), kMirrorRequestMax));
  if (request.empty()) return r;

  const size_t line_end = request.find("\r\n");
  const std::string_view first_line =
      line_end == std::string_view::npos ? request : request.substr(0, line_end);

  // Each header is looked up as its first case-sensitive occurrence anywhere in the head, not line
  // by line.
  if (size_t at = request.find("Range: "); at != std::string_view::npos) {
    // "Range: bytes=" is 13 characters; the number follows.
    const size_t num = at + 13;
    long from = num < request.size() ? ReadDecimal(ValueAfter(request, num)) : 0;
    r.range = from == 0 ? kRangeFromStart : kRangeFromElsewhere;
  }
  if (size_t at = request.find("Accept: "); at != std::string_view::npos) {
    std::string_view v = ValueAfter(request, at + 8);
    // Any other Accept value keeps the default, kWantVideo.
    if (StartsWithNoCase(v, "video/*")) {
      r.wanted = kWantVideo;
    } else if (StartsWithNoCase(v, "audio/*")) {
      r.wanted = kWantAudio;
    }
  }
  if (size_t at = request.find("SID: "); at != std::string_view::npos) {
    r.sid = std::string(ValueAfter(request, at + 5).substr(0, 63));
  }
  r.wants_features = FindNoCase(request, "getcontentFeatures.dlna.org:") != std::string_view::npos;
  bool player = false;
  if (size_t at = request.find("User-Agent: "); at != std::string_view::npos) {
    std::string_view agent = ValueAfter(request, at + 12).substr(0, 99);
    if (StartsWithNoCase(agent, kPlayerName) && agent.size() > kPlayerName.size() &&
        agent[kPlayerName.size()] == '/') {
      r.descriptor_fields = ReadPlayerDescriptor(agent.substr(kPlayerName.size() + 1), &r);
      // Four fields are needed: version, receiver id, width and height.
      player = r.descriptor_fields >= 4;
    }
  }

  // Method and path.
  size_t path_at;
  // GET is tested first, so a first line containing both "GET " and "HEAD " counts as GET.
  if (size_t at = first_line.find("GET "); at != std::string_view::npos) {
    path_at = at + 4;
  } else if (size_t head = first_line.find("HEAD "); head != std::string_view::npos) {
    path_at = head + 5;
    r.head = true;
  } else {
    return r;
  }
  // The version is searched only after the path, and a first line without "HTTP/1" is not served.
  const size_t version_at = first_line.find("HTTP/1", path_at);
  if (version_at == std::string_view::npos) return r;
  std::string_view path = first_line.substr(path_at, version_at - path_at);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) path.remove_suffix(1);
  const bool ts = path == kMirrorTsResource;
  if (path != kMirrorResource && !ts) return r;

  // A player asking for ".ts" falls through to the range rules. A range that starts elsewhere
  // leaves the class at kMirrorNotServed, which gives a 404.
  if (player && !ts) {
    r.request_class = kMirrorPlayer;
  } else if (r.range == kRangeNone) {
    r.request_class = ts ? kMirrorTs : kMirrorFlv;
  } else if (r.range == kRangeFromStart) {
    r.request_class = ts ? kMirrorTs : kMirrorFlvRange;
  }
  return r;
}

EncodeSize ChooseEncodeSize(int screen_width, int screen_height, int view_width, int view_height,
                            int encode_setting, int* sample_rate) {
  if (view_width <= 0 || view_height <= 0) {
    view_width = screen_width;
    view_height = screen_height;
  }
  int64_t w = screen_width, h = screen_height;
  if (view_width > 0 && view_height > 0) {
    // The larger of the two ratios makes both sides fit the view, and only ratios above 1 shrink
    // the picture. For example, a 1920x1080 screen with a 1280x720 view gives a ratio of 1.5 and a
    // size of 1280x720.
    const float ratio =
        std::max(static_cast<float>(screen_width) / static_cast<float>(view_width),
                 static_cast<float>(screen_height) / static_cast<float>(view_height));
    if (ratio > 1.0f) {
      w = static_cast<int64_t>(static_cast<double>(screen_width) / static_cast<double>(ratio));
      h = static_cast<int64_t>(static_cast<double>(screen_height) / static_cast<double>(ratio));
    }
  }
  int64_t limit = -1;
  // A setting without a case keeps no area limit and leaves *sample_rate unchanged.
  switch (encode_setting) {
    case 1:
      limit = 2073600;
      *sample_rate = 22050;
      break;
    case 2:
      limit = 921600;
      *sample_rate = 11025;
      break;
    case 3:
      limit = 384000;
      *sample_rate = 11025;
      break;
    default:
      break;
  }
  if (limit > 0) {
    // Each pass shrinks both sides by 31/32 until the area fits. Continuing the example with
    // setting 2, 1280x720 is exactly 921600, so the loop does not run.
    while (w * h > limit) {
      w = w * 31 / 32;
      h = h * 31 / 32;
    }
  }
  EncodeSize s;
  // Both sides are rounded down to a multiple of 32 with a floor of 32, so 1280x720 becomes
  // 1280x704.
  s.width = static_cast<int>(std::max<int64_t>(32, w / 32 * 32));
  s.height = static_cast<int>(std::max<int64_t>(32, h / 32 * 32));
  return s;
}

MirrorResponse MirrorResponseFor(int request_class) {
  switch (request_class) {
    case kMirrorPlayer:
      return MirrorResponse::kMultipart;
    case kMirrorFlv:
      return MirrorResponse::kFlv200;
    case kMirrorFlvRange:
      return MirrorResponse::kFlv206;
    case kMirrorTs:
      return MirrorResponse::kTs;
    default:
      // kMirrorNotServed and any unlisted value give 404.
      return MirrorResponse::kNotFound;
  }
}

std::string MirrorResponseHeaderText(MirrorResponse form, std::string_view content_features) {
  char length[64];
  // The forms that carry a length state 2147483647, the largest 32-bit signed value. The
  // Content-Range line spans bytes 0 to one less than that.
  std::snprintf(length, sizeof length, "Content-Length: %ld\r\n", 2147483647L);
  std::string dlna;
  // Only stream forms carry the DLNA lines; 404 and 403 never do.
  if (!content_features.empty() && form != MirrorResponse::kNotFound &&
      form != MirrorResponse::kForbidden) {
    dlna = "contentFeatures.dlna.org: " + std::string(content_features) +
           "\r\ntransferMode.dlna.org: Streaming\r\n";
  }
  char range[96];
  std::snprintf(range, sizeof range, "Content-Range: bytes %ld-%ld/%ld\r\n", 0L, 2147483646L,
                2147483647L);
  switch (form) {
    case MirrorResponse::kMultipart:
      return std::string("HTTP/1.1 200 OK\r\n") +
             "Content-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n" + length + dlna +
             "Connection: close\r\n\r\n";
    case MirrorResponse::kFlv200:
      return std::string("HTTP/1.1 200 OK\r\n") + "Content-Type: application/octet-stream\r\n" +
             length + dlna + "Connection: close\r\n\r\n";
    case MirrorResponse::kFlv206:
      return std::string("HTTP/1.1 206 Partial Content\r\n") + length + range + dlna +
             "Connection: close\r\n\r\n";
    case MirrorResponse::kTs:
      // No length: the stream is live and ends with the connection. A length
      // makes players take it for a file and seek to its end for a duration.
      return std::string("HTTP/1.1 200 OK\r\n") + "Content-Type: video/mpeg\r\n" + dlna +
             "Connection: close\r\n\r\n";
    case MirrorResponse::kNotFound:
      return "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
    case MirrorResponse::kForbidden:
      return "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
  }
  // Reached only for a value outside the enum. The empty text then makes WriteMirrorResponseHeader
  // send nothing and return 0.
  return {};
}

long WriteMirrorResponseHeader(MirrorResponse form, int socket,
                               std::string_view content_features) {
  const std::string text = MirrorResponseHeaderText(form, content_features);
  long total = 0;
  size_t begin = 0;
  while (begin < text.size()) {
    // This relies on the text ending in CR LF. Every form ends with a blank line, so find never
    // returns npos here.
    size_t end = text.find("\r\n", begin) + 2;  // every line ends with CR LF
    const size_t n = end - begin;
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t sent = ::send(socket, text.data() + begin, n, MSG_NOSIGNAL);
    // A short send counts as failure, and the function returns -1 even though earlier lines were
    // already sent.
    if (sent < 0 || static_cast<size_t>(sent) != n) return -1;
    total += sent;
    begin = end;
  }
  return total;
}

}  // namespace kv
