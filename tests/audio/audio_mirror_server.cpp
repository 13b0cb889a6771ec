// audio_mirror_server: the mirror server with sound, for end-to-end tests
// and for listening by hand. The picture comes from the X display
// ($DISPLAY), the sound from the sound server through the virtual audio
// cable. At start it runs the cable check (and, with --install, installs a
// missing cable); at the end it forces the release, as the program does at
// shutdown. Prints "listening <port>" once it accepts and "check <result>";
// ends on SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "audio/audio_devices.h"
#include "audio/wave_capture.h"
#include "mirror/capture_pipeline.h"
#include "mirror/mirror_server.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/linux/x11_screen_grabber.h"
#include "platform/linux/x11_screen_info.h"
#include "core/log.h"
#include "core/main_window_sink.h"
#include "core/program_state.h"
#include "core/string_table.h"
#include "support/test_program.h"

int main(int argc, char** argv) {
  int port = 55550, setting = 1;
  bool install = false;
  std::string log_dir = "./";
  kv::test::ArgReader args(argc, argv);
  while (args.Next()) {
    if (args.Is("--port")) {
      port = args.Int();
    } else if (args.Is("--setting")) {
      setting = args.Int();
    } else if (args.Is("--install")) {
      install = true;
    } else if (args.Is("--log-dir")) {
      log_dir = args.Value();
    } else {
      std::fprintf(stderr,
                   "usage: audio_mirror_server [--port P] [--setting 1|2|3] [--install] "
                   "[--log-dir D]\n");
      return 2;
    }
  }
  kv::TheLog().SetDirectory(log_dir);

  sigset_t signals = kv::test::BlockStopSignals();

  kv::ProgramState state;
  state.settings.encode_setting = setting;
  state.settings.audio_enabled = 1;
  kv::test::StderrSink sink;
  kv::StringTable strings;
  strings.Build(1033, 65001);

  std::unique_ptr<kv::SoundServer> sound = kv::MakePulseSoundServer();
  kv::AudioDevices devices(state, sound.get());
  int check = devices.Check();
  if (check < 0 && install) {
    devices.InstallCable(kv::UserDirs::FromEnvironment());
    check = devices.Check();
  }
  std::printf("check %d\n", check);
  kv::WaveCaptureSource audio(state, devices);

  std::unique_ptr<kv::ScreenInfo> screen = kv::MakeX11ScreenInfo();
  std::unique_ptr<kv::VideoPipeline> pipeline =
      kv::MakeVideoPipeline(state, sink, strings, kv::MakeX11ScreenGrabber());
  kv::MirrorServer::Options so;
  so.port = port;
  kv::MirrorServer server(state, sink, strings, *screen, *pipeline, &audio, so);
  server.Start();
  const int bound = server.WaitListening(30000);
  if (bound <= 0) {
    std::fprintf(stderr, "mirror server could not listen\n");
    return 1;
  }
  std::printf("listening %d\n", bound);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  pipeline.reset();
  devices.ForceRelease();
  return 0;
}
