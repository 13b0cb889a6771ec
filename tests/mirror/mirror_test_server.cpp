// mirror_test_server: runs the mirror server (and optionally the renderer
// name list service) on its own, for end-to-end tests and for watching the
// stream by hand. The picture comes from the X display ($DISPLAY) through
// the program's capture pipeline, or with --synthetic from a generated
// picture. Prints "listening <port>" once it accepts; ends on SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mirror/capture_pipeline.h"
#include "mirror/mirror_server.h"
#include "mirror/renderer_name_service.h"
#include "mirror_test_support.h"
#include "platform/linux/x11_screen_grabber.h"
#include "platform/linux/x11_screen_info.h"
#include "shell/log.h"
#include "synthetic_pipeline.h"

namespace {

class StderrSink : public kv::MainWindowSink {
 public:
  void Send(kv::WindowMessage msg, long value, const std::string& text) override {
    std::fprintf(stderr, "message %d %ld %s\n", static_cast<int>(msg), value, text.c_str());
  }
  void Post(kv::WindowMessage msg, long value, const std::string& text) override {
    Send(msg, value, text);
  }
  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    std::fprintf(stderr, "message box %s: %s\n", caption.c_str(), text.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 55550, names_port = -1, setting = 3, audio_enabled = 0, w = 1280, h = 720;
  bool synthetic = false;
  std::string log_dir = "./";
  std::vector<std::string> renderers;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") {
      port = std::atoi(next());
    } else if (a == "--names-port") {
      names_port = std::atoi(next());
    } else if (a == "--renderer") {
      renderers.emplace_back(next());
    } else if (a == "--setting") {
      setting = std::atoi(next());
    } else if (a == "--audio") {
      audio_enabled = 1;
    } else if (a == "--synthetic") {
      synthetic = true;
      if (i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &w, &h) == 2) ++i;
    } else if (a == "--log-dir") {
      log_dir = next();
    } else {
      std::fprintf(
          stderr,
          "usage: mirror_test_server [--port P] [--setting 1|2|3] [--audio]\n"
          "       [--synthetic [WxH]] [--names-port P --renderer NAME...] [--log-dir D]\n");
      return 2;
    }
  }
  kv::TheLog().SetDirectory(log_dir);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kv::ProgramState state;
  state.settings.encode_setting = setting;
  state.settings.audio_enabled = audio_enabled;
  StderrSink sink;
  kv::StringTable strings;
  strings.Build(1033, 65001);

  std::unique_ptr<kv::ScreenInfo> screen;
  std::unique_ptr<kv::VideoPipeline> pipeline;
  if (synthetic) {
    kv::testing::SyntheticPipelineOptions po;
    po.encode_setting = setting;
    pipeline = std::make_unique<kv::testing::SyntheticPipeline>(po);
    screen = std::make_unique<kv::testing::FixedScreen>(w, h);
  } else {
    screen = kv::MakeX11ScreenInfo();
    pipeline = kv::MakeVideoPipeline(state, sink, strings, kv::MakeX11ScreenGrabber());
  }

  kv::MirrorServer::Options so;
  so.port = port;
  kv::MirrorServer server(state, sink, strings, *screen, *pipeline, nullptr, so);
  server.Start();
  const int bound = server.WaitListening(30000);
  if (bound <= 0) {
    std::fprintf(stderr, "mirror server could not listen\n");
    return 1;
  }

  kv::RendererList list;
  std::unique_ptr<kv::RendererNameListService> names;
  if (names_port >= 0) {
    list.renderers.emplace();
    for (const auto& n : renderers) {
      kv::DeviceData d;
      d.set_name(n);
      list.renderers->push_back(d);
    }
    kv::RendererNameListService::Options no;
    no.port = names_port;
    names = std::make_unique<kv::RendererNameListService>(state, list, no);
    names->Start();
    std::printf("names %d\n", names->WaitListening(15000));
  }
  std::printf("listening %d\n", bound);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  if (names) names->Stop();
  pipeline.reset();
  return 0;
}
