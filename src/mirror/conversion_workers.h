// The conversion workers: six threads that scale and convert the bands of a
// picture in parallel. A frame step queues one job per band and waits until
// the job list is empty again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

struct SwsContext;

namespace kv {

struct ProgramState;

// One band of one picture.
struct ConversionJob {
  SwsContext* scaler = nullptr;
  int src_rows = 0;
  const uint8_t* src = nullptr;  // BGRA rows of the band
  int src_stride = 0;
  uint8_t* dst[3] = {};  // Y, U, V of the band
  int dst_stride[3] = {};
};

class ConversionWorkers {
 public:
  explicit ConversionWorkers(const ProgramState& state) : state_(state) {}
  ~ConversionWorkers() { Stop(); }
  ConversionWorkers(const ConversionWorkers&) = delete;
  ConversionWorkers& operator=(const ConversionWorkers&) = delete;

  // Starts `count` workers (indices 0..count-1); nothing when already started.
  void Start(int count);
  bool started() const;
  // Workers still running (they end on Stop or when the play state is -1).
  int running() const;

  // Queues the jobs and waits until every one is converted. Returns false
  // when the workers are stopping or the program is exiting: jobs no worker
  // took are dropped then, while jobs a worker is converting are still
  // waited for, so the caller may free the pictures afterwards.
  // Called by a session thread, under the capture lock.
  bool Run(const std::vector<ConversionJob>& jobs);

  // Ends and joins the workers for good. Called by the pipeline's owner.
  void Stop();

 private:
  struct Entry {
    ConversionJob job;
    uint64_t seq = 0;
    bool taken = false;
  };
  void WorkerMain(int index);
  bool Ending() const;

  const ProgramState& state_;
  mutable std::mutex lock_;          // the job lock: guards everything below
  std::condition_variable work_cv_;  // a job was queued, or stopping
  std::condition_variable done_cv_;  // the list became empty, or a worker ended
  std::list<Entry> jobs_;
  uint64_t next_seq_ = 0;
  bool stop_ = false;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace kv
