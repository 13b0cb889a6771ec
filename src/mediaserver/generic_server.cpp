#include "mediaserver/generic_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace kv {
namespace {

void SetSocketTimeouts(int socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool SendAll(int socket, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string AddressText(const in_addr& addr) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace

CGenericServer::CGenericServer(ProgramState& state, ServerLimits limits)
    : state_(state), limits_(limits) {}

CGenericServer::~CGenericServer() {
  Stop();
}

int CGenericServer::Start(uint16_t port, int timeout_ms) {
  std::lock_guard<std::mutex> guard(stop_call_lock_);
  if (service_) return 0;
  timeout_ms_ = timeout_ms;
  connection_counter_.store(0);
  stop_.store(false);

  TcpServiceThread::Options o;
  o.port = port;
  o.bind_attempts = 1;
  o.backlog = 128;
  o.max_head_bytes = limits_.max_request_bytes;
  o.head_deadline_ms = static_cast<int>(limits_.request_deadline.count());
  o.max_per_peer = limits_.max_per_peer;
  o.max_connections = std::max<size_t>(limits_.max_connections, 1);
  // A connection holds its socket and the file it answers with.
  o.descriptors_per_connection = 2;
  o.max_workers = o.max_connections;
  auto service = std::make_unique<TcpServiceThread>(
      "media server", o, [this] { return state_.exiting(); },
      [this](TcpServiceThread::Connection& c) { ServeConnection(c); },
      TcpServiceThread::Hooks{
          [this](std::string_view head) { return IsRequestComplete(head) != 0; },
          [this](const sockaddr_in& peer) { OnAccepted(peer); }, {}, {}});
  service->Start();
  const int bound = service->WaitListening(10000);
  if (bound <= 0) {
    service->Stop();
    return 0;
  }
  bound_port_.store(static_cast<uint16_t>(bound));
  service_ = std::move(service);
  return 1;
}

void CGenericServer::Stop() {
  std::lock_guard<std::mutex> guard(stop_call_lock_);
  if (!service_) return;
  {
    std::lock_guard<std::mutex> g(pause_lock_);
    stop_.store(true);
  }
  pause_cv_.notify_all();
  service_->Stop();
  service_.reset();
}

std::vector<std::string> CGenericServer::ClientAddresses() const {
  std::lock_guard<std::mutex> guard(addresses_lock_);
  return client_addresses_;
}

size_t CGenericServer::ActiveConnectionCount() const {
  std::lock_guard<std::mutex> guard(stop_call_lock_);
  return service_ ? service_->ConnectionCount() : 0;
}

size_t CGenericServer::WorkerThreadCount() const {
  std::lock_guard<std::mutex> guard(stop_call_lock_);
  return service_ ? service_->WorkerCount() : 0;
}

size_t CGenericServer::MaxConnections() const {
  std::lock_guard<std::mutex> guard(stop_call_lock_);
  return service_ ? service_->MaxConnections() : 0;
}

// Accept thread.
void CGenericServer::OnAccepted(const sockaddr_in& peer) {
  // Every accepted connection marks that a client came (the push logic reads it).
  state_.mirror_client.store(1);
  std::string address = AddressText(peer.sin_addr);
  OnAccept(address, peer.sin_port);
  {
    std::lock_guard<std::mutex> guard(addresses_lock_);
    // The list of distinct addresses is bounded too.
    if (client_addresses_.size() < 256 &&
        std::find(client_addresses_.begin(), client_addresses_.end(), address) ==
            client_addresses_.end()) {
      client_addresses_.push_back(address);
    }
  }
  connection_counter_.fetch_add(1);
}

// Worker thread: one request, one answer.
void CGenericServer::ServeConnection(TcpServiceThread::Connection& c) {
  if (Stopping()) return;
  // A peer that goes away in the middle of sendfile must not end the process.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  const int socket = c.fd.get();
  SetSocketTimeouts(socket, limits_.io_timeout);
  ServerResponse response;
  if (!HandleRequest(c.head, response)) return;
  if (!SendAll(socket, response.header)) return;
  if (!response.file.valid()) return;
  if (!response.head) SendBody(socket, response);
  PauseBeforeClosing(socket);
}

// Worker thread: a short pause before the file and the connection are
// closed, ended early by Stop() or by the peer closing its side. A player
// that seeks opens a new connection for every seek; its closed ones must not
// linger and count against its connection bound.
void CGenericServer::PauseBeforeClosing(int socket) {
  const auto end = std::chrono::steady_clock::now() + limits_.after_body_wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || Stopping()) return;
    pollfd p{socket, POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

// Worker thread.
void CGenericServer::SendBody(int socket, const ServerResponse& response) {
  off_t offset = static_cast<off_t>(response.range_start);
  int64_t remaining = response.content_length;
  while (remaining > 0 && !Stopping()) {
    size_t block = static_cast<size_t>(std::min<int64_t>(remaining, kSendBlockBytes));
    ssize_t n = ::sendfile(socket, response.file.get(), &offset, block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer went away, timed out, or the file ended early
    remaining -= n;
  }
}

}  // namespace kv
