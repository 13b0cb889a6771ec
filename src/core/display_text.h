// Text from the network made safe to show, list and log, and a bound on how
// often a line about one host may be repeated.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kv {

// UTF-8 text with every control character (C0, DEL, C1, and the line and
// paragraph separators U+2028/U+2029) replaced by a space and every byte that
// is not part of valid UTF-8 replaced by U+FFFD. A CR LF in a name can then
// neither add a line to a list nor forge a log line.
std::string SanitizeDisplayText(std::string_view utf8);

// At most one event per key (for example "host|reason") in each period; the
// number of keys is bounded (the oldest is forgotten first). Any thread.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(Clock::duration period = std::chrono::minutes(1), size_t max_keys = 1024)
      : period_(period), max_keys_(max_keys) {}

  // True when an event for `key` may be shown now (and records it). When it
  // returns true after refusals, `*suppressed` (if given) is the number of
  // events refused since the previous one allowed.
  bool Allow(std::string_view key, Clock::time_point now = Clock::now(),
             size_t* suppressed = nullptr);

 private:
  struct Entry {
    Clock::time_point last;
    size_t suppressed = 0;
  };
  const Clock::duration period_;
  const size_t max_keys_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kv
