// mirror_test_server: runs the mirror server (and optionally the renderer
// name list service) on its own, for end-to-end tests and for watching the
// stream by hand. The picture comes from the X display ($DISPLAY) through
// the program's capture pipeline, or with --synthetic from a generated
// picture, or with --portal TOKEN_FILE from the desktop's screen-cast portal
// (Wayland). Prints "listening <port>" once it accepts; ends on
// SIGINT/SIGTERM.
#include <signal.h>

#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/dbus_screen_cast_portal.h"
#include "mirror/capture_pipeline.h"
#include "mirror/mirror_server.h"
#include "platform/linux/portal_screen_grabber.h"
#include "mirror/renderer_name_service.h"
#include "mirror_program.h"
#include "core/log.h"
#include "platform/named_objects.h"
#include "support/test_program.h"

int main(int argc, char** argv) {
  int port = 55550, names_port = -1, setting = 3, audio_enabled = 0, w = 1280, h = 720;
  bool synthetic = false;
  std::string log_dir = "./", capture_helper, portal_token_file;
  std::vector<std::string> renderers;
  std::vector<std::string> allowed;
  kv::test::ArgReader args(argc, argv);
  while (args.Next()) {
    if (args.Is("--port")) {
      port = args.Int();
    } else if (args.Is("--names-port")) {
      names_port = args.Int();
    } else if (args.Is("--renderer")) {
      renderers.emplace_back(args.Value());
    } else if (args.Is("--setting")) {
      setting = args.Int();
    } else if (args.Is("--audio")) {
      audio_enabled = 1;
    } else if (args.Is("--synthetic")) {
      synthetic = true;
      args.OptionalSize(&w, &h);
    } else if (args.Is("--game-mode")) {
      capture_helper = args.Value();
    } else if (args.Is("--allow")) {
      allowed.emplace_back(args.Value());
    } else if (args.Is("--portal")) {
      portal_token_file = args.Value();
    } else if (args.Is("--log-dir")) {
      log_dir = args.Value();
    } else {
      std::fprintf(
          stderr,
          "usage: mirror_test_server [--port P] [--setting 1|2|3] [--audio]\n"
          "       [--synthetic [WxH] | --portal TOKEN_FILE] [--names-port P --renderer NAME...]\n"
          "       [--log-dir D] [--game-mode HELPER] [--allow HOST...]  (hosts agreed as if\n"
          "       mirroring was pushed to them)\n");
      return 2;
    }
  }
  kv::TheLog().SetDirectory(log_dir);

  sigset_t signals = kv::test::BlockStopSignals();

  kv::ProgramState state;
  state.settings.encode_setting = setting;
  state.settings.audio_enabled = audio_enabled;
  kv::test::StderrSink sink;
  kv::StringTable strings;
  strings.Build(1033, 65001);

  // Game Mode's texture mutexes, as the program makes them at start.
  kv::NamedSemaphore texture_mutex[2];
  if (!capture_helper.empty()) {
    for (int b = 0; b < 2; ++b) {
      texture_mutex[b] =
          kv::NamedSemaphore::CreateOwned(kv::capture_link::Names{}.TextureMutex(b), 1);
    }
  }
  // QtDBus, which the portal is reached through, needs an application
  // object; its calls wait in local event loops of the threads that ask.
  int qt_argc = 1;
  QCoreApplication app(qt_argc, argv);
  kv::testing::MirrorPicture picture;
  if (!portal_token_file.empty()) {
    kv::PortalCaptureOptions po;
    po.portal = kv::MakeDbusPortal().screen_cast;
    po.log = [](const std::string& line) { KV_LOG(0, "%s", line.c_str()); };
    po.token_file = portal_token_file;
    po.idle_close_ms = 3000;
    po.on_unavailable = [](kv::ScreenCastOutcome o, const std::string& detail) {
      std::fprintf(stderr, "screen cast unavailable %d: %s\n", static_cast<int>(o), detail.c_str());
    };
    kv::PortalCapture capture = kv::MakePortalScreenCapture(std::move(po));
    picture.screen = std::move(capture.info);
    picture.pipeline = kv::MakeVideoPipeline(state, sink, strings, std::move(capture.grabber));
  } else {
    picture = kv::testing::MakeMirrorPicture(synthetic, w, h, state, sink, strings, capture_helper);
  }
  kv::MirrorServer::Options so;
  so.port = port;
  // Loopback only, unless hosts are named: those are agreed, every other
  // host is refused at once (no one answers a prompt here).
  kv::ViewerConsent::Options co;
  co.answer_wait_ms = 0;
  kv::ViewerConsent consent(co);
  for (const auto& host : allowed) consent.AgreePushed(host);
  if (!allowed.empty()) so.consent = &consent;
  kv::MirrorServer server(state, sink, strings, *picture.screen, *picture.pipeline, nullptr, so);
  const int bound = kv::testing::StartMirrorServer(server);
  if (bound <= 0) return 1;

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
  picture.pipeline.reset();
  return 0;
}
