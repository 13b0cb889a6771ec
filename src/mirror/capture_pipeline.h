// The picture pipeline of mirroring sessions: screen grab with the cursor,
// six-band scaling and colour conversion, H.264 encoding.
#pragma once

#include <memory>

#include "mirror/game_capture.h"
#include "mirror/video_pipeline.h"
#include "platform/screen_capture.h"

namespace kv {

struct ProgramState;
class MainWindowSink;
class StringTable;


// The program-wide pipeline over `grabber`. Encoder open failures are logged
// and shown as tips (message 1034) through `sink`, sent from the session
// thread while it holds the capture lock. The conversion workers start with
// the first successful encoder open and end when the pipeline is destroyed
// or the play state becomes -1. Sessions may outlive the pipeline; their
// steps then fail with kCaptureFailed. With `game`, frames in Game Mode come
// from the capture helper link whenever it has one.
std::unique_ptr<VideoPipeline> MakeVideoPipeline(ProgramState& state, MainWindowSink& sink,
                                                 const StringTable& strings,
                                                 std::unique_ptr<ScreenGrabber> grabber,
                                                 std::unique_ptr<GameCapture> game = nullptr);

}  // namespace kv
