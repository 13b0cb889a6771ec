/*
 * Tests text cleaning for display and a per-key rate limiter: control and separator characters
 * become spaces, invalid or incomplete UTF-8 becomes replacement characters, and the limiter
 * allows one call per key per period while keeping at most a bounded number of keys.
 */
#include "core/display_text.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(DisplayText, ControlCharactersAndBadBytesAreReplaced) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Living Room TV", "Living Room TV"},
      {"TV\r\nForged TV", "TV  Forged TV"},
      {std::string("a\0b", 3), "a b"},
      {"tab\there\x7f", "tab here "},
      {"c1 \xC2\x85 nel", "c1   nel"},                       // U+0085
      {"sep \xE2\x80\xA8 x", "sep   x"},                      // U+2028
      {"\xE5\xAE\xA2\xE5\x8E\x85 TV", "\xE5\xAE\xA2\xE5\x8E\x85 TV"},  // 客厅 stays
      {"bad \xFF end", "bad \xEF\xBF\xBD end"},
      {"cut \xE5\xAE", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},       // truncated sequence
      {"over \xC0\xAF", "over \xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong '/'
      {"sur \xED\xA0\x80", "sur \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeDisplayText(c.in), c.out) << c.in;
}

TEST(DisplayText, RateLimiterAllowsOnePerPeriodAndKeyWithinItsBound) {
  // A 60-second period and at most two keys.
  RateLimiter limiter(60s, 2);
  const auto t0 = RateLimiter::Clock::time_point{} + 1h;
  size_t more = 99;
  EXPECT_TRUE(limiter.Allow("a|x", t0, &more));
  EXPECT_EQ(more, 0u);
  EXPECT_FALSE(limiter.Allow("a|x", t0 + 1s));
  EXPECT_FALSE(limiter.Allow("a|x", t0 + 59s));
  EXPECT_TRUE(limiter.Allow("a|y", t0 + 2s));  // another reason
  // 61 s after the first allowed call; more reports the two calls refused since then.
  EXPECT_TRUE(limiter.Allow("a|x", t0 + 61s, &more));
  EXPECT_EQ(more, 2u);
  // A third key forgets the oldest (a|y) and the map stays at two keys.
  EXPECT_TRUE(limiter.Allow("b|x", t0 + 62s));
  EXPECT_TRUE(limiter.Allow("a|y", t0 + 63s));
  // Only 2 s after b|x was allowed, so it is refused.
  EXPECT_FALSE(limiter.Allow("b|x", t0 + 64s));
}

}  // namespace
}  // namespace kv
