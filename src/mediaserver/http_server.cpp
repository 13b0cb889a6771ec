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
UniqueFd CHTTPServer::OpenResolved(const media_http::ResolvedName& resolved,
                                   std::string* path) const {
  *path = resolved.folder + resolved.name;
  UniqueFd folder_fd(::open(resolved.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return UniqueFd();
  const std::string real_folder = RealPath(resolved.folder);
  UniqueFd file = OpenInFolder(folder_fd.get(), real_folder, resolved.name);
  if (!file.valid() && errno == ENOENT) {
    if (std::optional<std::string> substitute = FindSubstitute(folder_fd.get(), resolved.name)) {
      file = OpenInFolder(folder_fd.get(), real_folder, *substitute);
      *path = resolved.folder + *substitute;
    }
  }
  return file;
}

// Connection thread.
int CHTTPServer::HandleRequest(std::string_view request, ServerResponse& response) {
  using namespace media_http;
  response = ServerResponse{};

  std::optional<RequestHead> head = ParseRequestHead(request);
  if (!head) return 0;
  const std::string date = HttpDate();
  const bool file_method = IsFileMethod(head->method);
  response.head = head->method == "HEAD";
  response.file_path = head->target;
  auto error_page = [&]() {
    response.header = ErrorPage(!file_method, date);
    response.keep_alive = false;
    response.file.reset();
    response.content_length = 0;
    response.range_start = 0;
    return 1;
  };
  if (!file_method || !head->has_version) return error_page();

  std::optional<ResolvedName> resolved = ResolveName(head->target, ServedMediaPath());
  if (!resolved) return error_page();
  UniqueFd file = OpenResolved(*resolved, &response.file_path);
  if (!file.valid()) return error_page();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return error_page();

  FileAnswer answer;
  answer.content_type = ContentTypeOf(resolved->url_name);
  answer.picture = IsPictureName(resolved->url_name);
  answer.content_features = head->wants_content_features;
  answer.keep_alive = head->keep_alive;
  answer.size = static_cast<int64_t>(st.st_size);
  std::optional<ByteRange> range;
  if (head->range) range = ParseRangeHeader(*head->range);
  answer.range = GetRangeOffsetAndLength(range, answer.size);

  response.header = FileAnswerHeader(answer, date);
  if (answer.range.kind == RangeAnswer::kUnsatisfiable) {
    response.keep_alive = false;
    return 1;
  }
  response.keep_alive = answer.keep_alive;
  response.content_length = answer.range.length;
  response.range_start = answer.range.offset;
  response.file = std::move(file);
  return 1;
}

namespace media_http {

std::optional<RequestHead> ParseRequestHead(std::string_view request) {
  size_t space = request.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  RequestHead head;
  head.method = std::string(request.substr(0, space));
  if (IsFileMethod(head.method)) {
    size_t http = request.find(" HTTP", space + 1);
    head.has_version = http != std::string_view::npos;
    if (head.has_version && http > space + 2) {
      head.target = std::string(request.substr(space + 2, http - space - 2));
    }
  }
  head.keep_alive = request.find("\nConnection: Keep-Alive") != std::string_view::npos;
  head.wants_content_features = WantsContentFeatures(request);
  constexpr std::string_view kRange = "\r\nRange: ";
  size_t at = request.find(kRange);
  if (at != std::string_view::npos) {
    size_t start = at + kRange.size();
    size_t line_end = request.find("\r\n", start);
    if (line_end == std::string_view::npos) line_end = request.size();
    head.range = std::string(request.substr(start, line_end - start));
  }
  return head;
}

bool IsFileMethod(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

std::optional<ResolvedName> ResolveName(std::string_view target, std::string_view served_path) {
  const size_t slash = served_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ResolvedName resolved;
  resolved.folder = std::string(served_path.substr(0, slash + 1));
  if (target == "/") {
    // The pushed file itself, by its own name.
    resolved.name = std::string(served_path.substr(slash + 1));
    resolved.url_name = resolved.name;
  } else {
    std::optional<std::string> decoded = DecodeMediaUrlName(target);
    if (!decoded) return std::nullopt;
    resolved.name = std::move(*decoded);
    if (!resolved.name.empty() && resolved.name.front() == '/') resolved.name.erase(0, 1);
    resolved.url_name = std::string(target);
  }
  if (!IsPlainFileName(resolved.name)) return std::nullopt;
  return resolved;
}

// "bytes=FIRST-LAST": only the first range of a list counts; an empty, zero
// or negative LAST means the end of the file, an empty FIRST byte 0.
std::optional<ByteRange> ParseRangeHeader(std::string_view value) {
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  value.remove_prefix(kUnit.size());
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ByteRange range;
  range.first = ParseInt64(value.substr(0, dash));
  int64_t last = ParseInt64(value.substr(dash + 1));
  if (last > 0) range.last = last;
  return range;
}

RangeAnswer GetRangeOffsetAndLength(const std::optional<ByteRange>& range, int64_t size) {
  RangeAnswer answer;
  answer.length = size;
  if (!range) return answer;
  const int64_t first = range->first.value_or(0);
  const int64_t last = range->last.value_or(size - 1);
  if (first < 0 || first >= size) {
    answer.kind = RangeAnswer::kUnsatisfiable;
    answer.length = 0;
    return answer;
  }
  // A reversed range is not a valid range: the whole file is answered.
  if (last < first) return answer;
  answer.kind = RangeAnswer::kPartial;
  answer.offset = first;
  answer.length = std::min(last, size - 1) - first + 1;
  return answer;
}

std::string ContentTypeOf(std::string_view url_name) {
  size_t dot = url_name.rfind('.');
  if (dot != std::string_view::npos) {
    if (std::optional<std::string> type = LookupMimeType(url_name.substr(dot + 1))) return *type;
  }
  return kDefaultContentType;
}

bool IsPictureName(std::string_view url_name) {
  return IsInMediaList(url_name, ImageList()) && !IsInMediaList(url_name, VideoList());
}

std::string FileAnswerHeader(const FileAnswer& answer, std::string_view date) {
  const std::string d(date);
  char header[2048];
  if (answer.range.kind == RangeAnswer::kUnsatisfiable) {
    std::snprintf(header, sizeof header,
                  "HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nAccept-Ranges: bytes\r\n"
                  "Content-Length: 0\r\nContent-Range: bytes */%lld\r\nConnection: close\r\n"
                  "Content-Type: %s\r\n\r\n",
                  kStatusRangeNotSatisfiable, d.c_str(), CHTTPServer::kServerName,
                  static_cast<long long>(answer.size), answer.content_type.c_str());
    return header;
  }
  const char* connection = answer.keep_alive ? "Keep-Alive" : "close";
  if (answer.range.kind == RangeAnswer::kPartial) {
    std::snprintf(header, sizeof header,
                  "HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nAccept-Ranges: bytes\r\n"
                  "Content-Length: %lld\r\nContent-Range: bytes %lld-%lld/%lld\r\nConnection: "
                  "%s\r\nContent-Type: %s\r\n",
                  kStatusPartial, d.c_str(), CHTTPServer::kServerName,
                  static_cast<long long>(answer.range.length),
                  static_cast<long long>(answer.range.offset),
                  static_cast<long long>(answer.range.offset + answer.range.length - 1),
                  static_cast<long long>(answer.size), connection, answer.content_type.c_str());
  } else {
    std::snprintf(header, sizeof header,
                  "HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nAccept-Ranges: bytes\r\n"
                  "Content-Length: %lld\r\nConnection: %s\r\nContent-Type: %s\r\n",
                  kStatusOk, d.c_str(), CHTTPServer::kServerName,
                  static_cast<long long>(answer.range.length), connection,
                  answer.content_type.c_str());
  }
  std::string out = header;
  out += "transferMode.dlna.org: ";
  out += answer.picture ? "Interactive" : "Streaming";
  out += "\r\n";
  if (answer.content_features) {
    out += "contentFeatures.dlna.org: ";
    out += answer.picture ? kDlnaFeaturesInteractive : kDlnaFeaturesStreaming;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string ErrorPage(bool not_implemented, std::string_view date) {
  const std::string body = kErrorBody;
  const std::string d(date);
  char header[512];
  std::snprintf(header, sizeof header,
                "HTTP/1.0 %s\r\nContent-Length: %d\r\nContent-Type: text/html\r\nDate: %s\r\n"
                "Server: %s\r\n\r\n",
                not_implemented ? kStatusNotImplemented : kStatusNotFound,
                static_cast<int>(body.size()), d.c_str(), CHTTPServer::kServerName);
  return header + body;
}

}  // namespace media_http
}  // namespace kv
