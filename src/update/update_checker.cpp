/*
 * Runs one update check per program start on a worker thread. Run waits, then loops over Attempt:
 * it fetches base_url + "/config", ReadConfig parses at most seven lines, and Download fetches a
 * newer package into program_dir as NAME.part, resuming it, checking its MD5 and renaming it. The
 * connection_open_ flag is shared by all three steps. Each finished exchange or failure closes it,
 * and any later Attempt of this run returns kRetry without touching the network. Stop sets the
 * atomic stop_ under mu_, wakes the wait, ends a transfer through req.stop, and joins the thread.
 */
#include "update/update_checker.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/log.h"
#include "core/text_scramble.h"
#include "update/http_get.h"
#include "update/md5.h"

namespace kv {
namespace {

// "https://update.korvel.example/pcsender/kps", scrambled.
constexpr uint8_t kScrambledEndpoint[42] = {
    0xd9, 0xb1, 0x61, 0x25, 0x26, 0x6f, 0x7a, 0x7a, 0x20, 0x25, 0x31, 0x34, 0x21, 0x30,
    0x7b, 0x3e, 0x3a, 0x27, 0x23, 0x30, 0x6c, 0x7b, 0x30, 0x2d, 0x34, 0x38, 0x25, 0x39,
    0x30, 0x7a, 0x25, 0x36, 0x26, 0x30, 0x3b, 0x31, 0x30, 0x27, 0x7a, 0x3e, 0x25, 0x26};

// Passed to HttpGet as max_body for the configuration request.
constexpr size_t kMaxConfigBody = 16 * 1024;

// Skips entries that have no address. Stops at the first interface that is up, running and not
// loopback.
bool NetworkInterfaceUp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* i = list; i && !up; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const unsigned flags = i->ifa_flags;
    up = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  }
  freeifaddrs(list);
  return up;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Exactly 32 hex digits, in either case.
bool IsHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (unsigned char c : s) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// Like atol: leading blanks, an optional sign, digits; -1 when out of range.
int64_t ParseSize(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  int64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    // The check on every digit keeps v * 10 from overflowing. Example: "2000000000" reaches
    // 2,000,000,000 > 2^30 at its tenth digit and gives -1. Text after the digits is ignored, so
    // "123abc" gives 123. "-5" gives -5, which ReadConfig rejects as <= 0.
    if (v > kMaxPackageSize) return -1;
  }
  return neg ? -v : v;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  // A missing path or one that is not a regular file gives -1, so it never equals a package size.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

void RemoveFile(const std::string& path) {
  unlink(path.c_str());
}

}  // namespace

// Holds the fields ReadConfig takes from the configuration lines. The size, MD5 and notes are
// filled only for a newer version.
struct UpdateChecker::Config {
  std::string server_version;
  std::string package_name;
  int64_t package_size = 0;
  std::string md5;
  std::string notes_zh;
  std::string notes_en;
};

std::string BuiltInUpdateEndpoint() {
  // Assembled on the stack at the moment of use.
  char buf[sizeof kScrambledEndpoint];
  // Copies the constant into a stack buffer, unscrambles it in place, and returns all of its
  // bytes.
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<char>(kScrambledEndpoint[i]);
  ScrambleText(reinterpret_cast<uint8_t*>(buf), sizeof buf);
  return std::string(buf, sizeof buf);
}

// The channel suffix is appended in both cases. Only an endpoint taken from the environment may
// use plain http. The CA file is set only when its value is non-empty.
UpdateEndpoint ChooseUpdateEndpoint(const char* env_endpoint, const char* env_ca) {
  UpdateEndpoint e;
  if (env_endpoint && *env_endpoint) {
    e.base_url = std::string(env_endpoint) + kUpdateChannelSuffix;
    e.allow_http = true;
  } else {
    e.base_url = BuiltInUpdateEndpoint() + kUpdateChannelSuffix;
  }
  if (env_ca && *env_ca) e.extra_ca_file = env_ca;
  return e;
}

// Compares byte-wise, so "1.09" vs "1.10" gives 1 (newer) and "1.10" vs "1.10" gives 0. An older
// server version of the same length also gives 0. "1.10" vs "1.9" gives -1 because the lengths
// differ.
int CompareUpdateVersion(const std::string& own, const std::string& server) {
  if (own.size() != server.size()) return -1;
  return own < server ? 1 : 0;
}

int64_t NextUpdateDelay(int64_t delay_ms) {
  // With the default first delay of 60000 the waits go 120 s, 240 s, 480 s, and so on. Once a
  // delay reaches half a day (43,200,000 ms), the next one is exactly one day.
  if (delay_ms >= kMaxUpdateDelayMs / 2) return kMaxUpdateDelayMs;
  return delay_ms * 2;
}

bool IsValidPackageName(const std::string& name) {
  // The shortest accepted name is 4 bytes, e.g. "a.7z". Bytes of 0x80 and above pass, so UTF-8
  // names are allowed.
  if (name.size() < 4 || name.size() > 200 || name[0] == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f) return false;
  }
  std::string ext = name.substr(name.size() - 3);
  // Only the extension is lowered, so "X.7Z" is accepted.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".7z";
}

UpdateChecker::UpdateChecker(Options options, std::function<void(const UpdateOffer&)> on_offer)
    : opt_(std::move(options)), on_offer_(std::move(on_offer)) {
  // When the caller gives no probe, the default is the interface check above.
  if (!opt_.connected) opt_.connected = NetworkInterfaceUp;
  HttpGlobalInit();
}

UpdateChecker::~UpdateChecker() {
  Stop();
}

void UpdateChecker::Start() {
  if (thread_.joinable()) return;
  // After Stop joined the thread, Start may run the checker again; stop_ is cleared first.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void UpdateChecker::Stop() {
  {
    // Setting stop_ under mu_ means a Wait that has just checked its predicate cannot miss the
    // notify that follows.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Called from the checker's own thread, for example from the offer callback, it only sets the
  // flag and does not join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool UpdateChecker::Wait(int64_t ms) {
  std::unique_lock<std::mutex> g(mu_);
  // True when the whole time passed without a stop; false as soon as stop_ is set.
  return !cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void UpdateChecker::Run() {
  // There is no attempt at all if Stop came during the first wait.
  if (!Wait(opt_.first_wait_ms)) return;
  int64_t delay = opt_.first_delay_ms;
  for (;;) {
    UpdateOffer offer;
    Outcome o = Attempt(&offer);
    // Checked after the attempt, so a transfer cut short by Stop neither fires the offer nor
    // starts another wait.
    if (stop_) return;
    if (o == Outcome::kOffer) {
      if (on_offer_) on_offer_(offer);
      return;
    }
    if (o == Outcome::kEnd) return;
    // The delay is doubled before its first use, so the first retry waits 2 × first_delay_ms.
    delay = NextUpdateDelay(delay);
    if (!Wait(delay)) return;
  }
}

UpdateChecker::Outcome UpdateChecker::Attempt(UpdateOffer* offer) {
  if (!connection_open_ || !opt_.connected()) return Outcome::kRetry;
  std::string body;
  HttpGetRequest req;
  req.url = opt_.endpoint.base_url + "/config";
  req.allow_http = opt_.endpoint.allow_http;
  req.extra_ca_file = opt_.endpoint.extra_ca_file;
  req.user_agent = "KorvelPcSender/" + opt_.own_version;
  req.max_body = kMaxConfigBody;
  req.stop = &stop_;
  // HttpGet bounds the body with max_body (16 KiB).
  req.on_body = [&body](const char* p, size_t n) {
    body.append(p, n);
    return true;
  };
  HttpGetResult r = HttpGet(req);
  // Status is 0 when no response head arrived at all, such as after a transport error.
  const long status = r.head_seen ? r.head.status : 0;
  if (!r.transport_ok || status != 200) {
    connection_open_ = false;
    KV_LOG(0, "UpdateCheck: config status %ld %s\n", status, r.error.c_str());
    // 404 means the channel has no configuration, so nothing more is tried in this run. Every
    // other failure is retried.
    return status == 404 ? Outcome::kEnd : Outcome::kRetry;
  }
  Config c;
  // ReadConfig returns 1 for a newer version, 0 when there is nothing to do, and -1 to retry.
  const int version = ReadConfig(body, &c);
  if (version == 0) return Outcome::kEnd;
  if (version < 0) return Outcome::kRetry;
  const int d = Download(c);
  connection_open_ = false;  // never used again after a download
  KV_LOG(0, "UpdateCheck: download %s\n", d == 1 ? "verified" : "failed");
  if (d != 1) return Outcome::kRetry;
  offer->server_version = c.server_version;
  offer->package_path = opt_.program_dir + c.package_name;
  offer->notes_zh = c.notes_zh;
  offer->notes_en = c.notes_en;
  return Outcome::kOffer;
}

// Parses the body line by line and decides among newer (1), nothing to do (0) and retry (-1). It
// also opens or closes connection_open_ on the way.
int UpdateChecker::ReadConfig(const std::string& body, Config* c) {
  // Lines end with LF; each one, with its LF, must fit in 511 bytes. Only
  // the lines that are used count: 1 to 3 always, 4 to 7 for a newer version.
  std::vector<std::string> lines;
  std::vector<bool> too_long;
  size_t pos = 0;
  // Lines after the seventh are ignored. A last line without LF runs to the end of the body.
  while (pos < body.size() && lines.size() < 7) {
    size_t lf = body.find('\n', pos);
    size_t end = lf == std::string::npos ? body.size() : lf;
    std::string line = body.substr(pos, end - pos);
    // An embedded NUL cuts the line short there.
    if (line.find('\0') != std::string::npos) line.resize(line.find('\0'));
    // A 510-byte line plus its LF is 511 and accepted; a 511-byte line plus LF is 512 and too
    // long.
    too_long.push_back(end - pos + 1 > kMaxConfigLine);
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  // Missing lines become empty, so a short body fails the later checks instead of indexing past
  // the end.
  lines.resize(7);
  too_long.resize(7, false);
  auto any_too_long = [&too_long](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (too_long[i]) {
        KV_LOG(0, "UpdateCheck: config line %zu too long\n", i + 1);
        return true;
      }
    }
    return false;
  };
  if (any_too_long(0, 3)) {
    connection_open_ = false;
    return -1;
  }
  // The first line must begin with the 32-byte project identifier.
  if (lines[0].compare(0, 32, kProjectIdentifier) != 0 || lines[0].size() < 32) {
    KV_LOG(0, "UpdateCheck: not an update configuration\n");
    return -1;  // tried again after the next wait
  }
  c->server_version = TrimRight(lines[1]);
  c->package_name = TrimRight(lines[2]);
  const int cmp = CompareUpdateVersion(opt_.own_version, c->server_version);
  // The connection is closed for every result except a newer version, which reopens it below.
  connection_open_ = false;
  if (cmp < 0) {
    KV_LOG(0, "UpdateCheck: version of another length\n");
    return -1;
  }
  if (!IsValidPackageName(c->package_name)) {
    KV_LOG(0, "UpdateCheck: bad package name\n");
    // A bad name with the same version ends the run. With a newer version it is retried.
    return cmp == 0 ? 0 : -1;
  }
  const std::string path = opt_.program_dir + c->package_name;
  if (cmp == 0) {
    // Up to date: a package left from an earlier offer is not needed.
    RemoveFile(path);
    RemoveFile(path + ".part");
    KV_LOG(0, "UpdateCheck: up to date\n");
    return 0;
  }
  connection_open_ = true;  // the download follows on the same connection
  if (any_too_long(3, 7)) {
    connection_open_ = false;
    return -1;
  }
  c->package_size = ParseSize(lines[3]);
  c->md5 = TrimRight(lines[4]);
  c->notes_zh = TrimRight(lines[5]);
  c->notes_en = TrimRight(lines[6]);
  // The size must be 1 to 1 GiB, and the MD5 must be 32 hex digits.
  if (c->package_size <= 0 || c->package_size > kMaxPackageSize || !IsHex32(c->md5)) {
    KV_LOG(0, "UpdateCheck: bad package size or MD5\n");
    connection_open_ = false;
    return -1;
  }
  KV_LOG(0, "UpdateCheck: newer version %s\n", c->server_version.c_str());
  return 1;
}

// Returns 1 once program_dir + name holds a package whose MD5 matched, and -1 otherwise.
int UpdateChecker::Download(const Config& c) {
  const std::string path = opt_.program_dir + c.package_name;
  const std::string part = path + ".part";
  // A package under its own name was verified before it was renamed; check
  // it again (it may be left from another release of the same name).
  if (FileSize(path) == c.package_size && SameMd5(FileMd5(path), c.md5)) return 1;
  // A file under the final name that does not match is removed before the download starts.
  RemoveFile(path);

  auto verify = [&]() {
    // The rename happens only after the MD5 matched. A mismatch deletes the part, so the next
    // attempt downloads from the start.
    if (SameMd5(FileMd5(part), c.md5) && rename(part.c_str(), path.c_str()) == 0) return 1;
    KV_LOG(0, "UpdateCheck: MD5 mismatch\n");
    RemoveFile(part);
    return -1;
  };
  // O_APPEND makes new bytes follow what an earlier run left. O_NOFOLLOW refuses a symbolic link
  // in place of the part file.
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int64_t already = st.st_size;
  // A part that is already complete is verified without a request.
  if (already == c.package_size) return verify();
  // A part larger than the package cannot belong to it and is discarded.
  if (already > c.package_size) {
    RemoveFile(part);
    return -1;
  }

  HttpGetRequest req;
  req.url = opt_.endpoint.base_url + "/" + c.package_name;
  req.allow_http = opt_.endpoint.allow_http;
  req.extra_ca_file = opt_.endpoint.extra_ca_file;
  req.user_agent = "KorvelPcSender/" + opt_.own_version;
  // -1 sends no Range header. Example: package 1000 bytes, part 400 → Range from 400, max_body
  // 600, and the head must be 206 with range_start 400 and content_length 600.
  req.range_from = already > 0 ? already : -1;
  req.max_body = c.package_size - already;
  req.stop = &stop_;
  bool wrong_size = false;
  bool write_failed = false;
  int64_t length = -1;
  int64_t received = 0;
  req.on_head = [&](const HttpHead& h) {
    // A refused head ends the transfer before any body byte is written.
    if (h.status != 200 && h.status != 206) return false;  // nothing is read
    length = h.content_length;
    // A 200 answer to a Range request (the whole file again), a length that
    // does not complete the package, or a range that starts elsewhere.
    if (length < 0 || already + length != c.package_size ||
        (h.status == 206 && h.range_start != already) || (h.status == 200 && already != 0)) {
      wrong_size = true;
      return false;
    }
    return true;
  };
  req.on_body = [&](const char* p, size_t n) {
    while (n > 0) {
      // Loops over short writes, so every received byte reaches the part file or the transfer
      // stops.
      ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_failed = true;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
      received += w;
    }
    return true;
  };
  HttpGetResult r = HttpGet(req);
  // A mismatched answer would leave the part unusable, so it is deleted.
  if (wrong_size) {
    KV_LOG(0, "UpdateCheck: answer does not complete the package (status %ld)\n", r.head.status);
    RemoveFile(part);
    return -1;
  }
  // A transfer cut short or failing keeps the bytes already written, and the next attempt resumes
  // from them.
  if (!r.transport_ok || write_failed || length < 0 || received != length) {
    KV_LOG(0, "UpdateCheck: download incomplete (%lld of %lld bytes) %s\n",
           static_cast<long long>(received), static_cast<long long>(length), r.error.c_str());
    return -1;  // the part stays for the next start
  }
  return verify();
}

}  // namespace kv
