/*
 * Answers HTTP GET and HEAD requests for the file named by the served media path and for other
 * servable files of the same folder, as the request half of CGenericServer. HandleRequest parses
 * the request head, resolves the target against the path set by SetServedMediaPath and opens the
 * file only when its real location is directly inside that folder, trying a case-insensitive
 * substitute when the name is missing. It then fills ServerResponse with a header text, the open
 * file and the byte range to send. The media_http functions are the separate steps of that path:
 * head parsing, name resolution, Range parsing and clamping, transfer-mode choice and header
 * building. served_media_path_ is shared with worker threads under served_lock_, and until it
 * holds a path with a slash every file request gets a 404 page.
 */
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
#include <utility>
#include <vector>

#include "mediaserver/dlna_features.h"
#include "mediaserver/media_types.h"
#include "mediaserver/media_url_name.h"
#include "platform/time_text.h"
#include "core/text_utils.h"

namespace kv {
namespace {

// Body of every error page; ErrorPage puts its 14 bytes into Content-Length and appends it to the
// header text.
constexpr const char* kErrorBody = "File Not found";
constexpr const char* kStatusOk = "200 OK";
constexpr const char* kStatusPartial = "206 Partial Content";
constexpr const char* kStatusNotFound = "404 Resource not found";
constexpr const char* kStatusNotImplemented = "501 Not Implemented";
constexpr const char* kStatusNotAcceptable = "406 Not Acceptable";
constexpr const char* kStatusRangeNotSatisfiable = "416 Requested Range Not Satisfiable";
constexpr const char* kDefaultContentType = "application/octet-stream";

// "%a, %d %b %Y %H:%M:%S GMT" with English names whatever the process locale.
std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r rather than gmtime, since worker threads build dates concurrently.
  gmtime_r(&now, &tm);
  return EnglishDateTime(tm) + " GMT";
}

// Decimal digits (nothing else) to a number, saturated at INT64_MAX; nullopt
// for an empty text or any other character.
std::optional<int64_t> ParseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Overflow test before multiplying: value * 10 + digit fits exactly when value <= (INT64_MAX -
    // digit) / 10, so "99999999999999999999" ends as INT64_MAX instead of wrapping.
    value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
  }
  return value;
}

// Only spaces and tabs are stripped; callers have already removed the line's "\r".
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The real path of a descriptor, or "" when it cannot be read.
std::string DescriptorPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::vector<char> target(PATH_MAX + 1);
  // readlink does not terminate the text, so the string is built from n; a result that fills the
  // buffer may be cut short and is rejected as "".
  ssize_t n = ::readlink(link, target.data(), target.size() - 1);
  if (n <= 0 || static_cast<size_t>(n) >= target.size() - 1) return {};
  return std::string(target.data(), static_cast<size_t>(n));
}

std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string out = resolved;
  ::free(resolved);
  return out;
}

// Opens `name` in the folder for reading. Only a regular file whose real
// location is directly inside the folder's real location is accepted, so a
// link cannot lead elsewhere, and whose real name may be served, so a media
// name cannot lead to another file of the folder. Returns the file or -1
// with errno set.
UniqueFd OpenInFolder(int folder_fd, const std::string& real_folder, const std::string& name,
                      std::string_view pushed_name) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO or device name; the flag is cleared at
  // the end once the file is known to be regular.
  UniqueFd file(::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) return file;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // EACCES rather than the open's own errno, so OpenResolved never looks for a substitute for a
    // name that exists but is refused.
    errno = EACCES;
    return UniqueFd();
  }
  std::string real_file = DescriptorPath(file.get());
  size_t slash = real_file.rfind('/');
  // Parent of the resolved path without its trailing slash, matching realpath's form:
  // "/media/v/clip.mp4" gives "/media/v", "/clip.mp4" gives "/". An unreadable path gives "",
  // which never equals a non-empty real_folder.
  std::string parent =
      slash == std::string::npos ? std::string() : real_file.substr(0, slash == 0 ? 1 : slash);
  if (real_folder.empty() || parent != real_folder ||
      !media_http::IsServableName(std::string_view(real_file).substr(slash + 1), pushed_name)) {
    errno = EACCES;
    return UniqueFd();
  }
  int flags = ::fcntl(file.get(), F_GETFL);
  // Blocking mode restored so the sendfile loop waits for the data instead of failing at once.
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

// A decoded name must be one plain file name.
bool IsPlainFileName(std::string_view name) {
  // A slash or NUL would let the name reach another folder or be cut short in the c_str handed to
  // openat.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// newlocale may fail and leave case_locale_ empty; Lower then folds ASCII letters only.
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
  // Makes the root end in a slash: "/srv/media" becomes "/srv/media/", and "" becomes "/".
  if (document_root.empty() || document_root.back() != '/') document_root.push_back('/');
  document_root_ = std::move(document_root);
  second_setting_ = std::move(second_setting);
  port_ = port;
  timeout_ms_ = timeout_ms;
  return CGenericServer::Start(port, timeout_ms);
}

void CHTTPServer::SetServedMediaPath(std::string utf8_path) {
  // Worker threads read this path per request through ServedMediaPath, which returns a copy, so a
  // change never tears a path in use.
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

// Complete once the blank line after the headers has arrived; a request body is never waited for.
int CHTTPServer::IsRequestComplete(std::string_view request) {
  return request.find("\r\n\r\n") != std::string_view::npos ? 1 : 0;
}

std::u32string CHTTPServer::Lower(std::string_view utf8) const {
  std::u32string out;
  // Text that is not strict UTF-8 gives an empty result, which callers treat as no match.
  std::optional<std::u16string> units = StrictUtf8ToUtf16(utf8);
  if (!units) return out;
  for (size_t i = 0; i < units->size(); ++i) {
    char32_t c = (*units)[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units->size()) {
      // Joins a surrogate pair into one code point, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600, so case folding sees whole characters.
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

// Connection thread: the first file of the folder that may be served, in
// name order, with the same extension as `name` and whose name begins with
// the stem of `name`, both compared without case.
std::optional<std::string> CHTTPServer::FindSubstitute(int folder_fd, std::string_view name,
                                                       std::string_view pushed_name) const {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Example: "Clip.MP4" gives stem "clip" and extension ".mp4"; a valid extension always holds at
  // least the dot.
  std::u32string stem = Lower(name.substr(0, dot));
  std::u32string extension = Lower(name.substr(dot));
  if (extension.empty()) return std::nullopt;  // not valid text

  // A fresh descriptor for the folder, because fdopendir takes ownership of it and closedir closes
  // it, while folder_fd stays open for fstatat and the later open.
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
    if (!media_http::IsServableName(entry_name, pushed_name)) continue;
    std::u32string lower = Lower(entry_name);
    // Length checks first, since compare with a start position past the string's end throws and
    // lower.size() - extension.size() would wrap.
    if (lower.size() < extension.size() || lower.size() < stem.size()) continue;
    if (lower.compare(lower.size() - extension.size(), extension.size(), extension) != 0) continue;
    if (lower.compare(0, stem.size(), stem) != 0) continue;
    struct stat st {};
    // fstatat follows links; where a link really leads is checked later by OpenInFolder.
    if (::fstatat(folder_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    matches.emplace_back(std::move(lower), std::string(entry_name));
  }
  if (matches.empty()) return std::nullopt;
  // Pairs compare by the lowered name first and the original bytes second, so "Clip.mp4" and
  // "clip.mp4" fall in a fixed order.
  return std::min_element(matches.begin(), matches.end())->second;
}

// Connection thread.
UniqueFd CHTTPServer::OpenResolved(const media_http::ResolvedName& resolved,
                                   std::string* path) const {
  *path = resolved.folder + resolved.name;
  // Each request opens the folder anew, so a folder that is replaced or removed between requests
  // is seen at once.
  UniqueFd folder_fd(::open(resolved.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return UniqueFd();
  // "" when the folder cannot be resolved; OpenInFolder then refuses every name.
  const std::string real_folder = RealPath(resolved.folder);
  UniqueFd file = OpenInFolder(folder_fd.get(), real_folder, resolved.name, resolved.pushed_name);
  // Only a name that does not exist gets a substitute; refused names keep their error.
  if (!file.valid() && errno == ENOENT) {
    if (std::optional<std::string> substitute =
            FindSubstitute(folder_fd.get(), resolved.name, resolved.pushed_name)) {
      file = OpenInFolder(folder_fd.get(), real_folder, *substitute, resolved.pushed_name);
      *path = resolved.folder + *substitute;
    }
  }
  return file;
}

// Connection thread.
int CHTTPServer::HandleRequest(std::string_view request, ServerResponse& response) {
  using namespace media_http;
  // Cleared so nothing from an earlier use of the same object reaches this answer.
  response = ServerResponse{};

  std::optional<RequestHead> head = ParseRequestHead(request);
  // A request line without a space gets no answer at all: returning 0 closes the connection.
  if (!head) return 0;
  const std::string date = HttpDate();
  const bool file_method = IsFileMethod(head->method);
  response.head = head->method == "HEAD";
  response.file_path = head->target;
  auto error_page = [&](ErrorKind kind = ErrorKind::kNotFound) {
    // Any method other than GET or HEAD gets 501 whatever kind was asked; a file method gets the
    // kind passed, 404 by default.
    response.header = ErrorPage(file_method ? kind : ErrorKind::kNotImplemented, date);
    response.keep_alive = false;
    response.file.reset();
    response.content_length = 0;
    response.range_start = 0;
    return 1;
  };
  // A GET or HEAD whose request line has no " HTTP" version part gets 404.
  if (!file_method || !head->has_version) return error_page();

  // Resolved against a copy taken now, so a concurrent SetServedMediaPath does not affect this
  // request.
  std::optional<ResolvedName> resolved = ResolveName(head->target, ServedMediaPath());
  if (!resolved) return error_page();
  UniqueFd file = OpenResolved(*resolved, &response.file_path);
  if (!file.valid()) return error_page();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return error_page();

  FileAnswer answer;
  answer.content_type = ContentTypeOf(resolved->url_name);
  answer.picture = IsPictureName(resolved->url_name);
  // A transfer mode the file cannot honour gives nullopt and a 406 page.
  std::optional<std::string> mode = TransferModeAnswer(head->transfer_mode, answer.picture);
  // Byte ranges only: a time seek is refused as DLNA asks.
  if (!mode || head->time_seek) return error_page(ErrorKind::kNotAcceptable);
  answer.transfer_mode = *mode;
  // The same features the push put into the metadata (a substitute file is
  // described by its own bytes).
  dlna_features::FileFeatures features =
      dlna_features::FeaturesOfFile(file.get(), resolved->url_name, answer.picture);
  answer.features = features.fourth_field;
  // A profile found from the file's bytes overrides the type guessed from the extension.
  if (features.profile) answer.content_type = features.profile->mime;
  answer.content_features = head->wants_content_features;
  answer.keep_alive = head->keep_alive;
  answer.size = static_cast<int64_t>(st.st_size);
  std::optional<ByteRange> range;
  // A missing or unusable Range header leaves range empty, and the whole file is answered.
  if (head->range) range = ParseRangeHeader(*head->range);
  answer.range = GetRangeOffsetAndLength(range, answer.size);

  response.header = FileAnswerHeader(answer, date);
  // A 416 answer is the header only; no file is attached, so the connection sends nothing more.
  if (answer.range.kind == RangeAnswer::kUnsatisfiable) {
    response.keep_alive = false;
    return 1;
  }
  response.keep_alive = answer.keep_alive;
  response.content_length = answer.range.length;
  response.range_start = answer.range.offset;
  // Moved last, so every error page above leaves the file closed when it goes out of scope.
  response.file = std::move(file);
  return 1;
}

namespace media_http {

namespace {

// The request line and header lines, each ending in "\r\n", without the blank line.
std::string_view RequestHeadText(std::string_view request) {
  size_t end = request.find("\r\n\r\n");
  // end + 2 keeps the "\r\n" of the last header line. A request without a blank line is used
  // whole.
  return end == std::string_view::npos ? request : request.substr(0, end + 2);
}

}  // namespace

// Only the head counts: a body or a pipelined request after the blank line is
// not read. Header names are matched without case; for a repeated header the
// first one counts.
std::optional<RequestHead> ParseRequestHead(std::string_view request) {
  const std::string_view text = RequestHeadText(request);
  size_t line_end = text.find('\n');
  std::string_view line = text.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  RequestHead head;
  head.method = std::string(line.substr(0, space));
  if (IsFileMethod(head.method)) {
    size_t http = line.find(" HTTP", space + 1);
    head.has_version = http != std::string_view::npos;
    // The target starts after the space and the URL's leading slash: "GET /clip.mp4 HTTP/1.1"
    // gives space 3, http 13 and target "clip.mp4" (13 - 3 - 2 = 8 bytes). "GET / HTTP/1.1" leaves
    // the target empty.
    if (head.has_version && http > space + 2) {
      head.target = std::string(line.substr(space + 2, http - space - 2));
    }
  }
  bool seen_connection = false, seen_features = false, seen_mode = false;
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 1;
    line_end = text.find('\n', start);
    line = text.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    // std::exchange returns the old flag, so only the first Connection header is used; the value
    // match is case-sensitive on its first 10 characters.
    if (EqualsIgnoringAsciiCase(name, "Connection") && !std::exchange(seen_connection, true)) {
      head.keep_alive = value.substr(0, 10) == "Keep-Alive";
    } else if (EqualsIgnoringAsciiCase(name, "getcontentFeatures.dlna.org") &&
               !std::exchange(seen_features, true)) {
      // Only the exact value "1" asks for the contentFeatures header.
      head.wants_content_features = value == "1";
    } else if (EqualsIgnoringAsciiCase(name, "Range") && !head.range) {
      head.range = std::string(value);
    } else if (EqualsIgnoringAsciiCase(name, "transferMode.dlna.org") && !std::exchange(seen_mode, true)) {
      head.transfer_mode = std::string(value);
    } else if (EqualsIgnoringAsciiCase(name, "TimeSeekRange.dlna.org")) {
      // Any TimeSeekRange header, whatever its value or position, makes HandleRequest answer 406.
      head.time_seek = true;
    }
    // realTimeInfo.dlna.org asks about live content; files are not, and the
    // header is left unanswered as DLNA allows.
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
  // Example: "/srv/m/movie.mkv" gives folder "/srv/m/" and pushed name "movie.mkv"; a path without
  // a slash resolves nothing.
  resolved.folder = std::string(served_path.substr(0, slash + 1));
  resolved.pushed_name = std::string(served_path.substr(slash + 1));
  if (target == "/") {
    // The pushed file itself, by its own name.
    resolved.name = std::string(served_path.substr(slash + 1));
    resolved.url_name = resolved.name;
  } else {
    std::optional<std::string> decoded = DecodeMediaUrlName(target);
    if (!decoded) return std::nullopt;
    resolved.name = std::move(*decoded);
    // A slash left at the front after decoding is dropped so the name can pass IsPlainFileName.
    if (!resolved.name.empty() && resolved.name.front() == '/') resolved.name.erase(0, 1);
    resolved.url_name = std::string(target);
  }
  if (!IsPlainFileName(resolved.name)) return std::nullopt;
  if (!IsServableName(resolved.name, resolved.pushed_name)) return std::nullopt;
  return resolved;
}

bool IsServableName(std::string_view name, std::string_view pushed_name) {
  // The pushed file may be served whatever its extension or leading dot; any other name needs a
  // media extension and no leading dot.
  if (!name.empty() && name == pushed_name) return true;
  if (name.empty() || name.front() == '.') return false;
  return IsInMediaList(name, ImageList()) || IsInMediaList(name, AudioList()) ||
         IsInMediaList(name, VideoList());
}

// "bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX" (the last SUFFIX
// bytes); the unit is matched without case and only the first range of a list
// counts. Anything else is not a range the server honours, and the whole file
// is answered.
std::optional<ByteRange> ParseRangeHeader(std::string_view value) {
  constexpr std::string_view kUnit = "bytes";
  value = TrimBlanks(value);
  if (value.size() <= kUnit.size() || !EqualsIgnoringAsciiCase(value.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  value = TrimBlanks(value.substr(kUnit.size()));
  if (value.empty() || value.front() != '=') return std::nullopt;
  const size_t comma = value.find(',');
  // Keeps the text between '=' and the first comma: "bytes=100-199, 300-" becomes "100-199".
  value = TrimBlanks(value.substr(1, comma == std::string_view::npos ? comma : comma - 1));
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ByteRange range;
  std::string_view first = value.substr(0, dash), last = value.substr(dash + 1);
  if (!first.empty()) {
    range.first = ParseDigits(first);
    if (!range.first) return std::nullopt;
  }
  if (!last.empty()) {
    range.last = ParseDigits(last);
    if (!range.last) return std::nullopt;
  }
  if (!range.first && !range.last) return std::nullopt;                              // "-"
  if (range.first && range.last && *range.last < *range.first) return std::nullopt;  // reversed
  return range;
}

RangeAnswer GetRangeOffsetAndLength(const std::optional<ByteRange>& range, int64_t size) {
  RangeAnswer answer;
  // With no range the answer keeps its default kind and covers the whole size.
  answer.length = size;
  if (!range) return answer;
  if (!range->first) {
    // A suffix: the file's last bytes; all of them when it is shorter.
    const int64_t suffix = range->last.value_or(0);
    if (suffix == 0) {
      answer.kind = RangeAnswer::kUnsatisfiable;
      answer.length = 0;
      return answer;
    }
    if (size == 0) return answer;  // nothing to cut: the (empty) whole file
    answer.kind = RangeAnswer::kPartial;
    // Example with size 1000: "bytes=-300" gives offset 700 and length 300; "bytes=-5000" gives
    // offset 0 and length 1000.
    answer.length = std::min(suffix, size);
    answer.offset = size - answer.length;
    return answer;
  }
  const int64_t first = *range->first;
  // Example with size 1000: "bytes=1000-" is unsatisfiable, "bytes=500-" gives offset 500 and
  // length 500, and "bytes=900-2000" is clamped to last 999, length 100. An empty file makes every
  // first position unsatisfiable.
  if (first >= size) {
    answer.kind = RangeAnswer::kUnsatisfiable;
    answer.length = 0;
    return answer;
  }
  const int64_t last = std::min(range->last.value_or(size - 1), size - 1);
  answer.kind = RangeAnswer::kPartial;
  answer.offset = first;
  answer.length = last - first + 1;
  return answer;
}

std::string ContentTypeOf(std::string_view url_name) {
  size_t dot = url_name.rfind('.');
  if (dot != std::string_view::npos) {
    // The text after the last dot is looked up; a name without a dot, or with an unknown
    // extension, gets application/octet-stream.
    if (std::optional<std::string> type = LookupMimeType(url_name.substr(dot + 1))) return *type;
  }
  return kDefaultContentType;
}

std::optional<std::string> TransferModeAnswer(const std::optional<std::string>& asked,
                                              bool picture) {
  // A picture's own mode is Interactive, any other file's Streaming. The asked mode is matched
  // without case and answered in this spelling; Background is accepted for both, anything else is
  // refused.
  const char* own = picture ? "Interactive" : "Streaming";
  if (!asked) return own;
  if (EqualsIgnoringAsciiCase(*asked, own)) return own;
  if (EqualsIgnoringAsciiCase(*asked, "Background")) return "Background";
  return std::nullopt;
}

bool IsPictureName(std::string_view url_name) {
  // A name found in both the image and the video list counts as video.
  return IsInMediaList(url_name, ImageList()) && !IsInMediaList(url_name, VideoList());
}

std::string FileAnswerHeader(const FileAnswer& answer, std::string_view date) {
  const std::string d(date);
  char header[2048];
  if (answer.range.kind == RangeAnswer::kUnsatisfiable) {
    // The 416 header is complete with its blank line and carries no transfer-mode or DLNA lines.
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
    // Example: offset 700, length 300 of 1000 gives "Content-Range: bytes 700-999/1000". This
    // header and the 200 one have no blank line yet; it is added after the DLNA lines.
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
  // An empty transfer mode falls back to the file kind's own mode.
  out += !answer.transfer_mode.empty() ? answer.transfer_mode
         : answer.picture              ? "Interactive"
                                       : "Streaming";
  out += "\r\n";
  if (answer.content_features) {
    out += "contentFeatures.dlna.org: ";
    // Without features read from the file, a generic fourth field for a picture or other file is
    // sent.
    out += !answer.features.empty()
               ? answer.features
               : dlna_features::FourthField(answer.picture ? dlna_features::Delivery::kPictureFile
                                                           : dlna_features::Delivery::kFile,
                                            std::nullopt);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string ErrorPage(ErrorKind kind, std::string_view date) {
  const std::string body = kErrorBody;
  const std::string d(date);
  char header[512];
  // Error pages use HTTP/1.0 and no Connection header, and ServeConnection sends only this text
  // since no file is attached.
  std::snprintf(header, sizeof header,
                "HTTP/1.0 %s\r\nContent-Length: %d\r\nContent-Type: text/html\r\nDate: %s\r\n"
                "Server: %s\r\n\r\n",
                kind == ErrorKind::kNotImplemented  ? kStatusNotImplemented
                : kind == ErrorKind::kNotAcceptable ? kStatusNotAcceptable
                                                    : kStatusNotFound,
                static_cast<int>(body.size()), d.c_str(), CHTTPServer::kServerName);
  // The body goes into the header text, so the whole page is sent in one piece.
  return header + body;
}

}  // namespace media_http
}  // namespace kv
