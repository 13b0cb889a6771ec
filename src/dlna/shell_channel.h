// The shell command channel: a TCP listener on 127.0.0.1 (only programs of
// this computer reach it) on which the file manager's
// command tool asks for a push. One connection carries one request and gets
// no reply: UTF-16LE text "<renderer name>**<path>", at most 1998 bytes,
// where the path is an absolute file path, a network URL or the special path
// "\ScreenMirroring$" (any letter case) for the mirroring stream.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dlna/media_push.h"
#include "core/tcp_service_thread.h"
#include "core/program_state.h"
#include "core/text_utils.h"

namespace kv {

// The most bytes of one request that are read.
inline constexpr size_t kShellRequestMaxBytes = 1998;

struct ShellRequest {
  std::string renderer;  // UTF-8
  std::string path;      // UTF-8
};

// Parses the received bytes (already cut to kShellRequestMaxBytes). The text
// ends at the first NUL code unit. nullopt when nothing was received, the
// byte count is odd, the text is not valid UTF-16, it holds no "**", or the
// name before the first "**" is empty. Control characters of the renderer
// name are replaced (it is matched, shown and logged).
std::optional<ShellRequest> ParseShellRequest(std::string_view bytes);

class ShellChannel {
 public:
  struct Options {
    int port = 45679;  // 0: a free port (tests)
    int bind_retry_ms = 2000;
    int bind_attempts = 6;
    // Longest wait for a request's bytes after the connection is accepted.
    int receive_timeout_ms = 2000;
  };

  // What a request does: the renderer name (ANSI code page) and the path
  // (UTF-8); MediaPush::ShellRequest in the program. Runs on the channel's
  // thread.
  using Handler = std::function<PushOutcome(std::string_view renderer, std::string_view path)>;

  ShellChannel(ProgramState& state, Handler handler, const TextConv& conv, Options options);
  ~ShellChannel();  // Stop()
  ShellChannel(const ShellChannel&) = delete;
  ShellChannel& operator=(const ShellChannel&) = delete;

  // Starts the service, which binds (retrying), listens and handles one
  // request at a time until Stop() or the play state -1.
  void Start() { service_.Start(); }
  // Closes the listener and joins the thread. Safe to call twice.
  void Stop() { service_.Stop(); }
  // Waits until the thread listens (its port) or gave up (-1); 0 on time-out.
  int WaitListening(int timeout_ms) { return service_.WaitListening(timeout_ms); }
  // Requests handled so far, whatever became of them (tests wait on it).
  int handled() const { return handled_.load(); }

 private:
  void Serve(const std::string& bytes);  // on the service's worker thread
  bool Stopping() const { return service_.Stopping(); }

  ProgramState& state_;
  Handler handler_;
  const TextConv& conv_;
  Options options_;
  std::atomic<int> handled_{0};
  TcpServiceThread service_;
};

}  // namespace kv
