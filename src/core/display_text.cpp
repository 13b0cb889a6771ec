/*
 * Makes untrusted UTF-8 safe to display and limits how often a line about one key repeats.
 * SanitizeDisplayText walks the input one sequence at a time through DecodeUtf8: valid non-control
 * sequences are copied byte for byte, IsControl code points become one space, and each invalid
 * byte becomes U+FFFD. RateLimiter::Allow keeps, under its mutex, the last allowed time and a
 * refusal count for each key.
 */
#include "core/display_text.h"

#include <algorithm>

namespace kv {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at the start of `s` and its code point,
// or 0 when it is not valid (overlong forms and surrogates are not).
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t len;
  char32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // Lead bytes 0xC0 and 0xC1 are excluded above, so two-byte overlong forms never decode.
    len = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // Example: E0 80 80 decodes to 0, below 0x800, so it is rejected as overlong.
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
  if (v >= 0xD800 && v <= 0xDFFF) return 0;
  *cp = v;
  return len;
}

bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string SanitizeDisplayText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    char32_t cp = 0;
    const size_t len = DecodeUtf8(utf8, &cp);
    if (len == 0) {
      out += kReplacement;
      // Only one byte is skipped before decoding resumes; a cut-off E2 82 at the end yields two
      // U+FFFD.
      utf8.remove_prefix(1);
      continue;
    }
    if (IsControl(cp)) {
      out += ' ';
    } else {
      out.append(utf8.substr(0, len));
    }
    utf8.remove_prefix(len);
  }
  return out;
}

bool RateLimiter::Allow(std::string_view key, Clock::time_point now, size_t* suppressed) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // A refusal leaves `last` unchanged, so the period runs from the last allowed event. Example
    // with one minute: allowed at 0 s, refused at 10 s and 20 s, allowed at 65 s with *suppressed
    // = 2.
    if (now - it->second.last < period_) {
      ++it->second.suppressed;
      return false;
    }
    if (suppressed) *suppressed = it->second.suppressed;
    it->second = {now, 0};
    return true;
  }
  // When the table is full, the key whose last allowed event is oldest is found by a linear scan
  // and dropped, together with its refusal count.
  if (entries_.size() >= max_keys_) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    entries_.erase(oldest);
  }
  entries_.emplace(std::string(key), Entry{now, 0});
  if (suppressed) *suppressed = 0;
  return true;
}

}  // namespace kv
