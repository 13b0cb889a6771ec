/*
 * Converts picture bands on a fixed set of worker threads that share one job list under the job
 * lock. Run queues entries and waits for the list to empty. Each worker marks the first untaken
 * entry, converts it with the lock released, and removes it by sequence number. Every wait times
 * out after kRecheck, so stopping and exiting are noticed even without a notification.
 */
#include "mirror/conversion_workers.h"

#include <chrono>

#include "core/program_state.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace kv {
namespace {
// Waiters look at the play state at least this often.
constexpr auto kRecheck = std::chrono::milliseconds(100);
}  // namespace

void ConversionWorkers::Start(int count) {
  std::lock_guard<std::mutex> lock(lock_);
  // Once Stop() has set stop_, Start does nothing from then on.
  if (!threads_.empty() || stop_) return;
  running_ = count;
  for (int i = 0; i < count; ++i) threads_.emplace_back(&ConversionWorkers::WorkerMain, this, i);
}

bool ConversionWorkers::started() const {
  std::lock_guard<std::mutex> lock(lock_);
  return !threads_.empty();
}

int ConversionWorkers::running() const {
  std::lock_guard<std::mutex> lock(lock_);
  return running_;
}

bool ConversionWorkers::Ending() const {
  return stop_ || state_.exiting();
}

bool ConversionWorkers::Run(const std::vector<ConversionJob>& jobs) {
  std::unique_lock<std::mutex> lock(lock_);
  // A running_ of 0 means every worker has already left because the program is exiting, so no one
  // would take the jobs.
  if (Ending() || running_ == 0) return false;
  for (const ConversionJob& j : jobs) jobs_.push_front(Entry{j, next_seq_++, false});
  work_cv_.notify_all();
  while (!jobs_.empty()) {
    if (Ending() || running_ == 0) {
      // Nobody converts what was not taken; what is being converted is
      // waited for, since it writes into the caller's picture.
      jobs_.remove_if([](const Entry& e) { return !e.taken; });
      while (!jobs_.empty()) done_cv_.wait_for(lock, kRecheck);
      return false;
    }
    done_cv_.wait_for(lock, kRecheck);
  }
  return true;
}

// Runs on worker thread `index`.
void ConversionWorkers::WorkerMain(int /*index*/) {
  std::unique_lock<std::mutex> lock(lock_);
  while (!Ending()) {
    auto it = jobs_.begin();
    while (it != jobs_.end() && it->taken) ++it;
    if (it == jobs_.end()) {
      work_cv_.wait_for(lock, kRecheck);
      continue;
    }
    it->taken = true;
    // The job is copied so that the conversion can run unlocked while Run or other workers change
    // the list.
    const ConversionJob job = it->job;
    const uint64_t seq = it->seq;
    lock.unlock();
    // When exiting, the job is not converted but is still removed below, so that Run's wait ends.
    if (!state_.exiting()) {
      const uint8_t* src[4] = {job.src, nullptr, nullptr, nullptr};
      const int src_stride[4] = {job.src_stride, 0, 0, 0};
      uint8_t* dst[4] = {job.dst[0], job.dst[1], job.dst[2], nullptr};
      const int dst_stride[4] = {job.dst_stride[0], job.dst_stride[1], job.dst_stride[2], 0};
      sws_scale(job.scaler, src, src_stride, 0, job.src_rows, dst, dst_stride);
    }
    lock.lock();
    jobs_.remove_if([seq](const Entry& e) { return e.seq == seq; });
    if (jobs_.empty()) done_cv_.notify_all();
  }
  // A worker that ends wakes Run, which then sees running_ or Ending and stops waiting for untaken
  // jobs.
  --running_;
  done_cv_.notify_all();
}

void ConversionWorkers::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
    // The threads are joined outside the lock, because each worker needs the lock to leave its
    // loop.
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

}  // namespace kv
