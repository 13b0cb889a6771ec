// CGenericServer: the threaded TCP transport of the media file server. One
// listener thread accepts connections; every connection gets a thread of its
// own that receives one request, asks the derived class whether it is
// complete and how to answer it, sends the answer (a header text and
// optionally a file range) and closes the connection.
//
// Bounds: at most `max_connections` connection threads run at once (further
// connections wait in the listen backlog); a request that grows beyond
// `max_request_bytes` without being complete, or is not complete within
// `request_deadline` of its first byte, closes the connection. Every blocking
// call is limited by `io_timeout`. Stop() (or the play state -1) ends all
// threads; Stop() joins them.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket_util.h"
#include "core/program_state.h"

namespace kv {

struct ServerLimits {
  size_t max_connections = 1024;
  size_t max_request_bytes = 16 * 1024;
  std::chrono::milliseconds request_deadline{30000};
  std::chrono::milliseconds io_timeout{30000};
  // Pause between the end of a file body and closing the connection.
  std::chrono::milliseconds after_body_wait{500};
  // Connection thread stack (the threads keep their buffers on the heap).
  size_t thread_stack_bytes = 512 * 1024;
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

  // Runs on the listener thread for each accepted connection (port in
  // network byte order); the result is ignored.
  virtual int OnAccept(const std::string& address, uint16_t port_network_order) = 0;
  // A second notification hook; nothing calls it.
  virtual int OnNotify(int value) = 0;
  // Runs on a connection thread: non-zero when `request` is complete.
  virtual int IsRequestComplete(std::string_view request) = 0;
  // Runs on a connection thread: 1 to send `response`, 0 to close the
  // connection without an answer.
  virtual int HandleRequest(std::string_view request, ServerResponse& response) = 0;

  // Binds all IPv4 addresses on `port` (0: a free port, see BoundPort) and
  // starts the listener thread. 0 when already started or when the socket
  // cannot be bound or listened on or the thread not be created; else 1.
  // `timeout_ms` is kept but not used.
  int Start(uint16_t port, int timeout_ms);
  // Closes the listener, wakes every connection and joins all threads.
  // Safe to call more than once and from any thread but a connection thread.
  void Stop();

  uint16_t BoundPort() const { return bound_port_.load(); }
  uint32_t ConnectionCount() const { return connection_counter_.load(); }
  // Distinct client addresses ("%d.%d.%d.%d") in the order they first came.
  std::vector<std::string> ClientAddresses() const;
  // Connection threads running now, and threads ended but not yet joined.
  size_t ActiveConnectionCount() const;
  size_t FinishedConnectionCount() const;
  // The bound in force: `max_connections`, lowered by Start() so that the
  // connections fit the process's descriptor limit.
  size_t MaxConnections() const { return max_connections_.load(); }

 protected:
  ProgramState& state() { return state_; }
  const ServerLimits& limits() const { return limits_; }

 private:
  struct ConnectionEntry {
    pthread_t handle;
    uint64_t id;
  };
  struct ConnectionRecord {
    CGenericServer* server;
    uint64_t id;
  };

  bool Stopping() const { return stop_.load() || state_.exiting(); }
  void ListenerLoop();
  void RegisterClient(UniqueFd socket, const sockaddr_in& peer);
  static void* ConnectionThreadMain(void* arg);
  void ServeConnection(uint64_t id, int socket);
  void SendBody(int socket, const ServerResponse& response);
  void CloseConnection(uint64_t id);
  void JoinFinished();

  ProgramState& state_;
  const ServerLimits limits_;

  std::thread listener_;
  UniqueFd listen_socket_;
  UniqueFd wake_fd_;  // eventfd that wakes the listener for Stop()
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<size_t> max_connections_{0};
  int timeout_ms_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::mutex stop_call_lock_;  // serialises Start() and Stop()

  std::atomic<uint32_t> connection_counter_{0};
  uint64_t next_connection_id_ = 0;  // listener thread only

  // Client lock: thread creation with the active-list append, the connection
  // sockets, and the end of a connection. Taken before the list lock.
  mutable std::mutex client_lock_;
  std::condition_variable client_changed_;  // a connection ended, or Stop()
  std::vector<ConnectionEntry> active_;
  std::map<uint64_t, UniqueFd> sockets_;  // open connection sockets by id

  // List lock: moves from the active to the finished list.
  mutable std::mutex list_lock_;
  std::vector<ConnectionEntry> finished_;

  mutable std::mutex addresses_lock_;
  std::vector<std::string> client_addresses_;
};

}  // namespace kv
