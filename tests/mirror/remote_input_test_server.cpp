// remote_input_test_server: the mirror server with the remote input channel
// replaying events through XTest on $DISPLAY, for end-to-end tests and manual
// runs. The play state starts as "a renderer plays the mirroring stream"
// (play state 1, media-push flag 0). Prints "listening <port>" and
// "input <port>" once both serve, then reads commands on stdin:
//   state <play state> <media-push flag>   sets both; answers the same line
//   client <IPv4>                          answers "client <IPv4> <0|1>": a stream client?
//   count                                  answers "count <datagrams> <events>"
//   agree <IPv4>                           the host may watch (as after a push); "agreed <IPv4>"
// Ends on SIGINT/SIGTERM (every thread joined).
//
// With --key-reader it is instead a small X client: a window over the whole
// screen with the keyboard focus that prints "ready", then one line per key
// press ("key 0x<keysym>") and button press or release ("press|release
// <button> <x> <y>").
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "mirror/mirror_server.h"
#include "mirror/remote_input_channel.h"
#include "mirror_program.h"
#include "platform/linux/x11_input.h"
#include "platform/linux/x11_screen_info.h"
#include "core/log.h"
#include "support/test_program.h"
#include "support/x11_event_window.h"

namespace {

// SIGINT and SIGTERM as a descriptor.
int SignalFd() {
  const sigset_t signals = kv::test::BlockStopSignals();
  return signalfd(-1, &signals, SFD_CLOEXEC);
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int KeyReader(int sig_fd) {
  kv::test::EventWindow window("");
  if (!window.ok()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  Say("ready");
  for (;;) {
    pollfd p{sig_fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return 0;
    for (const auto& e : window.Quiet(50)) {
      char line[96];
      if (e.kind == kv::test::EventWindow::Event::kKey) {
        std::snprintf(line, sizeof line, "key 0x%x", e.keysym);
      } else {
        std::snprintf(line, sizeof line, "%s %d %d %d",
                      e.kind == kv::test::EventWindow::Event::kPress ? "press" : "release",
                      e.button, e.x, e.y);
      }
      Say(line);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 55550, input_port = 56789, setting = 3, w = 1280, h = 720;
  bool synthetic = false, key_reader = false;
  std::string log_dir = "./";
  kv::test::ArgReader args(argc, argv);
  while (args.Next()) {
    if (args.Is("--port")) {
      port = args.Int();
    } else if (args.Is("--input-port")) {
      input_port = args.Int();
    } else if (args.Is("--setting")) {
      setting = args.Int();
    } else if (args.Is("--synthetic")) {
      synthetic = true;
      args.OptionalSize(&w, &h);
    } else if (args.Is("--log-dir")) {
      log_dir = args.Value();
    } else if (args.Is("--key-reader")) {
      key_reader = true;
    } else {
      std::fprintf(stderr,
                   "usage: remote_input_test_server [--port P] [--input-port P] [--setting 1|2|3]\n"
                   "       [--synthetic [WxH]] [--log-dir D]\n"
                   "       remote_input_test_server --key-reader\n");
      return 2;
    }
  }
  const int sig_fd = SignalFd();
  if (sig_fd < 0) return 1;
  if (key_reader) return KeyReader(sig_fd);
  kv::TheLog().SetDirectory(log_dir);

  kv::ProgramState state;
  state.settings.encode_setting = setting;
  state.settings.audio_enabled = 0;
  state.play_state = 1;
  state.media_push = 0;
  kv::test::StderrSink sink;
  kv::StringTable strings;
  strings.Build(1033, 65001);

  kv::testing::MirrorPicture picture =
      kv::testing::MakeMirrorPicture(synthetic, w, h, state, sink, strings);
  // Hosts are agreed with the command "agree <address>", as a push would.
  kv::ViewerConsent consent;
  kv::MirrorServer::Options so;
  so.port = port;
  so.consent = &consent;
  kv::MirrorServer server(state, sink, strings, *picture.screen, *picture.pipeline, nullptr, so);
  const int bound = kv::testing::StartMirrorServer(server);
  if (bound <= 0) return 1;

  // The input lands on the X display's primary output, whatever the picture.
  auto input_screen = kv::MakeX11ScreenInfo();
  auto injector = kv::MakeX11InputInjector();
  kv::RemoteInputChannel::Options io;
  io.port = input_port;
  kv::RemoteInputChannel channel(
      state, *injector, *input_screen, [&server](in_addr a) { return server.IsRemoteControlPeer(a); },
      io);
  channel.Start();
  const int input_bound = channel.WaitBound(30000);
  if (input_bound <= 0) {
    std::fprintf(stderr, "remote input channel could not bind\n");
    server.Stop();
    return 1;
  }
  Say("listening " + std::to_string(bound));
  Say("input " + std::to_string(input_bound));

  std::string pending;
  bool stdin_open = true;
  for (;;) {
    pollfd p[2] = {{sig_fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    if (poll(p, 2, 500) <= 0) continue;
    if (p[0].revents) break;
    if (!p[1].revents) continue;
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      stdin_open = false;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    if (pending.size() > 4096) pending.clear();
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::istringstream line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      std::string command;
      line >> command;
      if (command == "state") {
        int play = 0, push = 0;
        line >> play >> push;
        state.play_state = play;
        state.media_push = push;
        Say("state " + std::to_string(play) + " " + std::to_string(push));
      } else if (command == "client") {
        std::string ip;
        line >> ip;
        in_addr a{};
        const bool yes = inet_pton(AF_INET, ip.c_str(), &a) == 1 && server.IsStreamClient(a);
        Say("client " + ip + (yes ? " 1" : " 0"));
      } else if (command == "agree") {
        std::string ip;
        line >> ip;
        consent.AgreePushed(ip);
        Say("agreed " + ip);
      } else if (command == "count") {
        Say("count " + std::to_string(channel.datagrams()) + " " +
            std::to_string(channel.events()));
      }
    }
  }
  channel.Stop();
  server.Stop();
  picture.pipeline.reset();
  close(sig_fd);
  return 0;
}
