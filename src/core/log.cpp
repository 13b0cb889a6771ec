/*
 * Writes the UTF-16LE log. WriteLine builds each line from a timestamp taken outside the lock and
 * formats it under the lock. It opens the file in "wb" mode on the first open of the run, adding
 * the byte-order mark, and in "ab" mode after that. Printf formats UTF-8 text, converts it and
 * hands it to WriteLine. TheLog gives the one shared instance.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/codepage.h"
#include "platform/time_text.h"

namespace kv {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

std::u16string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::string text = EnglishDateTime(tm);
  // Each byte is widened to one UTF-16 unit, not decoded, so the text carries over unchanged only
  // when it is ASCII.
  return std::u16string(text.begin(), text.end());
}

}  // namespace

void Log::SetDirectory(std::string directory) {
  std::lock_guard<std::mutex> g(lock_);
  directory_ = std::move(directory);
}

std::string Log::Path() const {
  std::lock_guard<std::mutex> g(lock_);
  return directory_ + kFileName;
}

int Log::WriteLine(int code, std::u16string_view text) {
  if (text.empty()) return 0;
  const std::u16string stamp = Timestamp();

  std::lock_guard<std::mutex> g(lock_);
  const std::string path = directory_ + kFileName;
  // The unique_ptr closes the file on every return below.
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), opened_once_ ? "ab" : "wb"));
  if (!f) return 0;
  std::string bytes;
  if (!opened_once_) bytes = "\xFF\xFE";
  opened_once_ = true;

  if (!text.empty() && text.back() == u'\n') text.remove_suffix(1);
  // Example: "done\r\n" becomes "done", and the line is written as "<stamp> [0]done\r\n".
  if (!text.empty() && text.back() == u'\r') text.remove_suffix(1);

  std::u16string line = stamp;
  line += u" [";
  const std::string code_text = std::to_string(code);
  line.append(code_text.begin(), code_text.end());
  line += u"]";
  line.append(text);
  line += u"\r\n";
  bytes += Utf16ToLeBytes(line);
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return 0;
  if (std::fflush(f.get()) != 0) return 0;
  return 1;
}

int Log::Printf(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first vsnprintf consumes `ap`, so the second call needs the copy `ap2`; n excludes the
  // terminator, which is why the buffer is n+1.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n <= 0) {
    va_end(ap2);
    return 0;
  }
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
  va_end(ap2);
  return WriteLine(code, Utf8ToUtf16(std::string_view(buf.data(), static_cast<size_t>(n))));
}

Log& TheLog() {
  // A function-local static is constructed once even when the first calls race.
  static Log log;
  return log;
}

}  // namespace kv
