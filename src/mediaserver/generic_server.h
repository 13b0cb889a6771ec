// CGenericServer: the TCP transport of the media file server, on the
// program's one listener shape (TcpServiceThread): the accept thread only
// accepts, the reader thread collects each request until the derived class
// says it is complete, and a worker thread per request being answered asks
// the derived class how to answer, sends the answer (a header text and
// optionally a file range) and closes the connection.
//
// Bounds: at most `max_per_peer` connections from one address and
// `max_connections` in all (lowered to fit the open-file limit); a connection
// beyond them is closed at once. A request that grows beyond
// `max_request_bytes` without being complete, or is not complete within
// `request_deadline` of the accept, closes the connection. Every blocking
// send is limited by `io_timeout`. Stop() (or the play state -1) ends all
// threads; Stop() joins them.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/tcp_service_thread.h"
#include "platform/socket_util.h"
#include "core/program_state.h"

namespace kv {

struct ServerLimits {
  size_t max_connections = 1024;
  size_t max_per_peer = 16;
  size_t max_request_bytes = 16 * 1024;
  std::chrono::milliseconds request_deadline{5000};
  std::chrono::milliseconds io_timeout{30000};
  // Pause between the end of a file body and closing the connection.
  std::chrono::milliseconds after_body_wait{500};
};

// The answer to one request, filled by HandleRequest.
struct ServerResponse {
  std::string header;     // sent in one call; an error page includes its body
  std::string file_path;  // the local file the answer is about (UTF-8)
  UniqueFd file;          // open file whose range follows the header, or none
  bool keep_alive = false;
  bool head = false;  // a HEAD request: the header only
  int64_t content_length = 0;
  int64_t range_start = 0;
};

class CGenericServer {
 public:
  // Largest block handed to sendfile at once.
  static constexpr size_t kSendBlockBytes = 0x60000;

  explicit CGenericServer(ProgramState& state, ServerLimits limits = {});
  // Derived classes call Stop() in their own destructor: connection threads
  // call the virtual operations below.
  virtual ~CGenericServer();
  CGenericServer(const CGenericServer&) = delete;
  CGenericServer& operator=(const CGenericServer&) = delete;

  // Runs on the accept thread for each accepted connection (port in
  // network byte order); the result is ignored.
  virtual int OnAccept(const std::string& address, uint16_t port_network_order) = 0;
  // A second notification hook; nothing calls it.
  virtual int OnNotify(int value) = 0;
  // Runs on the reader thread: non-zero when `request` is complete.
  virtual int IsRequestComplete(std::string_view request) = 0;
  // Runs on a worker thread: 1 to send `response`, 0 to close the
  // connection without an answer.
  virtual int HandleRequest(std::string_view request, ServerResponse& response) = 0;

  // Binds all IPv4 addresses on `port` (0: a free port, see BoundPort) and
  // starts the listener. 0 when already started or when the socket cannot be
  // bound or listened on; else 1. `timeout_ms` is kept but not used.
  int Start(uint16_t port, int timeout_ms);
  // Closes the listener, wakes every connection and joins all threads.
  // Safe to call more than once and from any thread but a worker thread.
  void Stop();

  uint16_t BoundPort() const { return bound_port_.load(); }
  uint32_t ConnectionCount() const { return connection_counter_.load(); }
  // Distinct client addresses ("%d.%d.%d.%d") in the order they first came.
  std::vector<std::string> ClientAddresses() const;
  // Connections held now (being read or answered), and worker threads alive
  // (an idle worker ends after a short wait).
  size_t ActiveConnectionCount() const;
  size_t WorkerThreadCount() const;
  // The bound in force: `max_connections`, lowered by Start() so that the
  // connections fit the process's descriptor limit.
  size_t MaxConnections() const;

 protected:
  ProgramState& state() { return state_; }
  const ServerLimits& limits() const { return limits_; }

 private:
  bool Stopping() const { return stop_.load() || state_.exiting(); }
  void OnAccepted(const sockaddr_in& peer);             // accept thread
  void ServeConnection(TcpServiceThread::Connection& c);  // worker thread
  void SendBody(int socket, const ServerResponse& response);
  void PauseBeforeClosing(int socket);

  ProgramState& state_;
  const ServerLimits limits_;

  std::unique_ptr<TcpServiceThread> service_;  // while started
  std::atomic<uint16_t> bound_port_{0};
  int timeout_ms_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex stop_call_lock_;  // serialises Start() and Stop()

  std::atomic<uint32_t> connection_counter_{0};

  std::mutex pause_lock_;  // the pause after a body, woken by Stop()
  std::condition_variable pause_cv_;

  mutable std::mutex addresses_lock_;
  std::vector<std::string> client_addresses_;
};

}  // namespace kv
