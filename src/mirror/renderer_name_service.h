// The renderer name list service: every connection gets the friendly names
// of the renderer list, one "<name>\r\n" per renderer in UTF-16LE, and is
// closed.
#pragma once

#include "dlna/renderer_list.h"
#include "core/tcp_service_thread.h"
#include "core/program_state.h"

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
  void Start() { service_.Start(); }
  // Closes the listener and joins the thread. Safe to call twice.
  void Stop() { service_.Stop(); }
  // Waits until the thread listens (the port) or gave up (-1).
  int WaitListening(int timeout_ms) { return service_.WaitListening(timeout_ms); }
  // The thread's result: 0 after an orderly end, -1 when it could not bind.
  int result() const { return service_.result(); }

 private:
  void Serve(int fd);  // on the service thread

  ProgramState& state_;
  RendererList& renderers_;
  Options options_;
  TcpServiceThread service_;
};

}  // namespace kv
