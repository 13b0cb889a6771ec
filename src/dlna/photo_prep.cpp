/*
 * Decides whether a picture is pushed as it is or replaced by a reduced or turned JPEG copy, and
 * stores that copy. PreparePhoto reads the source whole and probes its size and EXIF turn.
 * PlanPhoto derives the divisor and output size, and RenderPreparedJpeg makes the copy. Only a
 * copy that UseCopy accepts is written through PreparedPhotoFolder, which creates a uniquely named
 * file beside the fixed name and renames it into place inside a folder held open by descriptor.
 * Every failure along the way falls back to the source path.
 */
#include "dlna/photo_prep.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>

#include "core/log.h"

namespace kv {
namespace {

constexpr const char* kRuntimeFolderName = "KorvelPcSender";

// A folder descriptor that is a real folder (no link), owned by us and closed
// to others; a folder of ours with too wide a mode is narrowed.
bool IsPrivateFolder(int fd) {
  struct stat st {};
  // Checks run on the open descriptor, not the path, so they apply to the folder actually opened.
  // A mode with any group or other bits, such as 0755, is narrowed to 0700. If that chmod fails,
  // the folder is refused.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) return false;
  return true;
}

// The runtime folder qualifies when it is a folder of ours that others can
// neither write nor enter.
bool IsUsableBase(const std::string& base) {
  if (base.empty() || base.front() != '/') return false;
  UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  // Group or other read access is tolerated here; only write access (022) disqualifies the base.
  return ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Reads a regular file whole, without blocking on anything that is not one,
// up to `max` bytes; nullopt otherwise.
std::optional<std::string> ReadSmallFile(const std::string& path, int64_t max) {
  // O_NONBLOCK keeps the open from hanging on a FIFO or device before fstat can reject it as not a
  // regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The size limit is checked before allocating, so a source over kPhotoMaxSourceBytes is never
  // read into memory.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);  // a file that shrank meanwhile is read as it is now
  return bytes;
}

std::string TempName() {
  static std::atomic<unsigned> counter{0};
  // The pid, a process-wide counter and a per-thread random number make each name distinct. Write
  // still relies on O_EXCL and retries on a collision.
  thread_local std::mt19937 rng{std::random_device{}()};
  char name[64];
  std::snprintf(name, sizeof name, ".prep-%d-%u-%08x", static_cast<int>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned>(rng()));
  return name;
}

}  // namespace

int NormalizeAngle(int angle) {
  // Examples: -90 gives -90 % 360 = -90, then +360 = 270. 450 gives 90. 45 is not a multiple of 90
  // and gives 0.
  if (angle % 90 != 0) return 0;
  return ((angle % 360) + 360) % 360;
}

int PhotoDivisor(int width, int height) {
  if (width <= 0 || height <= 0) return 1;
  const float ratio = static_cast<float>(width) / static_cast<float>(height);
  // Example: 4000 x 3000 has ratio 1.33, so the divisor is 3000 / 1080 = 2, giving 2000 x 1500.
  // 4000 x 1500 has ratio 2.67, so the divisor is 4000 / 1920 = 2. Integer division can leave the
  // result larger than the frame.
  const int divisor = ratio <= 1.7777778f ? height / kPhotoFrameHeight : width / kPhotoFrameWidth;
  return divisor < 1 ? 1 : divisor;
}

PhotoPlan PlanPhoto(int width, int height, int64_t source_bytes, int angle, bool exif_turned) {
  PhotoPlan plan;
  angle = NormalizeAngle(angle);
  plan.divisor = PhotoDivisor(width, height);
  plan.turned = angle != 0 || exif_turned;
  // A source of unknown size (-1) counts as small here.
  plan.keep_source = plan.divisor == 1 && source_bytes <= kPhotoKeepBytes && !plan.turned;
  plan.scaled_width = width / plan.divisor;
  plan.scaled_height = height / plan.divisor;
  // Only quarter turns swap the sides. 180 and an EXIF turn leave the output the same shape as the
  // scaled size.
  const bool sideways = angle == 90 || angle == 270;
  plan.out_width = sideways ? plan.scaled_height : plan.scaled_width;
  plan.out_height = sideways ? plan.scaled_width : plan.scaled_height;
  return plan;
}

bool UseCopy(int64_t copy_bytes, int64_t source_bytes, bool turned) {
  // Example: a 300 KB copy of a 500 KB source is used. A 600 KB copy is used only when it is
  // turned. With an unknown size (-1), only a turned copy wins.
  return copy_bytes > 0 && (copy_bytes < source_bytes || turned);
}

PreparedPhotoFolder::PreparedPhotoFolder(std::string path, UniqueFd dir, bool remove_at_end)
    : path_(std::move(path)), dir_(std::move(dir)), remove_at_end_(remove_at_end) {}

PreparedPhotoFolder::~PreparedPhotoFolder() {
  // Only the temporary folder made by Open is removed. The file goes first, because rmdir fails on
  // a non-empty folder.
  if (!remove_at_end_) return;
  ::unlinkat(dir_.get(), kPreparedPhotoName, 0);
  ::rmdir(path_.c_str());
}

std::unique_ptr<PreparedPhotoFolder> PreparedPhotoFolder::OpenIn(const std::string& base,
                                                                 const std::string& name) {
  UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd.valid()) return nullptr;
  // An existing entry is accepted here. The O_NOFOLLOW open and IsPrivateFolder then reject a link
  // or a foreign folder.
  if (::mkdirat(base_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
  UniqueFd dir(
      ::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || !IsPrivateFolder(dir.get())) return nullptr;
  std::string path = base;
  if (path.empty() || path.back() != '/') path += '/';
  return std::unique_ptr<PreparedPhotoFolder>(
      new PreparedPhotoFolder(path + name, std::move(dir), false));
}

std::unique_ptr<PreparedPhotoFolder> PreparedPhotoFolder::Open() {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime && IsUsableBase(runtime)) {
    if (auto folder = OpenIn(runtime, kRuntimeFolderName)) return folder;
  }
  // No usable runtime folder: a new private folder whose name nobody could
  // have guessed beforehand.
  const char* tmp = ::getenv("TMPDIR");
  // A TMPDIR that is not absolute is ignored. Trailing slashes are trimmed so the template has
  // exactly one separator.
  std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string templ = base + "/KorvelPcSender-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    KV_LOG(0, "photo: no private folder for prepared pictures\n");
    return nullptr;
  }
  UniqueFd dir(::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || !IsPrivateFolder(dir.get())) return nullptr;
  return std::unique_ptr<PreparedPhotoFolder>(new PreparedPhotoFolder(templ, std::move(dir), true));
}

std::string PreparedPhotoFolder::PreparedPath() const {
  return path_ + "/" + kPreparedPhotoName;
}

bool PreparedPhotoFolder::Write(std::string_view bytes) const {
  std::string temp;
  UniqueFd file;
  // Up to 8 names are tried. Only EEXIST moves on to the next name; any other open error ends the
  // write at once.
  for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
    temp = TempName();
    file = UniqueFd(::openat(dir_.get(), temp.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() && errno != EEXIST) return false;
  }
  if (!file.valid()) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Close errors count too, since delayed write errors can surface there.
  if (::close(file.release()) != 0) ok = false;
  // rename replaces whatever the fixed name is (a link too) without following it.
  if (ok && ::renameat(dir_.get(), temp.c_str(), dir_.get(), kPreparedPhotoName) == 0) return true;
  ::unlinkat(dir_.get(), temp.c_str(), 0);
  return false;
}

std::string PreparePhoto(const std::string& path, int64_t source_bytes, int angle,
                         const PreparedPhotoFolder* folder) {
  // Without a folder, nothing can be prepared.
  if (folder == nullptr) return path;
  std::optional<std::string> bytes = ReadSmallFile(path, kPhotoMaxSourceBytes);
  if (!bytes) return path;
  std::optional<PhotoProbe> probe = ProbePhoto(*bytes);
  if (!probe || probe->width <= 0 || probe->height <= 0) return path;
  angle = NormalizeAngle(angle);
  const PhotoPlan plan =
      PlanPhoto(probe->width, probe->height, source_bytes, angle, probe->exif_turned);
  // Returning before RenderPreparedJpeg skips all decoding for small upright pictures that already
  // fit the frame.
  if (plan.keep_source) return path;
  std::optional<std::string> jpeg = RenderPreparedJpeg(*bytes, plan, angle);
  // A failed render or a copy no better than the source leaves the source in use.
  if (!jpeg || !UseCopy(static_cast<int64_t>(jpeg->size()), source_bytes, plan.turned)) {
    return path;
  }
  if (!folder->Write(*jpeg)) {
    KV_LOG(0, "photo: the prepared picture could not be written\n");
    return path;
  }
  return folder->PreparedPath();
}

}  // namespace kv
