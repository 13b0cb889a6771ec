// A small TCP service on its own thread: it binds a port on all IPv4
// addresses (or loopback only) (retrying while the port is taken), listens, and hands each
// connection to its serve function, one at a time, until Stop() or the
// program exits. The renderer name list service and the shell command
// channel run on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kv {

class TcpServiceThread {
 public:
  struct Options {
    int port = 0;  // 0: a free port (tests)
    int bind_attempts = 1;
    int bind_retry_ms = 2000;
    bool loopback_only = false;  // listen on 127.0.0.1 only (a channel for local programs)
  };
  // Both run on the service thread. `serve` gets the connected socket, which
  // closes when it returns; `exiting` ends the service when true (checked at
  // least every 100 ms between connections).
  using ServeFn = std::function<void(int fd)>;
  using ExitingFn = std::function<bool()>;

  // `name` starts the log line of a port that could not be bound.
  TcpServiceThread(std::string name, Options options, ExitingFn exiting, ServeFn serve);
  ~TcpServiceThread();  // Stop()
  TcpServiceThread(const TcpServiceThread&) = delete;
  TcpServiceThread& operator=(const TcpServiceThread&) = delete;

  // Starts the thread (once; again after Stop()).
  void Start();
  // Closes the listener and joins the thread. Safe to call twice.
  void Stop();
  // Waits until the thread listens (its port) or gave up (-1); 0 on time-out.
  int WaitListening(int timeout_ms);
  // True once Stop() was called or `exiting` says so.
  bool Stopping() const { return stop_.load() || exiting_(); }
  // The thread's result: 0 after an orderly end, -1 when it could not bind.
  int result() const { return result_.load(); }

 private:
  void Run();  // the service thread
  // Between two bind tries: waits bind_retry_ms (less when stopped); false
  // when stopping.
  bool WaitRetry();

  const std::string name_;
  const Options options_;
  ExitingFn exiting_;
  ServeFn serve_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> result_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int listening_port_ = 0;  // 0 not yet, -1 gave up; guarded by mu_
};

}  // namespace kv
