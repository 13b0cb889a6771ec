/*
 * Runs queued actions on one worker thread per renderer key. Each lane is created on demand in
 * Queue and kept in lanes_, all under the single mutex mu_. Queue finds or starts the lane, ending
 * idle lanes when needed to stay within max_lanes_, then merges, refuses or appends the action.
 * Each Work loop takes one action at a time and calls the runner without the lock. Shutdown sets
 * stopped_, joins every lane thread, and only then hands the actions still queued to the drop
 * callback.
 */
#include "upnpdmc/libupnp/action_lanes.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "upnpdmc/libupnp/media_controller.h"

namespace kv::upnpdmc {

// Both bounds are raised to at least 1, so a zero from the caller still allows one lane and one
// waiting action.
ActionLanes::ActionLanes(Run run, Drop drop, Merges merges, size_t max_lanes, size_t max_queued)
    : run_(std::move(run)),
      drop_(std::move(drop)),
      merges_(std::move(merges)),
      max_lanes_(std::max<size_t>(1, max_lanes)),
      max_queued_(std::max<size_t>(1, max_queued)) {}

ActionLanes::~ActionLanes() {
  Shutdown();
}

ActionLanes::Result ActionLanes::Queue(const std::string& renderer, QueuedAction action) {
  // Lanes ended below are moved here and joined only after mu_ is released, because their threads
  // need mu_ to leave their wait.
  std::vector<std::unique_ptr<Lane>> ended;
  Result result = Result::kQueued;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Result::kStopped;
    auto it = lanes_.find(renderer);
    if (it == lanes_.end()) {
      // Make room by ending idle lanes; their threads are only waiting.
      for (auto l = lanes_.begin(); l != lanes_.end() && lanes_.size() >= max_lanes_;) {
        // Only a lane with no running and no waiting action is ended, so a busy lane keeps its
        // renderer's order; the loop stops as soon as there is room.
        if (!l->second->busy && l->second->queue.empty()) {
          l->second->end = true;
          l->second->cv.notify_one();
          ended.push_back(std::move(l->second));
          l = lanes_.erase(l);
        } else {
          ++l;
        }
      }
      // Every remaining lane is busy or has work: with max_lanes_ 4 and four busy renderers, a
      // fifth renderer gets kFull.
      if (lanes_.size() >= max_lanes_) {
        KV_LOG(0, "upnpdmc: every action queue is busy, action dropped");
        result = Result::kFull;
      } else {
        auto lane = std::make_unique<Lane>();
        Lane* raw = lane.get();
        lane->thread = std::thread([this, raw] { Work(raw); });
        // The id is stored while mu_ is held, and the new thread's Work blocks on mu_ first, so
        // IsLaneThread can already match it when the action runs.
        lane->id = lane->thread.get_id();
        it = lanes_.emplace(renderer, std::move(lane)).first;
      }
    }
    if (result == Result::kQueued) {
      Lane& lane = *it->second;
      // The merge test comes before the size bound, so a repeated query is answered by the waiting
      // one even when the queue is full.
      if (std::any_of(lane.queue.begin(), lane.queue.end(),
                      [&](const QueuedAction& w) { return merges_(w, action); })) {
        result = Result::kMerged;
      } else if (lane.queue.size() >= max_queued_) {
        KV_LOG(0, "upnpdmc: action queue full, action dropped");
        result = Result::kFull;
      } else {
        lane.queue.push_back(std::move(action));
        lane.cv.notify_one();
      }
    }
  }
  for (auto& lane : ended) lane->thread.join();
  return result;
}

void ActionLanes::Work(Lane* lane) {
  while (true) {
    QueuedAction action;
    {
      std::unique_lock lock(mu_);
      // end is set only on idle lanes, so ending a lane never discards work; on stopped_ the queue
      // is left for Shutdown to drop.
      lane->cv.wait(lock, [&] { return stopped_ || lane->end || !lane->queue.empty(); });
      if (stopped_ || lane->end) return;
      action = std::move(lane->queue.front());
      lane->queue.pop_front();
      // busy keeps Queue from ending this lane while run_ works outside the lock.
      lane->busy = true;
    }
    run_(action);
    std::lock_guard lock(mu_);
    lane->busy = false;
  }
}

void ActionLanes::Shutdown() {
  std::map<std::string, std::unique_ptr<Lane>> lanes;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [name, lane] : lanes_) lane->cv.notify_one();
  }
  // The lanes stay listed until joined, so IsLaneThread answers meanwhile.
  for (auto& [name, lane] : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock empties lanes_, so LaneCount reads 0 and the drops below run without
    // mu_ held.
    lanes.swap(lanes_);
  }
  for (auto& [name, lane] : lanes) {
    for (const QueuedAction& a : lane->queue) drop_(a);
  }
}

bool ActionLanes::IsLaneThread(std::thread::id id) const {
  std::lock_guard lock(mu_);
  return std::any_of(lanes_.begin(), lanes_.end(),
                     [&](const auto& l) { return l.second->id == id; });
}

size_t ActionLanes::LaneCount() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

}  // namespace kv::upnpdmc
