// Frame pacing of a mirroring session: one capture per tick of the encode
// setting's frame rate. A step that ends after the next tick starts the next
// capture at once (the grid of ticks stays, so the rate holds); one that ends
// more than a whole tick late drops the ticks it missed, so pictures never
// queue up and the rate never goes above the setting's. The grid keeps its
// phase through such a hiccup: only whole ticks are lost. Used by one thread
// at a time.
#pragma once

#include <chrono>

namespace kv {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  FramePacer(int fps, Clock::time_point start)
      : period_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / (fps > 0 ? fps : 1)))),
        next_(start) {}

  // When the next capture may start.
  Clock::time_point next() const { return next_; }

  // Called when a step has ended at `now`.
  void StepEnded(Clock::time_point now) {
    next_ += period_;
    if (now - next_ > period_) next_ += (now - next_) / period_ * period_;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace kv
