// Pacing of a mirroring session at 20 frames per second (50 ms ticks).
#include "mirror/frame_pacer.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using std::chrono::milliseconds;

TEST(FramePacer, KeepsItsGridAndDropsOnlyWholeMissedTicks) {
  const FramePacer::Clock::time_point t0{};
  struct Case {
    int ended_ms;  // when the step ended, from t0
    int next_ms;   // when the next capture may start, from t0
  };
  // Each row is one step of the same session, in order.
  const Case steps[] = {
      {10, 50},    // on time: the next tick
      {60, 100},   // ended after its tick: starts at once, the grid stays
      {140, 150},  // on time again
      {230, 200},  // 30 ms late: starts at once, the grid stays
      {310, 300},  // 60 ms late (the tick was 250): the missed tick is dropped
      {320, 350},  // on the grid again
      {510, 500},  // 110 ms past its tick (400): two ticks dropped, the capture starts at once
  };
  FramePacer pacer(20, t0);
  EXPECT_EQ(pacer.next(), t0);
  for (const Case& c : steps) {
    pacer.StepEnded(t0 + milliseconds(c.ended_ms));
    EXPECT_EQ(pacer.next(), t0 + milliseconds(c.next_ms)) << "step ending at " << c.ended_ms;
  }
}

}  // namespace
}  // namespace kv
