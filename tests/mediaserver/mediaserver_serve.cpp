// mediaserver_serve: runs the media file server alone, for the end-to-end
// tests and the benchmark. Usage:
//   mediaserver_serve [--port N] [--max-connections N] FILE
// serves FILE's folder on port N (0, the default: a free port) of all IPv4
// addresses, prints "port N" once it listens, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mediaserver/http_server.h"
#include "support/test_program.h"

int main(int argc, char** argv) {
  int port = 0;
  size_t max_connections = kv::ServerLimits{}.max_connections;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--max-connections") == 0 && i + 1 < argc) {
      max_connections = static_cast<size_t>(std::atoi(argv[++i]));
    } else {
      file = argv[i];
    }
  }
  if (file.empty() || port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: mediaserver_serve [--port N] [--max-connections N] FILE\n");
    return 2;
  }
  // Every thread inherits the blocked signals; the main thread waits for them.
  sigset_t signals = kv::test::BlockStopSignals();

  kv::ProgramState state;
  kv::ServerLimits limits;
  limits.max_connections = max_connections;
  kv::CHTTPServer server(state, "/", "", static_cast<uint16_t>(port), 0, limits);
  server.SetServedMediaPath(file);
  if (!server.Start()) {
    std::fprintf(stderr, "mediaserver_serve: cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.BoundPort()));
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.Stop();
  std::printf("connections %u\n", server.ConnectionCount());
  return 0;
}
