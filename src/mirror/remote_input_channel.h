// The remote input channel: a UDP socket (port 56789 in the program) on which
// the receiver that shows the mirrored desktop sends its mouse and key events
// (see remote_input.h for the datagrams). An event is carried out only while
// a renderer plays the mirroring stream (play state 1, media-push flag 0) and
// only when its datagram comes from the host of the current player session
// that the user agreed to (MirrorServer::IsRemoteControlPeer); every other
// datagram is dropped without a reply or log line.
//
// The datagrams carry no session token and the player announces no port of
// its own, so the source address is the only tie to the session: a host of
// the local network that forges the agreed receiver's address while its
// player session streams still gets its datagrams carried out.
//
// Threads: Start() runs the remote input thread (the program's listener
// lifecycle, ListenerLifecycle), which binds (retrying every bind_retry_ms
// while the port is taken), receives with a bounded wait and
// makes every call to the injector, the screen info and the peer query. It
// ends on Stop() or when the play state becomes -1.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/tcp_service_thread.h"
#include "mirror/remote_input.h"
#include "platform/input.h"
#include "platform/screen.h"
#include "core/program_state.h"

namespace kv {

class RemoteInputChannel {
 public:
  // True when datagrams from the address may act on the desktop
  // (MirrorServer::IsRemoteControlPeer in the program). Called on the remote
  // input thread.
  using PeerQuery = std::function<bool(in_addr)>;

  struct Options {
    int port = 56789;                 // 0: a free port chosen by the system (tests)
    int bind_retry_ms = 2000;         // wait between two binds while the port is taken
    int receive_timeout_ms = 200;     // longest wait for a datagram before the loop looks around
    RemoteInputHandler::Clock clock;  // the handler's clock and waits
  };

  RemoteInputChannel(ProgramState& state, InputInjector& injector, ScreenInfo& screen,
                     PeerQuery may_control, Options options);
  ~RemoteInputChannel();  // Stop()
  RemoteInputChannel(const RemoteInputChannel&) = delete;
  RemoteInputChannel& operator=(const RemoteInputChannel&) = delete;

  // Starts the remote input thread; returns at once.
  void Start();
  // Ends the thread (within one receive time-out plus a running event) and
  // joins it. Safe to call twice.
  void Stop();
  // Waits until the socket is bound (returns the port) or the thread ended
  // without binding (-1); 0 when the time ran out.
  int WaitBound(int timeout_ms) { return life_.WaitListening(timeout_ms); }
  // The thread's result: 0 after an orderly end, -1 when no socket could be
  // made.
  int result() const { return life_.result(); }

  // Counters for tests and diagnostics: datagrams received, and events
  // carried out on the desktop.
  uint64_t datagrams() const { return datagrams_.load(); }
  uint64_t events() const { return events_.load(); }

 private:
  void Run();  // remote input thread
  bool Stopping() const { return life_.Stopping(); }
  bool MayAct(in_addr peer) const;

  ProgramState& state_;
  InputInjector& injector_;
  ScreenInfo& screen_;
  PeerQuery may_control_;
  Options options_;

  std::atomic<uint64_t> datagrams_{0};
  std::atomic<uint64_t> events_{0};
  ListenerLifecycle life_;
};

}  // namespace kv
