/*
 * Runs one TCP service on three kinds of threads sharing state under mu_. The accept thread binds
 * with retries through ListenerLifecycle, applies the per-address and total connection bounds, and
 * either dispatches each connection or queues it in incoming_. The reader thread gathers a request
 * head from queued connections until it is complete, at its bound or past its deadline. Workers,
 * created on demand up to max_workers, take connections from ready_ and run the serve function.
 * Forget keeps live_fds_, per_peer_ and total_ in step with open connections, and Stop shuts
 * everything down in a fixed order.
 */
#include "core/tcp_service_thread.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/display_text.h"
#include "core/log.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// How often the accept and reader threads look at the play state.
constexpr int kPollSliceMs = 100;
// How long an idle worker waits for more work before it ends.
constexpr auto kWorkerIdle = std::chrono::seconds(2);

// Lines about refused peers: at most one a minute per service, peer and reason.
RateLimiter& RefusalLines() {
  // One limiter serves every service in the process; the service name in each key keeps their
  // lines apart.
  static RateLimiter limiter;
  return limiter;
}

}  // namespace

// ---- ListenerLifecycle ------------------------------------------------------

void ListenerLifecycle::Start(std::function<void()> run) {
  // After Stop has joined the thread it is no longer joinable, so a later Start runs again.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = false;
    listening_port_ = 0;
  }
  result_ = 0;
  thread_ = std::thread(std::move(run));
}

void ListenerLifecycle::Stop(const std::function<void()>& wake) {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The wake callback lets the thread leave a blocking wait before its next check.
  if (wake) wake();
  if (thread_.joinable()) thread_.join();
}

int ListenerLifecycle::WaitListening(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  // Returns 0 on timeout, -1 after a failed bind, or the bound port.
  cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return listening_port_ != 0; });
  return listening_port_;
}

UniqueFd ListenerLifecycle::BindRetrying(int first_port, int port_count, int attempts,
                                         int retry_ms,
                                         const std::function<UniqueFd(int port)>& bind) {
  port_count = std::max(port_count, 1);
  for (int attempt = 0; !Stopping(); ++attempt) {
    // A non-positive `attempts` retries until stop is requested.
    if (attempts > 0 && attempt >= attempts) break;
    if (attempt > 0) {
      Sleep(retry_ms);
      if (Stopping()) break;
    }
    // Example: first_port 5000 and port_count 3 try 5000, 5001, 5002, 5000 and so on; port 0 asks
    // for any free port each time.
    const int port = first_port == 0 ? 0 : first_port + attempt % port_count;
    UniqueFd fd = bind(port);
    if (fd.valid()) return fd;
  }
  return UniqueFd();
}

void ListenerLifecycle::SetListening(int port) {
  if (port < 0) result_ = -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    listening_port_ = port;
  }
  cv_.notify_all();
}

void ListenerLifecycle::Sleep(int ms) {
  std::unique_lock<std::mutex> g(mu_);
  // The wait ends early once Stopping() holds, so a retry delay never holds up Stop.
  cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return Stopping(); });
}

// ---- TcpServiceThread -------------------------------------------------------

size_t TcpServiceThread::EffectiveMaxConnections(size_t wanted, size_t per_connection) {
  constexpr size_t kProgramReserve = 256;
  constexpr size_t kServices = 4;
  constexpr size_t kFloor = 4;
  per_connection = std::max<size_t>(per_connection, 1);
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) {
    return std::max(wanted, kFloor);
  }
  const size_t limit = static_cast<size_t>(nofile.rlim_cur);
  const size_t room =
      limit > kProgramReserve ? (limit - kProgramReserve) / kServices / per_connection : 0;
  return std::max(std::min(wanted, room), kFloor);
}

TcpServiceThread::TcpServiceThread(std::string name, Options options, ExitingFn exiting,
                                   ServeFn serve, Hooks hooks)
    : name_(std::move(name)),
      options_(options),
      serve_(std::move(serve)),
      hooks_(std::move(hooks)),
      life_(std::move(exiting)) {}

TcpServiceThread::~TcpServiceThread() {
  // The destructor stops first so that no thread still runs on members being destroyed.
  Stop();
}

void TcpServiceThread::Wake() {
  uint64_t one = 1;
  // A failed write is harmless: if the eventfd is missing, the reader still wakes at its next 100
  // ms poll slice.
  if (wake_fd_.valid() && ::write(wake_fd_.get(), &one, sizeof one) < 0) {
    // The reader still looks around at its next poll slice.
  }
}

void TcpServiceThread::Start() {
  if (reader_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = false;
  }
  max_connections_ =
      EffectiveMaxConnections(options_.max_connections, options_.descriptors_per_connection);
  // poll ignores a negative descriptor, so if eventfd fails the reader works on its time slices
  // alone.
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The lifecycle first: starting it clears the previous run's stop request,
  // which the reader thread checks as soon as it runs. Started the other way
  // round, a reader of a restarted service could still see that request and
  // end at once, leaving every later connection unread. The accept thread's
  // first connections wait in incoming_ until the reader takes them.
  life_.Start([this] { AcceptLoop(); });
  reader_ = std::thread([this] { ReadLoop(); });
}

void TcpServiceThread::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    // Blocked receives and sends of the serve functions return at once.
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  work_cv_.notify_all();
  // Order matters: the accept and reader threads end first, so no new connections arrive while
  // workers are joined; the eventfd is closed only after both threads that use it are gone.
  life_.Stop([this] { Wake(); });
  if (reader_.joinable()) reader_.join();
  ReapWorkers(true);
  std::vector<Connection> left;
  {
    std::lock_guard<std::mutex> g(mu_);
    left.swap(ready_);
    for (Pending& p : incoming_) left.push_back(std::move(p.c));
    incoming_.clear();
  }
  // The leftover connections are closed when `left` goes out of scope.
  for (Connection& c : left) Forget(c);
  wake_fd_.reset();
}

size_t TcpServiceThread::ConnectionCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return total_;
}

size_t TcpServiceThread::WorkerCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(),
                                           [](const auto& w) { return !w->done; }));
}

UniqueFd TcpServiceThread::Detach(Connection& c) {
  // After the move the Connection holds no descriptor, so the Forget after serve_ returns early
  // and Stop's shutdown no longer reaches the socket.
  Forget(c);
  return std::move(c.fd);
}

void TcpServiceThread::Forget(const Connection& c) {
  if (!c.fd.valid()) return;
  std::lock_guard<std::mutex> g(mu_);
  // Erasing from live_fds_ makes Forget count each connection only once, however often it is
  // called.
  if (live_fds_.erase(c.fd.get()) == 0) return;
  auto it = per_peer_.find(c.peer.s_addr);
  // An address is dropped at zero, so the map holds only peers with open connections.
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  if (total_ > 0) --total_;
}

// Accept thread.
void TcpServiceThread::AcceptLoop() {
  UniqueFd listener = life_.BindRetrying(
      options_.port, options_.port_count, options_.bind_attempts, options_.bind_retry_ms,
      [this](int port) {
        UniqueFd fd = BindTcp(port, options_.address);
        // A listen failure counts as a failed attempt and is retried like a bind failure.
        if (fd.valid() && ::listen(fd.get(), options_.backlog) != 0) fd.reset();
        return fd;
      });
  if (!listener.valid()) {
    if (!life_.Stopping()) {
      const int last = options_.port == 0 ? 0 : options_.port + std::max(options_.port_count, 1) - 1;
      if (hooks_.on_bind_failed) {
        hooks_.on_bind_failed(options_.port, last);
      } else {
        KV_LOG(0, "%s: cannot bind port %d\n", name_.c_str(), options_.port);
      }
    }
    // Reporting -1 wakes WaitListening at once instead of leaving it to time out.
    life_.SetListening(-1);
    return;
  }
  // BoundPort gives the real port when port 0 was requested.
  const int port = BoundPort(listener.get());
  if (hooks_.on_listening) hooks_.on_listening(port);
  life_.SetListening(port);

  while (!life_.Stopping()) {
    // Workers that ended after their idle time are joined here, once per poll slice.
    ReapWorkers(false);
    if (!PollReadable(listener.get(), kPollSliceMs)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!fd.valid()) {
      // Out of descriptors: give the connections in flight time to end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        life_.Sleep(50);
      }
      continue;
    }
    // Returning here closes the just-accepted descriptor through UniqueFd.
    if (life_.Stopping()) break;
    if (hooks_.on_accept) hooks_.on_accept(peer);
    const char* refused = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = per_peer_.find(peer.sin_addr.s_addr);
      const size_t held = it == per_peer_.end() ? 0 : it->second;
      if (stopping_) {
        // An empty reason closes the connection without a log line.
        refused = "";
      } else if (held >= options_.max_per_peer) {
        refused = "too many connections from this address";
      } else if (total_ >= max_connections_.load()) {
        refused = "too many connections";
      } else {
        // The check and the counting happen under one lock, so the bounds hold with a concurrent
        // Forget.
        ++per_peer_[peer.sin_addr.s_addr];
        ++total_;
        live_fds_.insert(fd.get());
      }
    }
    if (refused != nullptr) {
      // Closed at once: a peer over its bound is never queued.
      const std::string address = Ipv4Text(peer.sin_addr);
      size_t suppressed = 0;
      if (*refused && RefusalLines().Allow(name_ + "|" + address + "|" + refused, Clock::now(),
                                           &suppressed)) {
        KV_LOG(0, "%s: %s refused: %s (%zu more not logged)\n", name_.c_str(), address.c_str(),
               refused, suppressed);
      }
      continue;
    }
    Connection c{std::move(fd), peer.sin_addr, ntohs(peer.sin_port), {}};
    // A zero head bound sends the connection straight to a worker from this thread.
    if (options_.max_head_bytes == 0) {
      Dispatch(std::move(c));
      continue;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      incoming_.push_back(
          {std::move(c), Clock::now() + std::chrono::milliseconds(options_.head_deadline_ms)});
    }
    // The wake lets the reader add the connection at once rather than at its next slice.
    Wake();
  }
}

// Reader thread.
void TcpServiceThread::ReadLoop() {
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) break;
      // From here only the reader thread owns these connections, until it dispatches or forgets
      // them.
      for (Pending& p : incoming_) pending.push_back(std::move(p));
      incoming_.clear();
    }
    if (life_.Stopping()) break;
    const Clock::time_point now = Clock::now();
    int timeout = kPollSliceMs;
    fds.assign(1, pollfd{wake_fd_.get(), POLLIN, 0});
    for (const Pending& p : pending) {
      fds.push_back({p.c.fd.get(), POLLIN, 0});
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count();
      // The timeout is the nearest deadline, kept within 0 to 100 ms; example: deadlines 30 ms and
      // 250 ms away give 30, and a passed deadline gives 0.
      timeout = std::clamp(static_cast<int>(std::min<long long>(left, kPollSliceMs)), 0, timeout);
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    // Any other poll error pauses for a slice so the loop does not spin.
    if (ready < 0 && errno != EINTR) life_.Sleep(kPollSliceMs);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      // Reading the eventfd resets its counter to zero, so one read clears any number of Wake
      // calls.
      if (::read(wake_fd_.get(), &count, sizeof count) < 0) {
        // Nothing to clear.
      }
    }
    const Clock::time_point after = Clock::now();
    std::vector<Pending> keep;
    keep.reserve(pending.size());
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      bool settled = false;
      // fds[i + 1] belongs to pending[i]; a hang-up or error also sets revents, and ReadSome then
      // finds end of stream or an error.
      if (ready > 0 && fds[i + 1].revents != 0) settled = ReadSome(p);
      if (!settled && after >= p.deadline) {
        // A request that never completed: what arrived counts only for
        // services whose requests end with the peer.
        if (options_.head_ends_with_peer) {
          Dispatch(std::move(p.c));
        } else {
          Forget(p.c);
        }
        settled = true;
      }
      if (!settled) keep.push_back(std::move(p));
    }
    pending.swap(keep);
  }
  // The descriptors of these connections close when `pending` is destroyed.
  for (Pending& p : pending) Forget(p.c);
}

// Reader thread.
bool TcpServiceThread::ReadSome(Pending& p) {
  Connection& c = p.c;
  char buffer[4096];
  while (c.head.size() < options_.max_head_bytes) {
    // `room` keeps the head from ever exceeding its bound; example: with 6000 bytes the reads take
    // 4096 and then 1904.
    const size_t room = std::min(sizeof buffer, options_.max_head_bytes - c.head.size());
    const ssize_t n = ::recv(c.fd.get(), buffer, room, MSG_DONTWAIT);
    if (n > 0) {
      c.head.append(buffer, static_cast<size_t>(n));
      if (hooks_.head_complete && hooks_.head_complete(c.head)) {
        Dispatch(std::move(c));
        return true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // No more data yet: the connection stays pending until more arrives or its deadline passes.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // The peer ended its side (or the connection failed).
    if (n == 0 && options_.head_ends_with_peer) {
      Dispatch(std::move(c));
    } else {
      Forget(c);
    }
    return true;
  }
  // The head reached its bound without being complete.
  if (options_.head_ends_with_peer) {
    Dispatch(std::move(c));
  } else {
    Forget(c);
  }
  return true;
}

// Reader or accept thread.
void TcpServiceThread::Dispatch(Connection c) {
  std::unique_lock<std::mutex> g(mu_);
  if (stopping_) {
    g.unlock();
    // The lock is released first because Forget takes mu_ itself.
    Forget(c);
    return;
  }
  ready_.push_back(std::move(c));
  // An idle worker is waiting on work_cv_, so one notification hands it the connection.
  if (idle_workers_ > 0) {
    work_cv_.notify_one();
    return;
  }
  const size_t alive = static_cast<size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return !w->done; }));
  // At the worker bound the connection just waits in ready_.
  if (alive >= std::max<size_t>(options_.max_workers, 1)) return;  // a busy worker takes it next
  auto worker = std::make_unique<Worker>();
  // The raw pointer stays valid: the Worker lives in workers_ or in ReapWorkers' list until its
  // thread is joined.
  Worker* self = worker.get();
  try {
    worker->thread = std::thread([this, self] { WorkerLoop(self); });
    workers_.push_back(std::move(worker));
  } catch (const std::system_error& e) {
    // If other workers are alive, the connection stays queued for them; otherwise the one just
    // queued is dropped, and it is logged after unlocking.
    if (alive > 0) return;
    Connection dropped = std::move(ready_.back());
    ready_.pop_back();
    g.unlock();
    KV_LOG(0, "%s: no thread for a connection: %s\n", name_.c_str(), e.what());
    Forget(dropped);
  }
}

// Worker thread.
void TcpServiceThread::WorkerLoop(Worker* self) {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    if (ready_.empty() && !stopping_) {
      ++idle_workers_;
      // The idle count lets Dispatch notify this worker instead of creating another; after 2 s
      // with no work the loop ends.
      work_cv_.wait_for(g, kWorkerIdle, [this] { return stopping_ || !ready_.empty(); });
      --idle_workers_;
    }
    // On stop a worker leaves even with work queued; Stop then forgets what is left in ready_.
    if (stopping_ || ready_.empty()) break;
    Connection c = std::move(ready_.front());
    ready_.erase(ready_.begin());
    g.unlock();
    // serve_ runs without mu_, so other workers and the accept thread proceed meanwhile.
    serve_(c);
    Forget(c);
    c.fd.reset();
    g.lock();
  }
  // `done` is set with mu_ still held, which is how WorkerCount, Dispatch and ReapWorkers read it.
  self->done = true;
}

// Accept thread, or Stop(): joins workers that ended (all of them for Stop).
void TcpServiceThread::ReapWorkers(bool all) {
  // Workers are taken out under the lock and joined outside it, since a worker needs mu_ to
  // finish.
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) {
    // For Stop, joining waits for each worker's current serve_ to return; the shutdown of live
    // sockets makes its blocked calls return.
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace kv
