// The part the mirror test programs (mirror_test_server,
// remote_input_test_server) share: the picture they stream and starting the
// mirror server. Header-only.
#pragma once

#include <cstdio>
#include <memory>

#include "mirror/capture_pipeline.h"
#include "mirror/mirror_server.h"
#include "mirror_test_support.h"
#include "platform/linux/x11_foreground.h"
#include "platform/linux/x11_screen_grabber.h"
#include "platform/linux/x11_screen_info.h"
#include "core/main_window_sink.h"
#include "core/program_state.h"
#include "core/string_table.h"
#include "synthetic_pipeline.h"

namespace kv::testing {

// What the mirror server streams: the X display ($DISPLAY) through the
// program's capture pipeline, or a generated picture of a fixed size.
struct MirrorPicture {
  std::unique_ptr<ScreenInfo> screen;
  std::unique_ptr<VideoPipeline> pipeline;
};

// A generated w x h picture when `synthetic`, else the X display; the encode
// setting is the state's.
// With `capture_helper`, Game Mode is on and takes the foreground program's
// pictures through that helper.
inline MirrorPicture MakeMirrorPicture(bool synthetic, int w, int h, ProgramState& state,
                                       MainWindowSink& sink, const StringTable& strings,
                                       const std::string& capture_helper = {}) {
  MirrorPicture picture;
  if (synthetic) {
    SyntheticPipelineOptions po;
    po.encode_setting = state.settings.encode_setting;
    picture.pipeline = std::make_unique<SyntheticPipeline>(po);
    picture.screen = std::make_unique<FixedScreen>(w, h);
  } else {
    picture.screen = MakeX11ScreenInfo();
    std::unique_ptr<GameCapture> game;
    if (!capture_helper.empty()) {
      state.settings.capture_mode = 2;
      game = std::make_unique<GameCapture>(
          state, ProgramGameCaptureOptions(MakeX11ForegroundSource(), capture_helper));
    }
    picture.pipeline =
        MakeVideoPipeline(state, sink, strings, MakeX11ScreenGrabber(), std::move(game));
  }
  return picture;
}

// Starts the server and waits up to 30 s until it listens: its port, or a
// value <= 0 after printing "mirror server could not listen" on stderr.
inline int StartMirrorServer(MirrorServer& server) {
  server.Start();
  const int bound = server.WaitListening(30000);
  if (bound <= 0) std::fprintf(stderr, "mirror server could not listen\n");
  return bound;
}

}  // namespace kv::testing
