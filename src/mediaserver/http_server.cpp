#include "mediaserver/http_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "mediaserver/media_types.h"
#include "mediaserver/media_url_name.h"
#include "platform/time_text.h"

namespace kv {
namespace {

constexpr const char* kErrorBody = "File Not found";
constexpr const char* kStatusOk = "200 OK";
constexpr const char* kStatusPartial = "206 Partial Content";
constexpr const char* kStatusNotFound = "404 Resource not found";
constexpr const char* kStatusNotImplemented = "501 Not Implemented";
constexpr const char* kStatusRangeNotSatisfiable = "416 Requested Range Not Satisfiable";
constexpr const char* kDefaultContentType = "application/octet-stream";

// DLNA: byte seek (OP=01), not converted (CI=0); flags for streaming or
// interactive transfer with background transfer, connection stall and DLNA 1.5.
constexpr const char* kDlnaFeaturesStreaming =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr const char* kDlnaFeaturesInteractive =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000";

// "%a, %d %b %Y %H:%M:%S GMT" with English names whatever the process locale.
std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return EnglishDateTime(tm) + " GMT";
}

std::string ErrorPage(const char* status, const std::string& date) {
  std::string body = kErrorBody;
  char header[512];
  std::snprintf(header, sizeof header,
                "HTTP/1.0 %s\r\nContent-Length: %d\r\nContent-Type: text/html\r\nDate: %s\r\n"
                "Server: %s\r\n\r\n",
                status, static_cast<int>(body.size()), date.c_str(), CHTTPServer::kServerName);
  return header + body;
}

// Decimal text to a signed 64-bit number the way _atoi64 reads it: leading
// blanks, an optional sign, digits up to the first other character; 0 without
// digits; saturated on overflow.
int64_t ParseInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle, size_t* found) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [&](char a, char b) { return lower(a) == lower(b); });
  if (it == haystack.end()) return false;
  *found = static_cast<size_t>(it - haystack.begin());
  return true;
}

// The request asks for the DLNA content features ("getcontentFeatures.dlna.org: 1").
bool WantsContentFeatures(std::string_view request) {
  size_t at;
  constexpr std::string_view kName = "\r\ngetcontentFeatures.dlna.org:";
  if (!ContainsIgnoreCase(request, kName, &at)) return false;
  size_t start = at + kName.size();
  size_t end = request.find("\r\n", start);
  std::string_view value = request.substr(start, end == std::string_view::npos ? end : end - start);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value == "1";
}

struct RangeRequest {
  bool present = false;
  int64_t first = 0;
  int64_t last = -1;  // -1: to the end of the file
};

// "\r\nRange: bytes=FIRST-LAST": only the first range of a list counts; an
// empty, zero or negative LAST means the end of the file.
RangeRequest ParseRange(std::string_view request) {
  RangeRequest range;
  constexpr std::string_view kRange = "\r\nRange: bytes=";
  size_t at = request.find(kRange);
  if (at == std::string_view::npos) return range;
  size_t start = at + kRange.size();
  size_t line_end = request.find("\r\n", start);
  if (line_end == std::string_view::npos) line_end = request.size();
  size_t dash = request.find('-', start);
  if (dash == std::string_view::npos || dash > line_end) return range;
  range.present = true;
  range.first = ParseInt64(request.substr(start, dash - start));
  range.last = ParseInt64(request.substr(dash + 1, line_end - dash - 1));
  if (range.last <= 0) range.last = -1;
  return range;
}

// The real path of a descriptor, or "" when it cannot be read.
std::string DescriptorPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::vector<char> target(PATH_MAX + 1);
  ssize_t n = ::readlink(link, target.data(), target.size() - 1);
  if (n <= 0 || static_cast<size_t>(n) >= target.size() - 1) return {};
  return std::string(target.data(), static_cast<size_t>(n));
}

std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string out = resolved;
  ::free(resolved);
  return out;
}

// Opens `name` in the folder for reading. Only a regular file whose real
// location is directly inside the folder's real location is accepted, so a
// link cannot lead elsewhere. Returns the file or -1 with errno set.
UniqueFd OpenInFolder(int folder_fd, const std::string& real_folder, const std::string& name) {
  UniqueFd file(::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) return file;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EACCES;
    return UniqueFd();
  }
  std::string real_file = DescriptorPath(file.get());
  size_t slash = real_file.rfind('/');
  std::string parent =
      slash == std::string::npos ? std::string() : real_file.substr(0, slash == 0 ? 1 : slash);
  if (real_folder.empty() || parent != real_folder) {
    errno = EACCES;
    return UniqueFd();
  }
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

// A decoded name must be one plain file name.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

CHTTPServer::CHTTPServer(ProgramState& state, std::string document_root, std::string second_setting,
                         uint16_t port, int timeout_ms, ServerLimits limits)
    : CGenericServer(state, limits),
      document_root_(std::move(document_root)),
      second_setting_(std::move(second_setting)),
      port_(port),
      timeout_ms_(timeout_ms),
      case_locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
  TheMimeTable();  // built before any connection thread reads it
}

CHTTPServer::~CHTTPServer() {
  Stop();
}

int CHTTPServer::Start() {
  return Start(document_root_, second_setting_, port_, timeout_ms_);
}

int CHTTPServer::Start(std::string document_root, std::string second_setting, uint16_t port,
                       int timeout_ms) {
  if (document_root.empty() || document_root.back() != '/') document_root.push_back('/');
  document_root_ = std::move(document_root);
  second_setting_ = std::move(second_setting);
  port_ = port;
  timeout_ms_ = timeout_ms;
  return CGenericServer::Start(port, timeout_ms);
}

void CHTTPServer::SetServedMediaPath(std::string utf8_path) {
  std::lock_guard<std::mutex> guard(served_lock_);
  served_media_path_ = std::move(utf8_path);
}

std::string CHTTPServer::ServedMediaPath() const {
  std::lock_guard<std::mutex> guard(served_lock_);
  return served_media_path_;
}

int CHTTPServer::OnAccept(const std::string& /*address*/, uint16_t /*port_network_order*/) {
  return 0;
}

int CHTTPServer::OnNotify(int /*value*/) {
  return 0;
}

int CHTTPServer::IsRequestComplete(std::string_view request) {
  return request.size() >= 5 && request.substr(request.size() - 4) == "\r\n\r\n" ? 1 : 0;
}

std::u32string CHTTPServer::Lower(std::string_view utf8) const {
  std::u32string out;
  std::optional<std::u16string> units = StrictUtf8ToUtf16(utf8);
  if (!units) return out;
  for (size_t i = 0; i < units->size(); ++i) {
    char32_t c = (*units)[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units->size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + ((*units)[++i] - 0xDC00);
    }
    if (case_locale_) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), case_locale_.get()));
    } else if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    }
    out.push_back(c);
  }
  return out;
}

// Connection thread: the first file of the folder, in name order, with the
// same extension as `name` and whose name begins with the stem of `name`,
// both compared without case.
std::optional<std::string> CHTTPServer::FindSubstitute(int folder_fd, std::string_view name) const {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::u32string stem = Lower(name.substr(0, dot));
  std::u32string extension = Lower(name.substr(dot));
  if (extension.empty()) return std::nullopt;  // not valid text

  int dir_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd), &::closedir);
  if (!dir) {
    ::close(dir_fd);
    return std::nullopt;
  }
  std::vector<std::pair<std::u32string, std::string>> matches;
  // Bounded: a folder with a huge number of entries is read only so far.
  constexpr size_t kMaxEntries = 100000;
  size_t seen = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    if (++seen > kMaxEntries) break;
    std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    std::u32string lower = Lower(entry_name);
    if (lower.size() < extension.size() || lower.size() < stem.size()) continue;
    if (lower.compare(lower.size() - extension.size(), extension.size(), extension) != 0) continue;
    if (lower.compare(0, stem.size(), stem) != 0) continue;
    struct stat st {};
    if (::fstatat(folder_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    matches.emplace_back(std::move(lower), std::string(entry_name));
  }
  if (matches.empty()) return std::nullopt;
  return std::min_element(matches.begin(), matches.end())->second;
}

// Connection thread.
int CHTTPServer::HandleRequest(std::string_view request, ServerResponse& response) {
  bool not_implemented = false;
  std::string content_type = kDefaultContentType;
  response.keep_alive = false;
  response.head = false;
  response.content_length = 0;
  response.range_start = 0;
  response.file.reset();

  size_t space = request.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view method = request.substr(0, space);

  const std::string served = ServedMediaPath();
  const size_t served_slash = served.rfind('/');
  const bool have_served = served_slash != std::string::npos;

  std::string path;
  bool well_formed = true;
  bool root_request = false;
  if (method == "GET" || method == "HEAD") {
    size_t http = request.find(" HTTP", space + 1);
    if (http == std::string_view::npos) {
      well_formed = false;
    } else if (http > space + 2) {
      path = std::string(request.substr(space + 2, http - space - 2));
    }
    if (path == "/" && have_served) {
      path = served.substr(served_slash + 1);
      root_request = true;
    }
    response.head = method == "HEAD";
  } else {
    not_implemented = true;
  }
  response.file_path = path;

  if (request.find("\nConnection: Keep-Alive") != std::string_view::npos) {
    response.keep_alive = true;
  }
  size_t path_dot = path.rfind('.');
  if (path_dot != std::string::npos) {
    if (auto type = LookupMimeType(std::string_view(path).substr(path_dot + 1))) {
      content_type = *type;
    }
  }
  const std::string date = HttpDate();

  auto error_page = [&]() {
    response.header = ErrorPage(not_implemented ? kStatusNotImplemented : kStatusNotFound, date);
    response.keep_alive = false;
    response.file.reset();
    response.content_length = 0;
    response.range_start = 0;
    return 1;
  };

  if (not_implemented || !well_formed || !have_served) return error_page();

  // The requested name, decoded; it must name a file of the served folder.
  std::string name;
  if (root_request) {
    name = path;
  } else {
    std::optional<std::string> decoded = DecodeMediaUrlName(path);
    if (!decoded) return error_page();
    name = std::move(*decoded);
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
  }
  if (!IsPlainFileName(name)) return error_page();
  const std::string folder = served.substr(0, served_slash + 1);
  response.file_path = folder + name;

  const RangeRequest range = ParseRange(request);

  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return error_page();
  const std::string real_folder = RealPath(folder);
  UniqueFd file = OpenInFolder(folder_fd.get(), real_folder, name);
  if (!file.valid() && errno == ENOENT) {
    if (std::optional<std::string> substitute = FindSubstitute(folder_fd.get(), name)) {
      file = OpenInFolder(folder_fd.get(), real_folder, *substitute);
      response.file_path = folder + *substitute;
    }
  }
  if (!file.valid()) return error_page();

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return error_page();
  const int64_t size = static_cast<int64_t>(st.st_size);

  int64_t first = 0;
  int64_t last = size - 1;
  bool partial = false;
  if (range.present) {
    first = range.first;
    last = range.last == -1 ? size - 1 : range.last;
    if (first < 0 || first >= size) {
      char header[512];
      std::snprintf(header, sizeof header,
                    "HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nAccept-Ranges: bytes\r\n"
                    "Content-Length: 0\r\nContent-Range: bytes */%lld\r\nConnection: close\r\n"
                    "Content-Type: %s\r\n\r\n",
                    kStatusRangeNotSatisfiable, date.c_str(), kServerName,
                    static_cast<long long>(size), content_type.c_str());
      response.header = header;
      response.keep_alive = false;
      response.content_length = 0;
      return 1;
    }
    if (last < first) {
      // A reversed range is not a valid range: the whole file is answered.
      first = 0;
      last = size - 1;
    } else {
      last = std::min(last, size - 1);
      partial = true;
    }
  }

  const bool picture = IsInMediaList(path, ImageList()) && !IsInMediaList(path, VideoList());
  std::string extra = "transferMode.dlna.org: ";
  extra += picture ? "Interactive" : "Streaming";
  extra += "\r\n";
  if (WantsContentFeatures(request)) {
    extra += "contentFeatures.dlna.org: ";
    extra += picture ? kDlnaFeaturesInteractive : kDlnaFeaturesStreaming;
    extra += "\r\n";
  }

  const char* connection = response.keep_alive ? "Keep-Alive" : "close";
  char header[2048];
  if (partial) {
    response.content_length = last - first + 1;
    std::snprintf(header, sizeof header,
                  "HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nAccept-Ranges: bytes\r\n"
                  "Content-Length: %lld\r\nContent-Range: bytes %lld-%lld/%lld\r\nConnection: "
                  "%s\r\nContent-Type: %s\r\n",
                  kStatusPartial, date.c_str(), kServerName,
                  static_cast<long long>(response.content_length), static_cast<long long>(first),
                  static_cast<long long>(last), static_cast<long long>(size), connection,
                  content_type.c_str());
    response.range_start = first;
  } else {
    response.content_length = size;
    std::snprintf(header, sizeof header,
                  "HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nAccept-Ranges: bytes\r\n"
                  "Content-Length: %lld\r\nConnection: %s\r\nContent-Type: %s\r\n",
                  kStatusOk, date.c_str(), kServerName, static_cast<long long>(size), connection,
                  content_type.c_str());
    response.range_start = 0;
  }
  response.header = header;
  response.header += extra;
  response.header += "\r\n";
  response.file = std::move(file);
  return 1;
}

}  // namespace kv
