// The one listener shape of the program's TCP services (mirror server, media
// file server, renderer name list, shell command channel): it binds a port
// (on all IPv4 addresses unless told otherwise; retrying while the port is
// taken, optionally over a run of ports), listens, and serves connections until Stop() or the program
// exits. ListenerLifecycle is the start / stop / wait-until-listening part it
// shares with the UDP remote input channel.
//
// A stranger on the network must not be able to block a service:
//   - the accept thread only accepts: it never reads. A peer address holding
//     `max_per_peer` connections, or a service holding `max_connections`, gets
//     its new connection closed at once (not queued);
//   - the reader thread collects request heads of every accepted connection
//     with poll and non-blocking reads; a head may arrive in any number of
//     segments and must be complete within `head_deadline_ms` of the accept;
//   - worker threads (started on demand, at most `max_workers`, ended when
//     idle) call the serve function with the complete head.
// `max_connections` is lowered so that all services together stay well below
// the process's open-file limit (see EffectiveMaxConnections).
//
// Threads: accept thread, reader thread, worker threads, as above. Lock
// order: the service's own mutex is a leaf; no callback runs under it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket_util.h"

namespace kv {

// Start, stop, bind with retries and wait until listening: the life of one
// service thread. Any thread may call Start/Stop/WaitListening; the other
// members are for the service thread.
class ListenerLifecycle {
 public:
  using ExitingFn = std::function<bool()>;

  explicit ListenerLifecycle(ExitingFn exiting) : exiting_(std::move(exiting)) {}
  ~ListenerLifecycle() { Stop(); }
  ListenerLifecycle(const ListenerLifecycle&) = delete;
  ListenerLifecycle& operator=(const ListenerLifecycle&) = delete;

  // Starts `run` on the service thread (once; again after Stop()).
  void Start(std::function<void()> run);
  // Asks the thread to end, runs `wake` (to interrupt what it waits on) and
  // joins it. Safe to call twice.
  void Stop(const std::function<void()>& wake = {});
  // Waits until the thread listens (its port) or gave up (-1); 0 on time-out.
  int WaitListening(int timeout_ms);
  bool Stopping() const { return stop_.load() || (exiting_ && exiting_()); }
  bool StopRequested() const { return stop_.load(); }
  int result() const { return result_.load(); }

  // Service thread: tries `bind(port)` up to `attempts` times (0: until
  // stopping), waiting `retry_ms` between two tries. Try i uses port
  // `first_port + i % port_count` (port 0 always: a free port). Invalid when
  // no try succeeded or the service is stopping.
  UniqueFd BindRetrying(int first_port, int port_count, int attempts, int retry_ms,
                        const std::function<UniqueFd(int port)>& bind);
  // Service thread: reports the bound port (> 0) or -1 (gave up, result -1).
  void SetListening(int port);
  void SetResult(int result) { result_ = result; }
  // Service thread: waits up to `ms`, returning early when stopped.
  void Sleep(int ms);

 private:
  ExitingFn exiting_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> result_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int listening_port_ = 0;  // 0 not yet, -1 gave up; guarded by mu_
};

class TcpServiceThread {
 public:
  struct Options {
    int port = 0;               // 0: a free port (tests)
    uint32_t address = INADDR_ANY;  // host order; INADDR_LOOPBACK for local-only services
    int port_count = 1;         // ports port .. port + port_count - 1 are tried in turn
    int bind_attempts = 1;      // 0: until stopped
    int bind_retry_ms = 2000;
    int backlog = 64;
    // The request head: at most `max_head_bytes` (0: nothing is read, the
    // connection is served at once), complete within `head_deadline_ms`.
    size_t max_head_bytes = 0;
    int head_deadline_ms = 5000;
    // True: the peer's end of sending, the byte bound or the deadline also
    // complete the head, whatever arrived (requests without an end marker).
    bool head_ends_with_peer = false;
    size_t max_per_peer = 16;
    size_t max_connections = 64;
    // Descriptors one connection may hold (2: its socket and a file).
    size_t descriptors_per_connection = 1;
    size_t max_workers = 1;
  };
  // One connection handed to the serve function.
  struct Connection {
    UniqueFd fd;
    in_addr peer{};
    uint16_t peer_port = 0;  // host order
    std::string head;
  };
  // Reader thread: true when `head` is a complete request.
  using HeadCompleteFn = std::function<bool(std::string_view head)>;
  // Worker thread. The connection closes when it returns, unless the
  // function took it with Detach().
  using ServeFn = std::function<void(Connection& c)>;
  using ExitingFn = std::function<bool()>;
  struct Hooks {
    HeadCompleteFn head_complete;                              // reader thread
    std::function<void(const sockaddr_in& peer)> on_accept;   // accept thread, every accept
    std::function<void(int port)> on_listening;               // accept thread
    std::function<void(int first, int last)> on_bind_failed;  // accept thread
  };

  // `name` starts the service's log lines.
  TcpServiceThread(std::string name, Options options, ExitingFn exiting, ServeFn serve,
                   Hooks hooks = {});
  ~TcpServiceThread();  // Stop()
  TcpServiceThread(const TcpServiceThread&) = delete;
  TcpServiceThread& operator=(const TcpServiceThread&) = delete;

  // Starts the service (once; again after Stop()).
  void Start();
  // Closes the listener, shuts down every connection being read or served,
  // and joins all threads. Safe to call twice; not from a worker thread.
  void Stop();
  // Waits until the service listens (its port) or gave up (-1); 0 on time-out.
  int WaitListening(int timeout_ms) { return life_.WaitListening(timeout_ms); }
  // True once Stop() was called or `exiting` says so.
  bool Stopping() const { return life_.Stopping(); }
  // 0 after an orderly end, -1 when it could not bind.
  int result() const { return life_.result(); }

  // Worker thread: takes the connection out of the service (it is no longer
  // counted, shut down by Stop() or closed after the serve function).
  UniqueFd Detach(Connection& c);

  // Connections held now (being read or served), and worker threads alive.
  size_t ConnectionCount() const;
  size_t WorkerCount() const;
  // The connection bound in force (see EffectiveMaxConnections).
  size_t MaxConnections() const { return max_connections_.load(); }

  // `wanted` lowered so that four services of `per_connection` descriptors
  // each fit in the open-file limit with 256 descriptors left for the rest
  // of the program; at least 4.
  static size_t EffectiveMaxConnections(size_t wanted, size_t per_connection);

 private:
  struct Pending {
    Connection c;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  void AcceptLoop();  // accept thread
  void ReadLoop();    // reader thread
  // Reader thread: reads what is there; true when the connection is settled
  // (handed on or closed) and leaves the pending list.
  bool ReadSome(Pending& p);
  void Dispatch(Connection c);         // reader or accept thread
  void WorkerLoop(Worker* self);       // worker thread
  void Forget(const Connection& c);    // any thread; mu_ not held
  void ReapWorkers(bool all);
  void Wake();

  const std::string name_;
  const Options options_;
  ServeFn serve_;
  Hooks hooks_;
  ListenerLifecycle life_;
  std::atomic<size_t> max_connections_{0};

  UniqueFd wake_fd_;  // eventfd: new pending connections, or Stop()
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::map<uint32_t, size_t> per_peer_;  // connections by peer address
  size_t total_ = 0;
  std::vector<Pending> incoming_;        // accepted, not yet with the reader
  std::set<int> live_fds_;               // being read or served: Stop() shuts them down
  std::vector<Connection> ready_;        // complete heads waiting for a worker
  std::list<std::unique_ptr<Worker>> workers_;
  size_t idle_workers_ = 0;
  bool stopping_ = false;
};

}  // namespace kv
