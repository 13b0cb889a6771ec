/*
 * Keeps the resume list in memory behind one mutex and mirrors it in a UTF-16LE file. Load reads a
 * bounded prefix of a regular file, splits it at line feeds and parses each line. Lookup and
 * SaveStep find entries by exact path. SaveStep and Save rewrite the whole file through a
 * temporary file in the same folder, which a rename then puts in place.
 */
#include "dlna/resume_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/codepage.h"
#include "platform/socket_util.h"

namespace kv {
namespace {

// Reads at most `max` bytes of a regular file; nullopt when it cannot be
// opened or is no regular file (a FIFO never blocks the reader).
std::optional<std::string> ReadRegularFile(const std::string& file, size_t max) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The fstat test rejects anything that is not a regular file before any byte is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[16384];
  while (bytes.size() < max) {
    // Each read asks for at most what is left of `max`, so the result never exceeds it. An
    // interrupted read is retried, and end of file or an error ends the loop with what was read.
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<ResumeList::Entry> ResumeList::ParseLine(std::u16string_view line) {
  const size_t star = line.rfind(u'*');
  // The last '*' splits the line, so "/v/a*b.mp4*125" gives the path "/v/a*b.mp4" and 125 seconds.
  // A '*' at index 0 would leave an empty path.
  if (star == std::u16string_view::npos || star == 0) return std::nullopt;
  std::u16string_view number = line.substr(star + 1);
  size_t i = 0;
  while (i < number.size() && (number[i] == u' ' || number[i] == u'\t')) ++i;
  bool negative = false;
  if (i < number.size() && (number[i] == u'-' || number[i] == u'+')) negative = number[i++] == u'-';
  int64_t value = 0;
  size_t digits = 0;
  for (; i < number.size() && number[i] >= u'0' && number[i] <= u'9'; ++i, ++digits) {
    value = value * 10 + (number[i] - u'0');
    // Checking after each digit stops the value before it can overflow: 2147483648 or more rejects
    // the whole line.
    if (value > INT_MAX) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  Entry e;
  e.path = Utf16ToUtf8(line.substr(0, star));
  if (e.path.empty()) return std::nullopt;
  e.seconds = static_cast<int>(negative ? -value : value);
  return e;
}

std::u16string ResumeList::FormatLine(const Entry& e) {
  return Utf8ToUtf16(e.path) + u'*' + Utf8ToUtf16(std::to_string(e.seconds)) + u"\r\n";
}

bool ResumeList::Storable(std::string_view path) {
  // The 16 spare units hold the '*', up to 11 characters of a signed int and the "\r\n". UTF-8
  // never has fewer bytes than UTF-16 has units, so the byte count bounds the line.
  if (path.empty() || path.size() + 16 > kMaxLineUnits) return false;
  if (path.find_first_of("\r\n") != std::string_view::npos) return false;
  // Text that does not survive the trip through UTF-16 would never match.
  return Utf16ToUtf8(Utf8ToUtf16(path)) == path;
}

void ResumeList::Load(const std::string& file) {
  std::vector<Entry> loaded;
  if (std::optional<std::string> bytes = ReadRegularFile(file, kMaxFileBytes)) {
    const std::u16string text = LeBytesToUtf16(*bytes);
    size_t start = 0;
    while (start < text.size() && loaded.size() < kMaxEntries) {
      size_t end = text.find(u'\n', start);
      const size_t next = end == std::u16string::npos ? text.size() : end + 1;
      std::u16string_view line(text.data() + start, next - start);
      start = next;
      // The length test still counts the line end, so "a*1\r\n" is 5 units and is skipped.
      if (line.size() <= 5 || line.size() > kMaxLineUnits) continue;
      if (line.ends_with(u'\n')) line.remove_suffix(1);
      if (line.ends_with(u'\r')) line.remove_suffix(1);
      if (std::optional<Entry> e = ParseLine(line)) loaded.push_back(std::move(*e));
    }
  }
  std::lock_guard g(lock_);
  entries_ = std::move(loaded);
}

int ResumeList::Lookup(std::string_view path) const {
  std::lock_guard g(lock_);
  for (const Entry& e : entries_) {
    if (e.path == path) return e.seconds;
  }
  return 0;
}

bool ResumeList::SaveStep(const std::string& file, std::string_view path, int64_t position_s,
                          int64_t duration_s) {
  std::lock_guard g(lock_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.path == path; });
  // With position 100 and duration 3600 the entry is set (100 > 30 and 100 < 3570). Position 3580
  // of 3600 removes it.
  if (position_s > kMarginSeconds && duration_s > kMarginSeconds &&
      position_s < duration_s - kMarginSeconds && Storable(path)) {
    const int seconds = static_cast<int>(std::min<int64_t>(position_s, INT_MAX));
    if (it != entries_.end()) {
      it->seconds = seconds;
    } else {
      // New paths are only appended, so the front holds the oldest entry.
      if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
      entries_.push_back({std::string(path), seconds});
    }
  } else if (it != entries_.end()) {
    entries_.erase(it);
  }
  return SaveLocked(file);
}

bool ResumeList::Save(const std::string& file) const {
  std::lock_guard g(lock_);
  return SaveLocked(file);
}

bool ResumeList::SaveLocked(const std::string& file) const {
  if (entries_.empty()) return false;
  std::u16string text;
  for (const Entry& e : entries_) text += FormatLine(e);
  const std::string bytes = Utf16ToLeBytes(text);
  std::string temp = file + ".XXXXXX";
  // mkostemp replaces the six X characters with a unique name. The fsync makes the new content
  // durable before the rename replaces the old file.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  const bool ok = WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // The descriptor is released and closed by hand, so a failing close also counts as failure and
  // the temporary file is unlinked.
  const int fd_num = fd.release();
  if (::close(fd_num) != 0 || !ok || ::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::vector<ResumeList::Entry> ResumeList::entries() const {
  std::lock_guard g(lock_);
  return entries_;
}

}  // namespace kv
