// The shared playback counters and values of the DLNA side: written by the
// renderer events (library threads), the pushes and the play controller, read
// by the timers. Plain atomics; no lock guards them.
#pragma once

#include <atomic>
#include <cstdint>

namespace kv {

struct PlaybackState {
  std::atomic<int> push_counter{0};    // +1 per push (media or mirroring)
  std::atomic<int> result_counter{0};  // +1 per play result and per failed/foreign set-URI result
  std::atomic<int> pending_seeks{0};   // seeks sent and not yet answered
  // The renderer's position info (seconds), as last reported.
  std::atomic<uint64_t> duration_s{0};
  std::atomic<uint64_t> position_s{0};
  std::atomic<int> volume{0};          // last volume the renderer reported, 0..100
  std::atomic<int> rotation_angle{0};  // 0, 90, 180, 270 for pushed photos
  // The resume position (seconds) of the latest first play, sent as a seek
  // once the renderer reports the item's duration; 0: none.
  std::atomic<int64_t> resume_target_s{0};

  void ClearPosition() {
    duration_s = 0;
    position_s = 0;
  }
  // Decrements the pending seek count when it is above 0.
  void SeekAnswered() {
    int n = pending_seeks.load();
    while (n > 0 && !pending_seeks.compare_exchange_weak(n, n - 1)) {
    }
  }
};

}  // namespace kv
