// The diagnostic log "KorvelPcSender.log": UTF-16LE with a byte-order mark,
// one line per write, "<timestamp> [<code>]<text>\r\n". The first successful
// write of a run truncates the previous run's file; every write opens, appends
// and closes, so the file is complete even if the process is killed.
// Safe from any thread.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>

namespace kv {

class Log {
 public:
  static constexpr const char* kFileName = "KorvelPcSender.log";

  // `directory` is the program directory with its trailing '/' (may be empty:
  // the current directory).
  void SetDirectory(std::string directory);
  std::string Path() const;

  // Writes one line; returns 1 when written, 0 for an empty text or when the
  // file cannot be opened. One trailing LF, then one trailing CR, is removed.
  int WriteLine(int code, std::u16string_view text);
  // UTF-8 convenience: formats with printf rules, then WriteLine.
  int Printf(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

 private:
  mutable std::mutex lock_;
  std::string directory_;
  bool opened_once_ = false;
};

// The one process-wide log.
Log& TheLog();

// Shorthand for TheLog().Printf(code, ...).
#define KV_LOG(code, ...) ::kv::TheLog().Printf((code), __VA_ARGS__)

}  // namespace kv
