/*
 * Exercises capture from another program's shared texture memory. A fake publisher creates the
 * info memory, the two-buffer texture memory, semaphores and events under a name prefix unique to
 * this process. DxHookCapture attaches, checks the description and copies the newest buffer that
 * the publisher does not hold. CaptureTargets tests walk target choice through its pending, hooked
 * and failed states, and RunCaptureHelper runs real scripts to pin down the exit-code rule. The
 * last two tests run GameCapture's watcher with a fake foreground source and helper, alone and
 * then inside a video pipeline on an Xvfb display, holding state.capture_lock around GameCapture
 * calls.
 */
#include "mirror/game_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/program_state.h"
#include "core/string_table.h"
#include "mirror/capture_pipeline.h"
#include "mirror/dx_hook_capture.h"
#include "platform/linux/x11_screen_grabber.h"
#include "platform/named_objects.h"
#include "support/recording_sink.h"
#include "support/xvfb.h"

namespace kv {
namespace {

namespace cl = capture_link;

// Names of this test process only, never those of a running program.
cl::Names TestNames() {
  // The prefix carries this process's pid, so parallel runs and a running program never share a
  // name; every object a test makes or lists goes through it.
  cl::Names n;
  n.prefix = "kvtest" + std::to_string(getpid()) + "_";
  return n;
}

// Lists every named object whose name starts with the prefix; used to check what is left after
// detaching.
std::vector<std::string> Objects(const cl::Names& n) {
  return ListNamedObjects(n.prefix);
}

// Plays the publisher's side: makes the info and texture memory of a target
// with a known picture in each buffer (buffer b's pixel (x, y) is
// B=x, G=y, R=b, A=255).
struct FakePublisher {
  // At 4 bytes per pixel, each 64 x 32 buffer takes 8192 bytes.
  static constexpr int kW = 64, kH = 32;
  cl::Names names = TestNames();
  int id;
  cl::Info info;
  // Buffer 0 sits right after the header and buffer 1 right after buffer 0; some cases move these
  // offsets to spoil the layout.
  uint32_t off0 = cl::kHeaderSize, off1 = cl::kHeaderSize + kW * kH * 4;
  SharedMemory info_mem, texture;
  NamedSemaphore mutex[2];

  // texture_number names the texture memory, and texture_size is exactly the header plus two
  // buffers, so a buffer moved any further reaches past the object. Both texture mutexes start at
  // 1, that is, free.
  explicit FakePublisher(int target) : id(target) {
    info.format = 1;
    info.display_width = 1280;
    info.display_height = 720;
    info.frame_width = kW;
    info.frame_height = kH;
    info.row_pitch = kW * 4;
    info.texture_number = 7000 + static_cast<uint32_t>(target);
    info.texture_size = cl::kHeaderSize + 2 * kW * kH * 4;
    mutex[0] = NamedSemaphore::CreateOwned(names.TextureMutex(0), 1);
    mutex[1] = NamedSemaphore::CreateOwned(names.TextureMutex(1), 1);
  }
  // Unlinks both memories by name so they do not outlive the test.
  ~FakePublisher() {
    UnlinkSharedMemory(names.InfoMemory(id));
    UnlinkSharedMemory(names.TextureMemory(info.texture_number));
  }
  // Creates both memories afresh, writes the offsets and the pixel pattern into each buffer that
  // fits, and stores the newest index last, after the pictures.
  void Publish(uint32_t newest) {
    info_mem = SharedMemory::Create(names.InfoMemory(id), cl::kInfoSize);
    cl::EncodeInfo(info, info_mem.data());
    texture = SharedMemory::Create(names.TextureMemory(info.texture_number), info.texture_size);
    ASSERT_TRUE(texture.valid());
    cl::Store32(texture.data() + cl::kBuffer0Offset, off0);
    cl::Store32(texture.data() + cl::kBuffer1Offset, off1);
    for (int b = 0; b < 2; ++b) {
      const uint32_t off = b ? off1 : off0;
      // A buffer that would end past the memory, as with a spoiled off1, is left unwritten.
      if (off + static_cast<uint64_t>(kW) * kH * 4 > texture.size()) continue;
      uint8_t* p = texture.data() + off;
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x, p += 4) {
          p[0] = static_cast<uint8_t>(x);
          p[1] = static_cast<uint8_t>(y);
          p[2] = static_cast<uint8_t>(b);
          p[3] = 255;
        }
      }
    }
    cl::Store32(texture.data() + cl::kNewestBuffer, newest);
  }
  // Opens an existing event only; the tests use it to see whether the capture side created or set
  // that event.
  NamedEvent Event(const std::string& name) { return NamedEvent::OpenExisting(name); }
  void Ready() { Event(names.CaptureReady(id)).Set(); }
};

// The buffer a frame was copied from, or -1 when it is not a clean copy.
int BufferOf(const uint8_t* frame) {
  // The red byte of pixel (0,0) names the buffer, and then every pixel must match that buffer's
  // pattern, so a mixed or partial copy returns -1.
  const int b = frame[2];
  for (int y = 0; y < FakePublisher::kH; ++y) {
    for (int x = 0; x < FakePublisher::kW; ++x) {
      const uint8_t* p = frame + (y * FakePublisher::kW + x) * 4;
      if (p[0] != x || p[1] != y || p[2] != b || p[3] != 255) return -1;
    }
  }
  return b;
}

TEST(DxHookCapture, AttachesMapsAndCopiesTheNewestFrame) {
  FakePublisher pub(4242);
  DxHookCapture dx(pub.names);
  // A pid of 0 is refused.
  EXPECT_FALSE(dx.Attach(0, "x"));
  ASSERT_TRUE(dx.Attach(4242, "game"));
  // Attach asked for a (re)start of publishing.
  EXPECT_TRUE(pub.Event(pub.names.RestartCapture(4242)).Test());
  EXPECT_EQ(dx.GetFrame(), nullptr) << "nothing before CaptureReady";
  pub.Publish(1);
  EXPECT_EQ(dx.GetFrame(), nullptr) << "memory exists but CaptureReady is not set";
  pub.Ready();
  const uint8_t* f = dx.GetFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(BufferOf(f), 1);
  EXPECT_EQ(dx.frame_width(), 64);
  EXPECT_EQ(dx.frame_height(), 32);
  EXPECT_EQ(dx.row_pitch(), 256);
  EXPECT_EQ(dx.display_width(), 1280);
  // On mapping, the capture side writes 33333 into the interval field and zero into the reserved
  // field of the texture header.
  EXPECT_EQ(cl::Load32(pub.texture.data() + cl::kIntervalUs), 33333u);
  EXPECT_EQ(cl::Load32(pub.texture.data() + cl::kReserved), 0u);

  // The publisher writes buffer 1: the other one is read instead.
  ASSERT_TRUE(pub.mutex[1].TryWait());
  f = dx.GetFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(BufferOf(f), 0);
  // Both busy: no frame (the frame step grabs the screen), still attached.
  ASSERT_TRUE(pub.mutex[0].TryWait());
  EXPECT_EQ(dx.GetFrame(), nullptr);
  EXPECT_TRUE(dx.mapped());
  pub.mutex[0].Post();
  pub.mutex[1].Post();
  // With both released and newest set to 0, buffer 0 is copied and its mutex is back at 1
  // afterwards.
  cl::Store32(pub.texture.data() + cl::kNewestBuffer, 0);
  f = dx.GetFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(BufferOf(f), 0);
  EXPECT_EQ(pub.mutex[0].Value(), 1) << "the mutex is released after the copy";
  // An index other than 0 or 1 gives no frame.
  cl::Store32(pub.texture.data() + cl::kNewestBuffer, 2);
  EXPECT_EQ(dx.GetFrame(), nullptr);
}

// Descriptions a broken or hostile publisher might write: each is refused
// without a read outside the mapping, and the sender detaches.
TEST(DxHookCapture, RefusesBadDescriptions) {
  struct Case {
    const char* what;
    void (*spoil)(FakePublisher&);
  };
  // Each case spoils the description after Attach; a case that did not publish gets a default
  // Publish(0). After Ready, the capture must give no frame, detach and clear its frame size.
  const Case cases[] = {
      {"format 2", [](FakePublisher& p) { p.info.format = 2; }},
      {"row pitch not width x 4", [](FakePublisher& p) { p.info.row_pitch = 255; }},
      {"display of 640x480 or less",
       [](FakePublisher& p) {
         p.info.display_width = 640;
         p.info.display_height = 480;
       }},
      {"zero width",
       [](FakePublisher& p) {
         p.info.frame_width = 0;
         p.info.row_pitch = 0;
       }},
      {"buffer 1 beyond the memory", [](FakePublisher& p) { p.off1 += 4; }},
      {"buffer 0 over the header", [](FakePublisher& p) { p.off0 = 8; }},
      {"size larger than the object",
       [](FakePublisher& p) {
         // Memory made at the true size, described as larger.
         p.Publish(0);
         // The objects are made at their true size; only the info is rewritten as 4096 bytes
         // larger, so the description claims more than the object holds.
         cl::Info big = p.info;
         big.texture_size += 4096;
         cl::EncodeInfo(big, p.info_mem.data());
       }},
      {"huge frame",
       [](FakePublisher& p) {
         p.info.frame_width = 1u << 30;
         p.info.row_pitch = 0;  // width * 4 wraps to 0 in 32 bits
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePublisher pub(4300);
    DxHookCapture dx(pub.names);
    ASSERT_TRUE(dx.Attach(4300, "game"));
    c.spoil(pub);
    if (!pub.texture.valid()) pub.Publish(0);
    pub.Ready();
    EXPECT_EQ(dx.GetFrame(), nullptr);
    EXPECT_FALSE(dx.attached());
    EXPECT_EQ(dx.frame_width(), 0);
  }
}

TEST(DxHookCapture, DetachesOnAppExitAndOnAnotherTarget) {
  // Both publishers share one prefix, so Objects(a.names) lists the objects of both targets.
  FakePublisher a(4400), b(4401);
  {
    DxHookCapture dx(a.names);
    ASSERT_TRUE(dx.Attach(4400, "game"));
    // EndCapture exists once attached; its handle is opened now so it can be tested afterwards.
    NamedEvent end = a.Event(a.names.EndCapture(4400));
    a.Publish(0);
    a.Ready();
    ASSERT_NE(dx.GetFrame(), nullptr);
    // On AppExit the capture detaches without setting EndCapture.
    a.Event(a.names.AppExit(4400)).Set();
    EXPECT_EQ(dx.GetFrame(), nullptr);
    EXPECT_FALSE(dx.attached());
    EXPECT_FALSE(end.Test()) << "the target ended: no EndCapture";
  }
  DxHookCapture dx(a.names);
  ASSERT_TRUE(dx.Attach(4400, "game"));
  NamedEvent end = a.Event(a.names.EndCapture(4400));
  // Attaching to a second target sets EndCapture for the first, removes every object named for
  // 4400 and sets RestartCapture for 4401.
  ASSERT_TRUE(dx.Attach(4401, "other"));
  EXPECT_TRUE(end.Test()) << "switching targets ends the first capture";
  EXPECT_EQ(dx.target(), 4401);
  EXPECT_TRUE(b.Event(b.names.RestartCapture(4401)).Test());
  // Every name of the first target is gone; the second's events exist.
  for (const std::string& o : Objects(a.names)) EXPECT_EQ(o.find("4400"), std::string::npos) << o;
  // Detach(true) removes the second target's objects too; only the fake publishers' texture
  // mutexes remain.
  dx.Detach(true);
  std::vector<std::string> left = Objects(a.names);
  std::erase_if(left,
                [&](const std::string& o) { return o.find("TextureMutex") != std::string::npos; });
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(CaptureTargets, NeverCapturedNames) {
  // Whole names only: xterm2 and notepad2 are not caught, and neither is the empty name.
  for (const char* n :
       {"explorer.exe", "NOTEPAD.EXE", "KorvelPcSender", "kvdx_helper", "xterm",
        "gnome-terminal-server", "Konsole", "nautilus", "soffice.bin", "gnome-shell", "bash"}) {
    EXPECT_TRUE(IsNeverCaptured(n)) << n;
  }
  for (const char* n : {"ffplay", "glxgears", "game.exe", "notepad2", "", "xterm2"}) {
    EXPECT_FALSE(IsNeverCaptured(n)) << n;
  }
}

TEST(CaptureTargets, ChoiceFollowsTheMaps) {
  CaptureTargets t;
  struct Step {
    const char* what;
    int pid;
    uint32_t window;
    const char* name;
    int launch_result;  // -2: none; else LaunchEnded(pid, name, result >= 0) after the choice
    int target;
    bool launch;
  };
  const Step steps[] = {
      {"no window", 10, 0, "game", -2, -1, false},
      {"no process", 0, 5, "game", -2, -1, false},
      {"a terminal", 11, 5, "xterm", -2, 0, false},
      {"unknown name", 12, 5, "", -2, 0, false},
      {"new game: launched", 20, 5, "game", -2, 0, true},
      {"still pending: not again", 20, 5, "game", 1, 0, false},
      {"hooked", 20, 5, "GAME", -2, 20, false},
      {"second game", 21, 6, "other", -1, 0, true},
      {"failed: never again", 21, 6, "other", -2, 0, false},
      {"failed, other window", 21, 7, "other", -2, 0, false},
      {"reused id of the failed one", 21, 7, "newgame", 0, 0, true},
      {"the new process is hooked", 21, 7, "newgame", -2, 21, false},
      {"reused id of a hooked one", 20, 5, "viewer", -2, 0, true},
  };
  // The steps run in order on one CaptureTargets. A zero pid or window gives -1, and a
  // never-captured or empty name gives 0 with no launch. A new name launches once and stays
  // pending until LaunchEnded; on success its pid becomes the target, matched whatever the case of
  // the name, as GAME shows. A failed pid and name is never launched again, whatever the window,
  // but a new name under the same pid starts over.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const CaptureTargets::Choice c = t.Choose(s.pid, s.window, s.name);
    EXPECT_EQ(c.target, s.target);
    EXPECT_EQ(c.launch, s.launch);
    if (s.launch_result != -2) t.LaunchEnded(s.pid, s.name, s.launch_result >= 0);
  }
  // viewer was launched but never ended, newgame is hooked, and the failed entry for pid 21 was
  // replaced by newgame.
  EXPECT_EQ(t.pending(), 1u);  // "viewer"
  EXPECT_EQ(t.hooked(), 1u);   // "newgame"
  EXPECT_EQ(t.failed(), 0u);
}

// The exit code rule with real child processes: -1 (255) and signals fail,
// 0 and positive codes hook, a helper that hangs is ended at the time limit.
TEST(GameCapture, HelperExitCodes) {
  const std::string dir = ::testing::TempDir() + "kvdx" + std::to_string(getpid()) + "/";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = dir + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  };
  auto never = [] { return false; };
  // The script exits 0 only when its first argument is the pid 77 and its second is 1, so the
  // call's arguments are checked along with the result.
  EXPECT_EQ(RunCaptureHelper(script("ok", "[ \"$2\" = 1 ] && [ \"$1\" = 77 ] && exit 0; exit 9"),
                             77, 5, never),
            0);
  EXPECT_EQ(RunCaptureHelper(script("pos", "exit 3"), 77, 5, never), 3);
  // Exit 255, a signal and a missing file all give -1, while a positive code such as 3 is passed
  // through.
  EXPECT_EQ(RunCaptureHelper(script("neg", "exit 255"), 77, 5, never), -1);
  EXPECT_EQ(RunCaptureHelper(script("sig", "kill -9 $$"), 77, 5, never), -1);
  EXPECT_EQ(RunCaptureHelper(dir + "missing", 77, 5, never), -1);
  const auto start = std::chrono::steady_clock::now();
  // exec makes sleep replace the shell, so ending the helper process ends the sleep; the 300 ms
  // limit stops it.
  EXPECT_EQ(RunCaptureHelper(script("hang", "exec sleep 30"), 77, 5, never, 300), -1);
  std::atomic<bool> stop{false};
  // This run passes no time limit and is ended through the stop callback, which turns true after
  // 200 ms.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  EXPECT_EQ(RunCaptureHelper(dir + "hang", 77, 5, [&] { return stop.load(); }), -1);
  t.join();
  // Both hanging runs together must take far less than the 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

class FakeForeground final : public ForegroundSource {
 public:
  // Keeps references, so the mutex and window must outlive it; Query copies the window under the
  // lock, which lets the test change it from its own thread.
  explicit FakeForeground(std::mutex& m, ForegroundWindow& fg) : m_(m), fg_(fg) {}
  ForegroundWindow Query() override {
    std::lock_guard<std::mutex> l(m_);
    return fg_;
  }

 private:
  std::mutex& m_;
  ForegroundWindow& fg_;
};

// Polls f every 10 ms up to 300 times, about 3 s, and returns whether it ever became true.
bool WaitUntil(const std::function<bool()>& f) {
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The watcher, the launch threads and the frame step together, with a fake
// foreground and helper: a failed helper is never run again for its
// process, a never-captured program runs none, a hooked one gives frames,
// and the last user's leaving detaches with EndCapture.
TEST(GameCapture, WatcherLaunchesAndFramesFlow) {
  ProgramState state;
  state.play_state = 1;
  state.settings.capture_mode = 2;
  std::mutex fg_mutex;
  ForegroundWindow fg;
  std::mutex runs_mutex;
  std::vector<int> runs;
  const std::map<int, std::string> names = {{500, "game"}, {501, "broken"}, {502, "xterm"}};
  FakePublisher pub(500);
  // Stale per-target objects of a killed run go at start; the mutexes stay.
  NamedEvent::OpenOrCreate(pub.names.KeepAlive(999));
  SharedMemory::Create(pub.names.InfoMemory(999), 48);

  GameCaptureOptions o;
  o.names = pub.names;
  o.foreground = std::make_unique<FakeForeground>(fg_mutex, fg);
  o.exe_name = [&](int pid) { return names.count(pid) ? names.at(pid) : std::string(); };
  // The fake helper records each pid it is asked to run and succeeds only for 500.
  o.run_helper = [&](int pid, uint32_t, const std::function<bool()>&) {
    std::lock_guard<std::mutex> l(runs_mutex);
    runs.push_back(pid);
    return pid == 500 ? 0 : -1;
  };
  o.watch_active_ms = 10;
  o.watch_idle_ms = 10;
  auto run_count = [&] {
    std::lock_guard<std::mutex> l(runs_mutex);
    return runs.size();
  };
  GameCapture game(state, std::move(o));
  std::vector<std::string> objs = Objects(pub.names);
  EXPECT_EQ(objs.size(), 2u) << "only the two texture mutexes are left";

  ScreenPicture pic;
  {
    std::lock_guard<std::mutex> l(state.capture_lock);
    EXPECT_FALSE(game.Frame(1280, 720, &pic)) << "registers, no frame yet";
  }
  auto set_fg = [&](int pid, uint32_t w) {
    std::lock_guard<std::mutex> l(fg_mutex);
    fg = {pid, w};
  };
  auto current_target = [&] {
    std::lock_guard<std::mutex> l(state.capture_lock);
    return game.target();
  };
  set_fg(502, 3);
  // xterm is never captured: the target becomes 0 and no helper runs.
  ASSERT_TRUE(WaitUntil([&] { return current_target() == 0; }));
  set_fg(501, 2);
  // broken's helper fails once; after 100 ms of 10 ms watcher periods the count of runs is still
  // 1.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(state.capture_lock);
    return game.targets().failed() == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run_count(), 1u) << "the failed process is not tried again";

  set_fg(500, 1);
  ASSERT_TRUE(WaitUntil([&] { return current_target() == 500; }));
  {
    std::lock_guard<std::mutex> l(state.capture_lock);
    EXPECT_FALSE(game.Frame(1280, 720, &pic)) << "attached, not ready";
  }
  pub.Publish(1);
  pub.Ready();
  {
    std::lock_guard<std::mutex> l(state.capture_lock);
    ASSERT_TRUE(game.Frame(1280, 720, &pic));
    // The picture uses the link frame's width and pitch and comes from buffer 1, the newest.
    EXPECT_EQ(pic.width, 64);
    EXPECT_EQ(pic.stride, 256);
    EXPECT_EQ(BufferOf(pic.pixels), 1);
    // One side matching the screen is enough; neither is not.
    EXPECT_TRUE(game.Frame(1280, 1024, &pic));
    EXPECT_FALSE(game.Frame(1920, 1080, &pic));
  }
  // The refused call is not counted, which leaves two frames.
  EXPECT_EQ(game.frames(), 2u);
  NamedEvent end = pub.Event(pub.names.EndCapture(500));
  ASSERT_TRUE(end.valid());
  {
    std::lock_guard<std::mutex> l(state.capture_lock);
    // Unregistering the last user detaches and sets EndCapture. The helper ran twice in all, for
    // 501 and 500.
    game.UnregisterUser();
    EXPECT_EQ(game.target(), -1);
  }
  EXPECT_TRUE(end.Test());
  EXPECT_EQ(run_count(), 2u);
}

// The frame step of a real pipeline: in Game Mode its pictures come from the
// link once the target is ready; switched to Graphic Mode it ends the
// capture (EndCapture) and grabs the screen; the session's end unregisters.
TEST(GameCapture, PipelineTakesLinkFramesOnlyInGameMode) {
  // The display is 1280 x 720, matching the fake publisher's display size.
  test::Xvfb xvfb(1280, 720);
  ASSERT_TRUE(xvfb.ok());
  ProgramState state;
  state.settings.capture_mode = 2;
  testing::RecordingSink sink;
  StringTable strings;
  strings.Build(1033, 65001);
  std::mutex fg_mutex;
  ForegroundWindow fg{600, 1};
  FakePublisher pub(600);
  GameCaptureOptions o;
  o.names = pub.names;
  o.foreground = std::make_unique<FakeForeground>(fg_mutex, fg);
  o.exe_name = [](int) { return std::string("game"); };
  o.run_helper = [](int, uint32_t, const std::function<bool()>&) { return 0; };
  o.watch_active_ms = 10;
  auto game = std::make_unique<GameCapture>(state, std::move(o));
  GameCapture* g = game.get();
  auto pipeline = MakeVideoPipeline(state, sink, strings, MakeX11ScreenGrabber(xvfb.display()),
                                    std::move(game));
  auto session = pipeline->NewSession(320, 176);
  EncodedPacket packet;
  bool published = false;
  // Steps the session, at most 300 times, until a frame comes from the link. The publisher
  // publishes once RestartCapture shows the capture has attached to 600, and every step must
  // return kOk meanwhile.
  for (int i = 0; i < 300 && g->frames() == 0; ++i) {
    ASSERT_EQ(session->Step(i > 0, &packet), VideoPipelineSession::kOk);
    if (!published && pub.Event(pub.names.RestartCapture(600)).Test()) {
      pub.Publish(0);
      pub.Ready();
      published = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(g->frames(), 0u);
  NamedEvent end = pub.Event(pub.names.EndCapture(600));
  ASSERT_TRUE(end.valid());
  // One more step in Game Mode takes another link frame.
  ASSERT_EQ(session->Step(true, &packet), VideoPipelineSession::kOk);
  const uint64_t frames = g->frames();
  EXPECT_GT(frames, 1u) << "the link's frames go on";
  // In mode 1 the step ends the capture and grabs the screen instead, so frames() does not change.
  state.settings.capture_mode = 1;
  ASSERT_EQ(session->Step(true, &packet), VideoPipelineSession::kOk);
  EXPECT_TRUE(end.Test()) << "Graphic Mode ends the capture";
  EXPECT_EQ(g->frames(), frames);
  state.settings.capture_mode = 2;
  // Destroying the last session unregisters its user.
  session.reset();
  {
    std::lock_guard<std::mutex> l(state.capture_lock);
    EXPECT_EQ(g->target(), -1) << "the last session's end unregisters";
  }
  // Once the pipeline is destroyed, only the publisher's texture mutexes remain.
  pipeline.reset();
  std::vector<std::string> left = Objects(pub.names);
  std::erase_if(left,
                [](const std::string& n) { return n.find("TextureMutex") != std::string::npos; });
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace kv
