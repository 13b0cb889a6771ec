#include "mirror/renderer_name_service.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>

#include "platform/codepage.h"
#include "platform/socket_util.h"
#include "shell/log.h"

namespace kv {

RendererNameListService::RendererNameListService(ProgramState& state, RendererList& renderers,
                                                 Options options)
    : state_(state), renderers_(renderers), options_(options) {}

RendererNameListService::~RendererNameListService() {
  Stop();
}

void RendererNameListService::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    listening_port_ = 0;
  }
  thread_ = std::thread([this] { Run(); });
}

void RendererNameListService::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int RendererNameListService::WaitListening(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return listening_port_ != 0; });
  return listening_port_;
}

void RendererNameListService::Run() {
  UniqueFd listener =
      ListenTcpRetrying(options_.port, options_.bind_retries + 1, [this] { return WaitRetry(); });
  if (!listener.valid()) {
    KV_LOG(0, "renderer name list: cannot bind port %d\n", options_.port);
    result_ = -1;
    std::lock_guard<std::mutex> g(mu_);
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
      listener.get(), [this] { return Stopping(); }, [this](int fd) { Serve(fd); });
  result_ = 0;
}

bool RendererNameListService::WaitRetry() {
  if (Stopping()) return false;
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, std::chrono::milliseconds(options_.bind_retry_ms),
               [this] { return stop_.load(); });
  return true;
}

void RendererNameListService::Serve(int fd) {
  timeval tv{options_.send_timeout_ms / 1000, (options_.send_timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::lock_guard<std::mutex> g(state_.renderer_list_lock);
  if (!renderers_.renderers) return;
  for (const DeviceData& d : *renderers_.renderers) {
    // "%s\r\n" of the name in UTF-16, at most 511 code units; a long name is
    // cut (never inside a surrogate pair) so that its line end survives.
    std::u16string line = Utf8ToUtf16(d.name());
    if (line.size() > 509) {
      size_t keep = 509;
      if (line[keep - 1] >= 0xD800 && line[keep - 1] <= 0xDBFF) --keep;
      line.resize(keep);
    }
    line += u"\r\n";
    const std::string bytes = Utf16ToLeBytes(line);
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 || static_cast<size_t>(n) != bytes.size()) break;
  }
}

}  // namespace kv
