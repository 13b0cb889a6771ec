// kv_renderers: runs the program's renderer controller and renderer events on
// the real media-controller library, prints every message they post to the
// main window, and serves the renderer name list.
//
//   kv_renderers [-i IFNAME] [--zh] [--name-port PORT] COMMAND...
//
//   wait NAME SEC         until NAME is in the renderer list
//   absent NAME SEC       NAME must stay out of the renderer list for SEC seconds
//   gone NAME SEC         until NAME has left the renderer list
//   tip TEXT SEC          until a posted balloon text contains TEXT
//   push NAME URI         select NAME and push URI (SetMR, SetCustomURI); the
//                         events then start Play; waits up to 10 s for play state 1
//   transport N SEC       poll position and transport each second until the
//                         transport state is N
//   position MIN SEC      poll until the reported position is at least MIN seconds
//   pause | play | stop | seek HH:MM:SS | setvol N | getvol   sent to the controller
//   volume N SEC          until the stored volume is N
//   names                 read the renderer name list service and print it
//   sleep MS
//   exec SHELLCOMMAND     run a shell command (e.g. to stop a renderer)
// Every line printed starts with the seconds since start. Exit 0 when every
// command succeeded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlna/playback_state.h"
#include "dlna/renderer_controller.h"
#include "dlna/upnp_delegate.h"
#include "mirror/renderer_name_service.h"
#include "platform/codepage.h"
#include "core/string_table.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();
double Now() {
  return std::chrono::duration<double>(Clock::now() - g_start).count();
}

// Posts arrive on the library's threads; they are printed and kept.
class PrintingSink : public kv::MainWindowSink {
 public:
  void Send(kv::WindowMessage m, long v, const std::string& t) override { Post(m, v, t); }
  void Post(kv::WindowMessage m, long v, const std::string& t) override {
    std::lock_guard lock(mu_);
    std::string one_line = t;
    for (size_t p; (p = one_line.find("\r\n")) != std::string::npos;) one_line.replace(p, 2, " | ");
    std::printf("%.3f post %d %ld %s\n", Now(), static_cast<int>(m), v, one_line.c_str());
    std::fflush(stdout);
    texts_.push_back(t);
  }
  void ShowMessageBox(const std::string&, const std::string&) override {}
  bool SawText(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const std::string& t : texts_) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

template <typename Pred>
bool WaitFor(double seconds, Pred pred) {
  double t0 = Now();
  while (!pred()) {
    if (Now() - t0 >= seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string ReadNameList(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "(socket failed)";
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string bytes;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[4096];
    ssize_t n;
    while (bytes.size() < 1 << 20 && (n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, n);
  }
  close(fd);
  return kv::Utf16ToUtf8(kv::LeBytesToUtf16(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string ifname;
  uint16_t ui_language = 1033;
  int name_port = 45678;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "-i" && i + 1 < args.size()) {
      ifname = args[++i];
    } else if (args[i] == "--zh") {
      ui_language = 2052;
    } else if (args[i] == "--name-port" && i + 1 < args.size()) {
      name_port = std::atoi(args[++i].c_str());
    } else {
      break;
    }
  }
  kv::ProgramState state;
  kv::RendererList list;
  kv::PlaybackState playback;
  kv::StringTable strings;
  strings.Build(ui_language, 65001);
  PrintingSink sink;
  kv::RendererController controller(state, list, 65001, kv::LibraryControllerFactory(ifname));
  kv::UpnpDelegateOptions options;
  options.ui_language = ui_language;
  options.window_ready = [] { return true; };
  kv::UpnpDelegate delegate(controller, playback, sink, strings, options);
  kv::RendererNameListService names(state, list, {name_port, 2000, 5, 15000});
  names.Start();
  controller.Start(&delegate);

  auto listed = [&](const std::string& name) {
    std::lock_guard lock(state.renderer_list_lock);
    return controller.FindByName(name) != nullptr;
  };
  auto poll = [&] {
    if (auto* c = controller.controller()) {
      c->GetPositionInfo(nullptr);
      c->GetTransportInfo(nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::printf("%.3f poll play=%d transport=%d position=%llu duration=%llu\n", Now(),
                state.play_state.load(), state.transport_state.load(),
                static_cast<unsigned long long>(playback.position_s.load()),
                static_cast<unsigned long long>(playback.duration_s.load()));
    std::fflush(stdout);
  };
  bool all_ok = true;
  auto report = [&](const std::string& what, bool ok) {
    std::printf("%.3f %s %s\n", Now(), what.c_str(), ok ? "ok" : "FAILED");
    std::fflush(stdout);
    all_ok &= ok;
  };
  auto arg = [&](size_t k) -> const std::string& {
    if (i + k >= args.size()) {
      std::fprintf(stderr, "kv_renderers: %s needs more arguments\n", args[i].c_str());
      std::exit(2);
    }
    return args[i + k];
  };
  for (; i < args.size(); ++i) {
    const std::string cmd = args[i];
    kv::UPNP_MediaControllerInterface* c = controller.controller();
    if (cmd == "wait" || cmd == "gone") {
      std::string name = arg(1);
      bool want = cmd == "wait";
      report(cmd + " " + name,
             WaitFor(std::atof(arg(2).c_str()), [&] { return listed(name) == want; }));
      i += 2;
    } else if (cmd == "absent") {
      std::string name = arg(1);
      report(cmd + " " + name, !WaitFor(std::atof(arg(2).c_str()), [&] { return listed(name); }));
      i += 2;
    } else if (cmd == "tip") {
      std::string text = arg(1);
      report("tip " + text, WaitFor(std::atof(arg(2).c_str()), [&] { return sink.SawText(text); }));
      i += 2;
    } else if (cmd == "push") {
      std::string name = arg(1), uri = arg(2);
      i += 2;
      bool found = false;
      {
        std::lock_guard push(state.push_lock);
        {
          std::lock_guard lock(state.renderer_list_lock);
          controller.SetSelectedName(name);
          const kv::DeviceData* d = controller.FindByName(list.selected_name);
          if (d && c) {
            c->SetMR(d);
            found = true;
          }
        }
        if (found) {
          ++playback.push_counter;
          state.transport_state = 1;
          state.media_push = 1;
          playback.ClearPosition();
          state.play_state = 0;
          state.mirror_client = 0;
          std::string didl =
              "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
              "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
              "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" "
              "parentID=\"-1\" restricted=\"false\"><upnp:class>object.item.audioItem.music"
              "</upnp:class><dc:title>Tone & Co</dc:title><res protocolInfo=\"http-get:*:"
              "audio/mpeg:*\">" +
              uri + "</res></item></DIDL-Lite>";
          c->SetCustomURI(uri.c_str(), didl.c_str(), nullptr);
        }
      }
      report("push " + name,
             found && WaitFor(10, [&] { return state.play() != kv::PlayState::kIdle; }));
    } else if (cmd == "transport") {
      int want = std::atoi(arg(1).c_str());
      double limit = std::atof(arg(2).c_str());
      i += 2;
      double t0 = Now();
      bool ok = false;
      while (!(ok = state.transport_state.load() == want) && Now() - t0 < limit) poll();
      report("transport " + std::to_string(want), ok);
    } else if (cmd == "position") {
      uint64_t want = std::strtoull(arg(1).c_str(), nullptr, 10);
      double limit = std::atof(arg(2).c_str());
      i += 2;
      double t0 = Now();
      bool ok = false;
      while (!(ok = playback.position_s.load() >= want) && Now() - t0 < limit) poll();
      report("position " + std::to_string(want), ok);
    } else if (cmd == "volume") {
      int want = std::atoi(arg(1).c_str());
      report("volume " + arg(1),
             WaitFor(std::atof(arg(2).c_str()), [&] { return playback.volume.load() == want; }));
      i += 2;
    } else if (cmd == "names") {
      std::string text = ReadNameList(name_port);
      for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, "|");
      std::printf("%.3f names %s\n", Now(), text.c_str());
      std::fflush(stdout);
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg(1).c_str())));
      ++i;
    } else if (cmd == "exec") {
      report("exec", std::system(arg(1).c_str()) == 0);
      ++i;
    } else if (c && cmd == "pause") {
      report(cmd, c->Pause(nullptr));
    } else if (c && cmd == "play") {
      report(cmd, c->Play(nullptr));
    } else if (c && cmd == "stop") {
      report(cmd, c->Stop(nullptr));
    } else if (c && cmd == "seek") {
      ++playback.pending_seeks;
      report(cmd, c->Seek(arg(1).c_str(), nullptr));
      ++i;
    } else if (c && cmd == "setvol") {
      report(cmd, c->SetVolume(std::atoi(arg(1).c_str()), nullptr));
      ++i;
    } else if (c && cmd == "getvol") {
      report(cmd, c->GetVolume(nullptr));
    } else {
      std::fprintf(stderr, "kv_renderers: unknown command %s\n", cmd.c_str());
      all_ok = false;
      break;
    }
  }
  controller.Shutdown();
  names.Stop();
  return all_ok ? 0 : 1;
}
