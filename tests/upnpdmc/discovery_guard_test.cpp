#include "upnpdmc/libupnp/discovery_guard.h"

#include <gtest/gtest.h>

namespace kv::upnpdmc {
namespace {

using namespace std::chrono_literals;
using Clock = DiscoveryGuard::Clock;

TEST(DiscoveryGuard, OneHostCannotTakeMoreThanItsFetchesOrDevices) {
  DiscoveryGuard g;
  const auto now = Clock::now();
  // Two fetches at once per host; a third waits for one to end.
  EXPECT_TRUE(g.MayFetch("10.0.0.9", "http://10.0.0.9/1.xml", 0, false, now));
  EXPECT_TRUE(g.MayFetch("10.0.0.9", "http://10.0.0.9/2.xml", 0, false, now));
  EXPECT_FALSE(g.MayFetch("10.0.0.9", "http://10.0.0.9/3.xml", 0, false, now));
  // Another host is not held up.
  EXPECT_TRUE(g.MayFetch("10.0.0.2", "http://10.0.0.2/d.xml", 0, false, now));
  g.FetchEnded("10.0.0.9");
  EXPECT_EQ(g.FetchesOf("10.0.0.9"), 1u);
  EXPECT_TRUE(g.MayFetch("10.0.0.9", "http://10.0.0.9/3.xml", 0, false, now));
  g.FetchEnded("10.0.0.9");
  g.FetchEnded("10.0.0.9");
  // A host with its eight devices: no new one, but its own keep refreshing.
  EXPECT_FALSE(g.MayFetch("10.0.0.9", "http://10.0.0.9/9.xml", 8, false, now));
  EXPECT_TRUE(g.MayFetch("10.0.0.9", "http://10.0.0.9/1.xml", 8, true, now));
  EXPECT_FALSE(g.MayAddDevice(8));
  EXPECT_TRUE(g.MayAddDevice(7));
}

TEST(DiscoveryGuard, RefusedLocationsAreHeldForAWhileInABoundedCache) {
  DiscoveryGuard::Limits limits;
  limits.max_failed_locations = 3;
  DiscoveryGuard g(limits);
  const auto t0 = Clock::now();
  g.Refuse("http://h/a", t0);
  EXPECT_TRUE(g.Refused("http://h/a", t0 + 29s));
  EXPECT_FALSE(g.MayFetch("h", "http://h/a", 0, false, t0 + 1s));
  EXPECT_FALSE(g.Refused("http://h/a", t0 + 31s));
  // 20,000 refused locations keep at most three entries, the newest.
  for (int i = 0; i < 20000; ++i) g.Refuse("http://h/" + std::to_string(i), t0 + 1ms * i);
  EXPECT_EQ(g.RefusedCount(), 3u);
  EXPECT_TRUE(g.Refused("http://h/19999", t0 + 20s));
}

TEST(DiscoveryGuard, LogLinesOncePerHostAndReason) {
  DiscoveryGuard g;
  EXPECT_TRUE(g.MayLog("10.0.0.9", "fetch failed"));
  EXPECT_FALSE(g.MayLog("10.0.0.9", "fetch failed"));
  EXPECT_TRUE(g.MayLog("10.0.0.9", "too many devices"));
  EXPECT_TRUE(g.MayLog("10.0.0.2", "fetch failed"));
}

}  // namespace
}  // namespace kv::upnpdmc
