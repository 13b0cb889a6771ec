#include "mediaserver/generic_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// How often blocked waits look at the play state.
constexpr int kPollSliceMs = 250;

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

int MillisecondsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, kPollSliceMs));
}

}  // namespace

CGenericServer::CGenericServer(ProgramState& state, ServerLimits limits)
    : state_(state), limits_(limits) {}

CGenericServer::~CGenericServer() {
  Stop();
}

int CGenericServer::Start(uint16_t port, int timeout_ms) {
  std::lock_guard<std::mutex> guard(stop_call_lock_);
  if (started_.load()) return 0;
  timeout_ms_ = timeout_ms;
  connection_counter_.store(0);
  stop_.store(false);

  UniqueFd sock = BindTcp(port);
  if (!sock.valid()) return 0;
  // The system's maximum backlog: connections beyond the thread bound wait here.
  if (::listen(sock.get(), 0x7fffffff) != 0) return 0;
  const int bound_port = kv::BoundPort(sock.get());
  if (bound_port < 0) return 0;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return 0;

  listen_socket_ = std::move(sock);
  wake_fd_ = std::move(wake);
  bound_port_.store(static_cast<uint16_t>(bound_port));
  // A connection holds its socket and its file, and briefly two more
  // descriptors while it looks the file up; some are left for the program.
  size_t max_connections = std::max<size_t>(limits_.max_connections, 1);
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    size_t room = nofile.rlim_cur > 128 ? static_cast<size_t>(nofile.rlim_cur - 128) / 4 : 1;
    max_connections = std::min(max_connections, std::max<size_t>(room, 1));
  }
  max_connections_.store(max_connections);
  try {
    listener_ = std::thread([this] { ListenerLoop(); });
  } catch (const std::system_error&) {
    listen_socket_.reset();
    wake_fd_.reset();
    return 0;
  }
  started_.store(true);
  return 1;
}

void CGenericServer::Stop() {
  std::lock_guard<std::mutex> guard(stop_call_lock_);
  if (!started_.load()) return;
  stop_.store(true);
  uint64_t one = 1;
  if (::write(wake_fd_.get(), &one, sizeof one) < 0) {
    // The listener still sees stop_ at its next poll slice.
  }
  if (listener_.joinable()) listener_.join();

  {
    // Wake every connection: blocked receives and sends return at once.
    std::unique_lock<std::mutex> lock(client_lock_);
    for (auto& [id, socket] : sockets_) ::shutdown(socket.get(), SHUT_RDWR);
    client_changed_.notify_all();
    client_changed_.wait(lock, [this] { return active_.empty(); });
  }
  JoinFinished();
  listen_socket_.reset();
  wake_fd_.reset();
  started_.store(false);
}

std::vector<std::string> CGenericServer::ClientAddresses() const {
  std::lock_guard<std::mutex> guard(addresses_lock_);
  return client_addresses_;
}

size_t CGenericServer::ActiveConnectionCount() const {
  std::lock_guard<std::mutex> guard(client_lock_);
  return active_.size();
}

size_t CGenericServer::FinishedConnectionCount() const {
  std::lock_guard<std::mutex> guard(list_lock_);
  return finished_.size();
}

// Listener thread.
void CGenericServer::ListenerLoop() {
  while (!Stopping()) {
    JoinFinished();
    {
      // At the thread bound, new connections wait in the backlog.
      std::unique_lock<std::mutex> lock(client_lock_);
      if (!client_changed_.wait_for(lock, std::chrono::milliseconds(kPollSliceMs), [this] {
            return active_.size() < max_connections_.load() || stop_.load();
          })) {
        continue;
      }
    }
    pollfd fds[2] = {{listen_socket_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, kPollSliceMs);
    if (ready <= 0 || !(fds[0].revents & POLLIN) || Stopping()) continue;

    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd client(
        ::accept4(listen_socket_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    // Every accepted connection marks that a client came (the push logic reads it).
    state_.mirror_client.store(1);
    if (!client.valid()) {
      // Out of descriptors: give the connections in flight time to end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    RegisterClient(std::move(client), peer);
  }
  listen_socket_.reset();
}

// Listener thread.
void CGenericServer::RegisterClient(UniqueFd socket, const sockaddr_in& peer) {
  std::string address = AddressText(peer.sin_addr);
  OnAccept(address, peer.sin_port);
  {
    std::lock_guard<std::mutex> guard(addresses_lock_);
    if (std::find(client_addresses_.begin(), client_addresses_.end(), address) ==
        client_addresses_.end()) {
      client_addresses_.push_back(address);
    }
  }
  connection_counter_.fetch_add(1);

  std::lock_guard<std::mutex> guard(client_lock_);
  uint64_t id = next_connection_id_++;
  auto record = std::make_unique<ConnectionRecord>(ConnectionRecord{this, id});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, limits_.thread_stack_bytes);
  // The connection thread starts with SIGPIPE blocked: a peer that goes away
  // in the middle of sendfile must not end the process.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, &CGenericServer::ConnectionThreadMain, record.get());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return;  // the socket closes here
  record.release();     // the thread owns it now
  sockets_.emplace(id, std::move(socket));
  active_.push_back({handle, id});
}

void* CGenericServer::ConnectionThreadMain(void* arg) {
  std::unique_ptr<ConnectionRecord> record(static_cast<ConnectionRecord*>(arg));
  CGenericServer* server = record->server;
  uint64_t id = record->id;
  int socket;
  {
    // Waits until the listener has entered this connection in its lists.
    std::lock_guard<std::mutex> guard(server->client_lock_);
    socket = server->sockets_.at(id).get();
  }
  server->ServeConnection(id, socket);
  record.reset();
  server->CloseConnection(id);
  return reinterpret_cast<void*>(0x1234);
}

// Connection thread: one request, one answer.
void CGenericServer::ServeConnection(uint64_t /*id*/, int socket) {
  SetSocketTimeouts(socket, limits_.io_timeout);
  std::string request;
  bool have_first_byte = false;
  Clock::time_point deadline = Clock::now() + limits_.io_timeout;
  for (;;) {
    if (Stopping()) return;
    pollfd pfd{socket, POLLIN, 0};
    int ready = ::poll(&pfd, 1, MillisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      if (Clock::now() >= deadline) return;  // silent peer, or a request too slow
      continue;
    }
    size_t room = limits_.max_request_bytes - request.size();
    size_t old_size = request.size();
    request.resize(old_size + room);
    ssize_t n = ::recv(socket, request.data() + old_size, room, 0);
    request.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    if (!have_first_byte) {
      have_first_byte = true;
      deadline = Clock::now() + limits_.request_deadline;
    }
    if (IsRequestComplete(request)) break;
    if (request.size() >= limits_.max_request_bytes) return;
  }

  ServerResponse response;
  if (!HandleRequest(request, response)) return;
  if (!SendAll(socket, response.header)) return;
  if (!response.file.valid()) return;
  if (!response.head) SendBody(socket, response);
  // A short pause before the file and the connection are closed.
  std::unique_lock<std::mutex> lock(client_lock_);
  client_changed_.wait_for(lock, limits_.after_body_wait, [this] { return stop_.load(); });
}

// Connection thread.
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

// Connection thread: closes the socket and moves the thread to the finished list.
void CGenericServer::CloseConnection(uint64_t id) {
  std::lock_guard<std::mutex> guard(client_lock_);
  sockets_.erase(id);
  auto it = std::find_if(active_.begin(), active_.end(),
                         [id](const ConnectionEntry& e) { return e.id == id; });
  if (it != active_.end()) {
    std::lock_guard<std::mutex> list_guard(list_lock_);
    finished_.push_back(*it);
    active_.erase(it);
  }
  client_changed_.notify_all();
}

// Listener thread, or Stop(): joins threads whose connection has ended.
void CGenericServer::JoinFinished() {
  std::vector<ConnectionEntry> done;
  {
    std::lock_guard<std::mutex> guard(list_lock_);
    done.swap(finished_);
  }
  for (const ConnectionEntry& entry : done) pthread_join(entry.handle, nullptr);
}

}  // namespace kv
