// One action queue and worker thread per renderer, so that a renderer that
// is slow or never answers delays only its own actions. Actions for one
// renderer run one after another in the order they were queued.
//
// Threads: Queue and Shutdown from any thread (Shutdown not from a lane);
// the runner and the drop callback run on the lane threads, and the drop
// callback on Shutdown's caller for what was still queued.
// Lock: one mutex of its own, never held while an action runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kv::upnpdmc {

struct QueuedAction;

class ActionLanes {
 public:
  using Run = std::function<void(const QueuedAction&)>;
  // An action that will not run (the controller ends).
  using Drop = std::function<void(const QueuedAction&)>;
  // True when the waiting action answers the new one too (a repeated query).
  using Merges = std::function<bool(const QueuedAction& waiting, const QueuedAction& added)>;

  ActionLanes(Run run, Drop drop, Merges merges, size_t max_lanes, size_t max_queued);
  ~ActionLanes();
  ActionLanes(const ActionLanes&) = delete;
  ActionLanes& operator=(const ActionLanes&) = delete;

  enum class Result { kQueued, kMerged, kFull, kStopped };
  // Queues the action on the lane of `renderer` (its UDN), starting the lane
  // when needed; idle lanes are ended to stay within `max_lanes`.
  Result Queue(const std::string& renderer, QueuedAction action);
  // Ends every lane (an action under way is interrupted by its own stop
  // flag), then drops what was still queued.
  void Shutdown();
  bool IsLaneThread(std::thread::id id) const;
  size_t LaneCount() const;

 private:
  struct Lane {
    std::deque<QueuedAction> queue;
    std::condition_variable cv;
    bool busy = false;
    bool end = false;
    std::thread thread;
    std::thread::id id;
  };
  void Work(Lane* lane);

  const Run run_;
  const Drop drop_;
  const Merges merges_;
  const size_t max_lanes_, max_queued_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<std::string, std::unique_ptr<Lane>> lanes_;
};

}  // namespace kv::upnpdmc
