// The shared TCP listener over loopback.
#include "core/tcp_service_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/socket_util.h"

namespace kv {
namespace {

// Connects to the loopback port, sends `line` and returns what comes back
// within `timeout_ms` (empty when nothing does).
std::string Ask(int port, const std::string& line, int timeout_ms) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    return {};
  }
  if (!PollReadable(fd.get(), timeout_ms)) return {};
  char buf[64];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A service stopped and started again must read and answer requests at
// once: its reader thread must not see the previous run's stop request.
// The window in which that goes wrong is short, so the service is restarted
// a number of times.
TEST(TcpServiceThreadTest, EveryRestartReadsAndAnswersRequests) {
  TcpServiceThread::Options o;
  o.address = INADDR_LOOPBACK;
  o.max_head_bytes = 64;
  o.head_deadline_ms = 3000;
  TcpServiceThread::Hooks hooks;
  hooks.head_complete = [](std::string_view h) { return h.find('\n') != h.npos; };
  TcpServiceThread service(
      "restart test", o, nullptr,
      [](TcpServiceThread::Connection& c) {
        const std::string reply = "ok:" + c.head;
        (void)::send(c.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      },
      std::move(hooks));
  for (int run = 0; run < 20; ++run) {
    service.Start();
    const int port = service.WaitListening(5000);
    ASSERT_GT(port, 0) << "run " << run;
    ASSERT_EQ(Ask(port, "hi\n", 5000), "ok:hi\n") << "run " << run;
    service.Stop();
    // Every connection of the run was released (none counts against the
    // per-peer bound of the next run).
    ASSERT_EQ(service.ConnectionCount(), 0u) << "run " << run;
  }
}

}  // namespace
}  // namespace kv
