// The per-renderer action queues: a stuck renderer delays only itself.
#include "upnpdmc/libupnp/action_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "upnpdmc/libupnp/media_controller.h"

namespace kv::upnpdmc {
namespace {

using namespace std::chrono_literals;

QueuedAction Action(ActionKind kind, int number) {
  QueuedAction a;
  a.kind = kind;
  a.number = number;
  return a;
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> ran, dropped;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> fast_done;
  std::promise<void> stuck_started;  // the first stuck action runs
  std::atomic<bool> stuck_once{false};

  ActionLanes Lanes(size_t max_lanes = 8, size_t max_queued = 4) {
    return ActionLanes(
        [this](const QueuedAction& a) {
          if (a.number < 0) {  // the stuck renderer
            if (!stuck_once.exchange(true)) stuck_started.set_value();
            released.wait();
          }
          std::lock_guard lock(mu);
          ran.push_back(std::to_string(a.number));
          if (a.number == 100) fast_done.set_value();
        },
        [this](const QueuedAction& a) {
          std::lock_guard lock(mu);
          dropped.push_back(std::to_string(a.number));
        },
        [](const QueuedAction& w, const QueuedAction& n) {
          return n.kind == ActionKind::kTransport && w.kind == n.kind;
        },
        max_lanes, max_queued);
  }
};

TEST(ActionLanes, AStuckRendererDelaysOnlyItself) {
  Recorder r;
  ActionLanes lanes = r.Lanes();
  ASSERT_EQ(lanes.Queue("stuck", Action(ActionKind::kPlay, -1)), ActionLanes::Result::kQueued);
  lanes.Queue("stuck", Action(ActionKind::kPlay, 7));
  lanes.Queue("tv", Action(ActionKind::kPlay, 1));
  lanes.Queue("tv", Action(ActionKind::kPlay, 100));
  // The other renderer's actions run, in order, while the first waits.
  ASSERT_EQ(r.fast_done.get_future().wait_for(5s), std::future_status::ready);
  // The stuck action has left the queue (so the queue bound below counts
  // only what waits behind it).
  ASSERT_EQ(r.stuck_started.get_future().wait_for(5s), std::future_status::ready);
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.ran, (std::vector<std::string>{"1", "100"}));
  }
  // A repeated query merges; a full queue refuses.
  EXPECT_EQ(lanes.Queue("stuck", Action(ActionKind::kTransport, 8)), ActionLanes::Result::kQueued);
  EXPECT_EQ(lanes.Queue("stuck", Action(ActionKind::kTransport, 9)), ActionLanes::Result::kMerged);
  lanes.Queue("stuck", Action(ActionKind::kPlay, 10));
  lanes.Queue("stuck", Action(ActionKind::kPlay, 11));
  EXPECT_EQ(lanes.Queue("stuck", Action(ActionKind::kPlay, 12)), ActionLanes::Result::kFull);
  r.release.set_value();
  lanes.Shutdown();
  EXPECT_EQ(lanes.Queue("tv", Action(ActionKind::kPlay, 13)), ActionLanes::Result::kStopped);
  std::lock_guard lock(r.mu);
  // Whatever had not run when the lanes ended was dropped, nothing twice.
  EXPECT_EQ(r.ran.size() + r.dropped.size(), 7u);
}

TEST(ActionLanes, IdleLanesMakeRoomForNewRenderers) {
  Recorder r;
  ActionLanes lanes = r.Lanes(2);
  lanes.Queue("a", Action(ActionKind::kPlay, -1));  // busy until released
  lanes.Queue("b", Action(ActionKind::kPlay, 2));
  for (int i = 0; i < 100 && lanes.LaneCount() == 2; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(r.mu);
    if (!r.ran.empty()) break;
  }
  // "b" is idle and ends for "c"; with "a" and "c" busy or queued, "d" waits.
  EXPECT_EQ(lanes.Queue("c", Action(ActionKind::kPlay, -1)), ActionLanes::Result::kQueued);
  EXPECT_EQ(lanes.LaneCount(), 2u);
  EXPECT_EQ(lanes.Queue("d", Action(ActionKind::kPlay, 4)), ActionLanes::Result::kFull);
  r.release.set_value();
  lanes.Shutdown();
}

}  // namespace
}  // namespace kv::upnpdmc
