/*
 * Runs one TCP service on its own thread: it binds a listener, retrying while it may, then hands
 * accepted connections to the serve callback until a stop is requested. The thread reports its
 * bound port, or -1 on failure, through a mutex and condition variable, so WaitListening can block
 * until the listener is ready. Stop, which the destructor also calls, wakes any retry wait and
 * joins the thread.
 */
#include "mediaserver/tcp_service_thread.h"

#include <chrono>
#include <utility>

#include "platform/socket_util.h"
#include "core/log.h"

namespace kv {

TcpServiceThread::TcpServiceThread(std::string name, Options options, ExitingFn exiting,
                                   ServeFn serve)
    : name_(std::move(name)),
      options_(options),
      exiting_(std::move(exiting)),
      serve_(std::move(serve)) {}

TcpServiceThread::~TcpServiceThread() {
  Stop();
}

void TcpServiceThread::Start() {
  // A second Start while the thread is still running does nothing.
  if (thread_.joinable()) return;
  stop_ = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Cleared so that WaitListening waits for this run's port rather than an earlier one.
    listening_port_ = 0;
  }
  thread_ = std::thread([this] { Run(); });
}

void TcpServiceThread::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int TcpServiceThread::WaitListening(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return listening_port_ != 0; });
  // Gives 0 on timeout, -1 when binding failed, otherwise the bound port.
  return listening_port_;
}

void TcpServiceThread::Run() {
  UniqueFd listener =
      ListenTcpRetrying(options_.port, options_.bind_attempts, [this] { return WaitRetry(); },
                        options_.loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
  if (!listener.valid()) {
    KV_LOG(0, "%s: cannot bind port %d\n", name_.c_str(), options_.port);
    result_ = -1;
    std::lock_guard<std::mutex> g(mu_);
    // Publishing -1 wakes waiters, which would otherwise wait out their whole timeout.
    listening_port_ = -1;
    cv_.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    listening_port_ = BoundPort(listener.get());
  }
  cv_.notify_all();

  AcceptLoop(
      listener.get(), [this] { return Stopping(); }, serve_);
  result_ = 0;
}

bool TcpServiceThread::WaitRetry() {
  // Gives false once stopping; otherwise it waits bind_retry_ms, cut short by Stop, before the
  // next bind attempt.
  if (Stopping()) return false;
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, std::chrono::milliseconds(options_.bind_retry_ms),
               [this] { return stop_.load(); });
  return true;
}

}  // namespace kv
