// The renderer name list service: every connection gets the friendly names
// of the renderer list, one "<name>\r\n" per renderer in UTF-16LE, and is
// closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dlna/renderer_list.h"
#include "shell/program_state.h"

namespace kv {

class RendererNameListService {
 public:
  struct Options {
    int port = 45678;  // 0: a free port (tests)
    int bind_retry_ms = 2000;
    int bind_retries = 5;
    int send_timeout_ms = 15000;
  };

  // `renderers` is read under state.renderer_list_lock.
  RendererNameListService(ProgramState& state, RendererList& renderers, Options options);
  ~RendererNameListService();  // Stop()

  // Starts the service thread, which binds (retrying), listens and serves
  // until Stop() or the play state -1.
  void Start();
  // Closes the listener and joins the thread. Safe to call twice.
  void Stop();
  // Waits until the thread listens (the port) or gave up (-1).
  int WaitListening(int timeout_ms);
  // The thread's result: 0 after an orderly end, -1 when it could not bind.
  int result() const { return result_.load(); }

 private:
  void Run();  // the service thread
  void Serve(int fd);
  // Between two bind tries: waits bind_retry_ms (less when stopped); false
  // when stopping. Runs on the service thread.
  bool WaitRetry();
  bool Stopping() const { return stop_.load() || state_.exiting(); }

  ProgramState& state_;
  RendererList& renderers_;
  Options options_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> result_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int listening_port_ = 0;  // 0 not yet, -1 gave up; guarded by mu_
};

}  // namespace kv
