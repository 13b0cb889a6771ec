// The remote input channel: datagram parsing, the position mapping, the
// handler's actions on a recording injector (placement rule, waits, relative
// movement, characters), and the UDP channel over loopback with its play
// state and peer rules, also against the real mirror server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mirror/mirror_server.h"
#include "mirror/remote_input.h"
#include "mirror/remote_input_channel.h"
#include "mirror_test_support.h"
#include "core/log.h"
#include "synthetic_pipeline.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Kind = RemoteInputEvent::Kind;

// Records every injection (and every wait of the handler's clock) as a line.
class RecordingInjector : public InputInjector {
 public:
  bool MoveTo(int x, int y) override { return Add("move " + P(x, y)); }
  bool MoveBy(int dx, int dy) override { return Add("by " + P(dx, dy)); }
  bool Button(PointerButton b, bool down) override {
    return Add(std::string(down ? "down " : "up ") + (b == PointerButton::kLeft ? "L" : "R"));
  }
  bool TypeCharacter(char32_t c) override {
    return Add("type " + std::to_string(static_cast<uint32_t>(c)));
  }
  bool Add(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(line);
    return true;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }

 private:
  static std::string P(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }
  std::mutex mu_;
  std::vector<std::string> log_;
};

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Parsing

// A mouse datagram whose x is written with `digits` digits (65 - digits
// bytes of it are beyond the 64th).
std::string Padded(int digits) {
  return "PUT /miceEvent=2," + std::string(digits - 1, '0') + "1,1,1000,100";
}

TEST(RemoteInputParseTest, ReadsBothFormatsAndRefusesEveryOtherShape) {
  const struct {
    std::string text;
    Kind kind;
    std::vector<int> numbers;  // mouse: type,x,y,w,h; key: unused,code
  } cases[] = {
      {"PUT /miceEvent=2,640,360,1280,720\r\n", Kind::kMouse, {2, 640, 360, 1280, 720}},
      {"PUT /miceEvent=1,5,-3,1280,720", Kind::kMouse, {1, 5, -3, 1280, 720}},
      {"PUT /miceEvent= 3,\t+10, 10,\n20, 20", Kind::kMouse, {3, 10, 10, 20, 20}},
      {"PUT /keyEvent=0,97\r\n", Kind::kKey, {0, 97}},
      {"PUT /keyEvent=-7,233", Kind::kKey, {-7, 233}},
      // Only the numbers the format asks for are read; what follows is not
      // looked at.
      {"PUT /miceEvent=2,1,2,3,4,5,6\r\n", Kind::kMouse, {2, 1, 2, 3, 4}},
      {"PUT /miceEvent=2,1,2,3,4junk", Kind::kMouse, {2, 1, 2, 3, 4}},
      {"PUT /keyEvent=1,2,3", Kind::kKey, {1, 2}},
      {"PUT /miceEvent=-2147483648,2147483647,0,1,1", Kind::kMouse, {INT_MIN, INT_MAX, 0, 1, 1}},
      // The text ends at a NUL byte.
      {std::string("PUT /keyEvent=0,65\0garbage", 26), Kind::kKey, {0, 65}},
      {std::string("PUT /miceEvent=2,1,2\0,3,4", 25), Kind::kNone, {}},
      {std::string("PUT /mice\0Event=2,1,2,3,4", 25), Kind::kNone, {}},
      // Missing numbers, wrong separators, non-numeric and huge values.
      {"PUT /miceEvent=2,640,360,1280\r\n", Kind::kNone, {}},
      {"PUT /miceEvent=2,640,360,1280,", Kind::kNone, {}},
      {"PUT /miceEvent=", Kind::kNone, {}},
      {"PUT /keyEvent=97", Kind::kNone, {}},
      {"PUT /miceEvent=2;640;360;1280;720", Kind::kNone, {}},
      {"PUT /miceEvent=2 ,640,360,1280,720", Kind::kNone, {}},
      {"PUT /miceEvent=2,x,360,1280,720", Kind::kNone, {}},
      {"PUT /miceEvent=2,-,360,1280,720", Kind::kNone, {}},
      {"PUT /miceEvent=2,0x10,360,1280,720", Kind::kNone, {}},
      {"PUT /miceEvent=2,2147483648,360,1280,720", Kind::kNone, {}},
      {"PUT /miceEvent=2,-2147483649,360,1280,720", Kind::kNone, {}},
      {"PUT /keyEvent=0,99999999999999999999", Kind::kNone, {}},
      // Other requests.
      {"", Kind::kNone, {}},
      {"put /miceEvent=2,1,2,3,4", Kind::kNone, {}},
      {"PUT /miceEvent 2,1,2,3,4", Kind::kNone, {}},
      {" PUT /keyEvent=0,65", Kind::kNone, {}},
      {"GET /keyEvent=0,65", Kind::kNone, {}},
      // Only the first 64 bytes count: the last number is cut, then lost.
      {Padded(36), Kind::kMouse, {2, 1, 1, 1000, 100}},
      {Padded(37), Kind::kMouse, {2, 1, 1, 1000, 10}},
      {Padded(38), Kind::kMouse, {2, 1, 1, 1000, 1}},
      {Padded(39), Kind::kNone, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RemoteInputEvent e = ParseRemoteInput(c.text);
    ASSERT_EQ(e.kind, c.kind);
    if (c.kind == Kind::kMouse) {
      EXPECT_EQ((std::vector<int>{e.mouse.type, e.mouse.x, e.mouse.y, e.mouse.receiver_width,
                                  e.mouse.receiver_height}),
                c.numbers);
    } else if (c.kind == Kind::kKey) {
      EXPECT_EQ((std::vector<int>{e.key.unused, e.key.code}), c.numbers);
    }
  }
  // A 64 KiB datagram of a valid beginning and noise.
  std::string big = "PUT /keyEvent=0,66";
  big.resize(65536, '\xff');
  EXPECT_EQ(ParseRemoteInput(big).kind, Kind::kKey);
  EXPECT_EQ(ParseRemoteInput(std::string(65536, '\0')).kind, Kind::kNone);
}

// ---------------------------------------------------------------------------
// Mapping

TEST(RemoteInputMapTest, ScalesClampsAndOffsetsOntoThePrimaryOutput) {
  const Rect full{0, 0, 1920, 1080};
  const Rect second{1920, 200, 1280, 720};  // a primary output right of another monitor
  const struct {
    int x, y, w, h;
    Rect screen;
    bool mapped;
    int want_x, want_y;
    bool in_place;
  } cases[] = {
      {640, 360, 1280, 720, full, true, 960, 540, false},
      {0, 0, 1280, 720, full, true, 0, 0, true},
      {0, 1, 1280, 720, full, true, 0, 1, false},
      {1, 1, 1280, 720, full, true, 1, 1, false},               // 1.5 truncates to 1
      {1, 0, 1280, 720, {0, 0, 1000, 1000}, true, 0, 0, true},  // 0.78 truncates to 0
      {1279, 719, 1280, 720, full, true, 1918, 1078, false},
      {1280, 720, 1280, 720, full, true, 1919, 1079, false},  // the edge stays on the screen
      {5000, -40, 1280, 720, full, true, 1919, 0, false},
      {-1, -1, 1280, 720, full, true, 0, 0, false},  // -1.5 truncates to -1: not in place
      {INT_MAX, INT_MIN, 1, 1, full, true, 1919, 0, false},
      {640, 360, 1280, 720, second, true, 1920 + 640, 200 + 360, false},
      {0, 0, 1280, 720, second, true, 1920, 200, true},
      {99999, 99999, 1280, 720, second, true, 1920 + 1279, 200 + 719, false},
      {640, 360, 0, 720, full, false, 0, 0, false},
      {640, 360, 1280, 0, full, false, 0, 0, false},
      {640, 360, -1280, 720, full, false, 0, 0, false},
      {640, 360, 1280, 720, Rect{}, false, 0, 0, false},  // no display
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " of " + std::to_string(c.w) +
                 "x" + std::to_string(c.h) + " on " + std::to_string(c.screen.x) + "+" +
                 std::to_string(c.screen.width));
    const auto p = MapReceiverPosition(c.x, c.y, c.w, c.h, c.screen);
    ASSERT_EQ(p.has_value(), c.mapped);
    if (!p) continue;
    EXPECT_EQ(p->x, c.want_x);
    EXPECT_EQ(p->y, c.want_y);
    EXPECT_EQ(p->in_place, c.in_place);
  }
}

// ---------------------------------------------------------------------------
// Handler

class RemoteInputHandlerTest : public ::testing::Test {
 protected:
  RemoteInputHandler::Clock FakeClock() {
    RemoteInputHandler::Clock c;
    c.now_ms = [this] { return now_ms_; };
    c.sleep_ms = [this](int ms) {
      injector_.Add("wait " + std::to_string(ms));
      now_ms_ += ms;
    };
    return c;
  }
  // Runs one datagram text through the parser and the handler.
  Lines Run(const std::string& text, bool* acted = nullptr) {
    const bool a = handler_.Handle(ParseRemoteInput(text));
    if (acted) *acted = a;
    return injector_.Take();
  }
  static std::string Mouse(int type, int x, int y, int w = 1280, int h = 720) {
    return "PUT /miceEvent=" + std::to_string(type) + "," + std::to_string(x) + "," +
           std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h) + "\r\n";
  }
  static std::string Key(int code) { return "PUT /keyEvent=0," + std::to_string(code) + "\r\n"; }

  int64_t now_ms_ = 1000000;
  RecordingInjector injector_;
  testing::FixedScreen screen_{1920, 1080};
  RemoteInputHandler handler_{injector_, screen_, FakeClock()};
};

TEST_F(RemoteInputHandlerTest, EachMouseTypeDoesWhatTheReceiverAsked) {
  const struct {
    std::string text;
    Lines want;
  } cases[] = {
      {Mouse(2, 640, 360), {"move 960,540", "down R", "up R"}},
      {Mouse(2, 0, 0), {"down R", "up R"}},  // clicks where the pointer is
      {Mouse(5, 320, 180), {"move 480,270", "down L", "up L", "wait 50", "down L", "up L"}},
      {Mouse(5, 0, 0), {"down L", "up L", "wait 50", "down L", "up L"}},
      {Mouse(4, 640, 360), {"up L"}},  // where the pointer is, no mapping
      {Mouse(1, 5, -3), {"by -5,3"}},  // a movement by (-x, -y), no mapping
      {Mouse(1, 5, -3, 1, 1), {"by -5,3"}},
      {Mouse(1, INT_MIN, INT_MAX), {"by 2147483647,-2147483647"}},
      {Mouse(2, 99999, -5), {"move 1919,0", "down R", "up R"}},  // kept on the screen
      // Dropped: unknown types and receiver sizes that are not positive.
      {Mouse(0, 640, 360), {}},
      {Mouse(6, 640, 360), {}},
      {Mouse(-1, 640, 360), {}},
      {Mouse(2, 640, 360, 0, 720), {}},
      {Mouse(5, 640, 360, 1280, 0), {}},
      {Mouse(1, 5, 5, 0, 0), {}},
      {Mouse(4, 5, 5, 1280, 0), {}},
      {Mouse(3, 5, 5, -1280, 720), {}},
      {"PUT /miceEvent=2,640,360,1280\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bool acted = false;
    EXPECT_EQ(Run(c.text, &acted), c.want);
    EXPECT_EQ(acted, !c.want.empty());
  }
}

TEST_F(RemoteInputHandlerTest, LeftDownPlacesThePointerOnlyAfterTimeOrDistance) {
  // 10,10 and 20,20 of a 1920x1080 receiver map onto themselves here.
  const struct {
    int64_t advance_ms;
    int x, y;
    Lines want;
  } steps[] = {
      {0, 10, 10, {"move 10,10", "wait 50", "down L"}},
      {100, 20, 20, {"down L"}},  // 10 px away after 150 ms: pressed in place
      {100, 50, 10, {"move 50,10", "wait 50", "down L"}},  // 40 px: moves (placed at 250)
      {200, 80, 40, {"down L"}},  // exactly 30 px each way, 250 ms: in place
      {83, 80, 10, {"down L"}},   // 333 ms since the placement: not more than the window
      {1, 80, 10, {"move 80,10", "wait 50", "down L"}},  // 334 ms
      {0, 80, 41, {"move 80,41", "wait 50", "down L"}},  // 31 px down
      {0, 0, 0, {"down L"}},  // 0,0: pressed where the pointer is, nothing remembered
      {0, 80, 41, {"down L"}},
      {400, 0, 0, {"down L"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y));
    now_ms_ += s.advance_ms;
    EXPECT_EQ(Run(Mouse(3, s.x, s.y, 1920, 1080)), s.want);
  }
}

TEST_F(RemoteInputHandlerTest, KeyEventsTypeCharactersAndPairSurrogates) {
  const struct {
    std::vector<int> codes;
    Lines want;
  } cases[] = {
      {{97}, {"type 97"}},
      {{233, 0x4e2d, 13}, {"type 233", "type 20013", "type 13"}},
      {{0xD83D, 0xDE00}, {"type 128512"}},  // U+1F600 from its two halves
      {{0xDE00}, {}},                       // a lone second half
      {{0xD83D, 65}, {"type 65"}},          // a first half without its second
      {{0xD83D, 0xD83D, 0xDE01}, {"type 128513"}},
      {{0}, {}},
      {{-65}, {}},
      {{65536}, {}},
      {{INT_MAX}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.codes));
    Lines got;
    for (int code : c.codes) {
      for (auto& l : Run(Key(code))) got.push_back(l);
    }
    EXPECT_EQ(got, c.want);
  }
}

// ---------------------------------------------------------------------------
// Channel

// Sends datagrams from a chosen local address.
class UdpSender {
 public:
  explicit UdpSender(const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Send(int port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool WaitUntil(const std::function<bool()>& cond, int timeout_ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

in_addr Addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

class RemoteInputChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.play_state = 1;  // a renderer plays the mirroring stream
    state_.media_push = 0;
  }
  void StartChannel(RemoteInputChannel::PeerQuery peers, RemoteInputChannel::Options o = {}) {
    o.port = 0;
    channel_ = std::make_unique<RemoteInputChannel>(state_, injector_, screen_, std::move(peers),
                                                    std::move(o));
    channel_->Start();
    port_ = channel_->WaitBound(3000);
    ASSERT_GT(port_, 0);
  }
  // Sends and waits until the channel has read the datagram; returns what it
  // did.
  Lines SendFrom(UdpSender& s, const std::string& text) {
    const uint64_t before = channel_->datagrams();
    EXPECT_TRUE(s.Send(port_, text));
    EXPECT_TRUE(WaitUntil([&] { return channel_->datagrams() > before; }));
    // The handler runs right after the count; a marker from the same sender
    // would not help for dropped datagrams, so give it a moment.
    std::this_thread::sleep_for(20ms);
    return injector_.Take();
  }

  ProgramState state_;
  RecordingInjector injector_;
  testing::FixedScreen screen_{1920, 1080};
  std::unique_ptr<RemoteInputChannel> channel_;
  int port_ = 0;
};

TEST_F(RemoteInputChannelTest, ActsOnlyForTheStreamClientWhileTheMirroringStreamPlays) {
  StartChannel([](in_addr a) { return a.s_addr == Addr("127.0.0.1").s_addr; });
  UdpSender receiver("127.0.0.1"), other("127.0.0.2");
  ASSERT_TRUE(receiver.ok());
  ASSERT_TRUE(other.ok());
  const std::string click = "PUT /miceEvent=2,640,360,1280,720\r\n";
  EXPECT_EQ(SendFrom(receiver, click), (Lines{"move 960,540", "down R", "up R"}));
  EXPECT_EQ(SendFrom(receiver, "PUT /keyEvent=0,97\r\n"), Lines{"type 97"});
  EXPECT_EQ(channel_->events(), 2u);

  // Another host: nothing.
  EXPECT_EQ(SendFrom(other, click), Lines{});
  EXPECT_EQ(SendFrom(other, "PUT /keyEvent=0,97\r\n"), Lines{});

  // Nothing while a media file or URL was pushed.
  state_.media_push = 1;
  EXPECT_EQ(SendFrom(receiver, click), Lines{});
  state_.media_push = 0;
  EXPECT_EQ(SendFrom(receiver, "PUT /miceEvent=4,0,0,1,1"), Lines{"up L"});
  EXPECT_EQ(channel_->events(), 3u);
  EXPECT_EQ(channel_->datagrams(), 6u);
}

TEST_F(RemoteInputChannelTest, SurvivesBadDatagramsAndReadsOnly64Bytes) {
  StartChannel([](in_addr) { return true; });
  UdpSender s;
  std::string big = "PUT /miceEvent=2,640,360,1280,720\r\n";
  big.resize(65000, 'A');
  EXPECT_EQ(SendFrom(s, big), (Lines{"move 960,540", "down R", "up R"}));
  // The receiver height is cut at the 64th byte: 72 of "720" is read, and
  // 360 of 72 lies below the screen.
  const std::string cut = "PUT /miceEvent=2," + std::string(32, '0') + "640,360,1280,720";
  ASSERT_EQ(cut.size(), 65u);
  EXPECT_EQ(SendFrom(s, cut), (Lines{"move 960,1079", "down R", "up R"}));
  for (const std::string& bad :
       {std::string(65000, '\0'), std::string("PUT /miceEvent=\0\0\0", 18), std::string(1, 'P'),
        std::string("PUT /miceEvent=2,640,360"), std::string("PUT /keyEvent=,"),
        std::string("PUT /miceEvent=2,640,360,0,0"), std::string("\xff\xfe\x00\x01", 4)}) {
    EXPECT_EQ(SendFrom(s, bad), Lines{});
  }
  // An empty datagram is read as nothing.
  ASSERT_TRUE(s.Send(port_, ""));
  EXPECT_EQ(SendFrom(s, "PUT /keyEvent=0,33"), Lines{"type 33"});
}

TEST_F(RemoteInputChannelTest, WaitsForABusyPortAndEndsOnStopOrExit) {
  // A socket without SO_REUSEADDR holds the port: binds fail until it closes.
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int busy = ntohs(a.sin_port);

  RemoteInputChannel::Options o;
  o.port = busy;
  o.bind_retry_ms = 50;
  RemoteInputChannel c(
      state_, injector_, screen_, [](in_addr) { return true; }, o);
  c.Start();
  EXPECT_EQ(c.WaitBound(300), 0);  // still trying
  ::close(holder);
  EXPECT_EQ(c.WaitBound(3000), busy);
  UdpSender s;
  port_ = busy;
  ASSERT_TRUE(s.Send(busy, "PUT /keyEvent=0,65"));
  EXPECT_TRUE(WaitUntil([&] { return c.events() == 1; }));
  EXPECT_EQ(injector_.Take(), Lines{"type 65"});

  // The play state -1 ends the thread on its own, and Stop() then returns.
  state_.play_state = -1;
  const auto start = std::chrono::steady_clock::now();
  c.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(c.result(), 0);

  // A channel that never binds ends on Stop() too.
  state_.play_state = 1;
  int holder2 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  a.sin_port = htons(static_cast<uint16_t>(busy));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  o.bind_retry_ms = 60000;
  RemoteInputChannel never(
      state_, injector_, screen_, [](in_addr) { return true; }, o);
  never.Start();
  std::this_thread::sleep_for(50ms);
  const auto stop_start = std::chrono::steady_clock::now();
  never.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 1s);
  EXPECT_EQ(never.WaitBound(0), -1);
  ::close(holder2);
}

TEST_F(RemoteInputChannelTest, IdleLetsTheInjectorTidyUpWhileNothingArrives) {
  struct CountingInjector : RecordingInjector {
    void Idle() override { ++idles; }
    std::atomic<int> idles{0};
  } counting;
  RemoteInputChannel::Options o;
  o.port = 0;
  o.receive_timeout_ms = 20;
  RemoteInputChannel c(
      state_, counting, screen_, [](in_addr) { return true; }, o);
  c.Start();
  ASSERT_GT(c.WaitBound(3000), 0);
  EXPECT_TRUE(WaitUntil([&] { return counting.idles.load() >= 3; }));
}

// The peer rule against the real mirror server: only the host of the current
// player session acts; a plain FLV read gives no control, nor does a session
// that has ended. When the stream ends by itself the mirroring no longer
// plays.
TEST_F(RemoteInputChannelTest, OnlyThePlayerSessionsHostActs) {
  const std::string log_dir = std::filesystem::temp_directory_path().string() +
                              "/kv_remote_input_test_" + std::to_string(getpid()) + "/";
  std::filesystem::create_directories(log_dir);
  TheLog().SetDirectory(log_dir);
  testing::RecordingSink sink;
  StringTable strings;
  strings.Build(1033, 65001);
  testing::SyntheticPipeline pipeline;
  testing::FixedScreen mirror_screen(1280, 720);
  MirrorServer::Options so;
  so.port = 0;
  MirrorServer server(state_, sink, strings, mirror_screen, pipeline, nullptr, so);
  server.Start();
  const int mirror_port = server.WaitListening(5000);
  ASSERT_GT(mirror_port, 0);
  StartChannel([&server](in_addr a) { return server.IsRemoteControlPeer(a); });

  UdpSender receiver("127.0.0.1"), other("127.0.0.2");
  const std::string key = "PUT /keyEvent=0,120\r\n";
  EXPECT_EQ(SendFrom(receiver, key), Lines{}) << "no session yet";
  {
    // An FLV client from 127.0.0.1 receives the stream but gets no control.
    testing::Client flv(mirror_port);
    ASSERT_TRUE(flv.ok());
    ASSERT_TRUE(flv.SendText("GET /plimmirror-760ba1810b647cb0.flv HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(flv.Read(200, 5000).empty());
    ASSERT_TRUE(WaitUntil([&] { return server.IsStreamClient(Addr("127.0.0.1")); }));
    EXPECT_EQ(SendFrom(receiver, key), Lines{}) << "a plain FLV read";
    // The player's session from the same host supersedes it: now it acts.
    testing::Client player(mirror_port);
    ASSERT_TRUE(player.ok());
    ASSERT_TRUE(player.SendText(
        testing::PlayerRequest(MakePlayerUserAgent("1.0/TV/640x360/core=1"))));
    ASSERT_FALSE(player.Read(200, 5000).empty());
    ASSERT_TRUE(WaitUntil([&] { return server.IsRemoteControlPeer(Addr("127.0.0.1")); }));
    EXPECT_EQ(SendFrom(receiver, key), Lines{"type 120"});
    EXPECT_EQ(SendFrom(other, key), Lines{}) << "another host";
    EXPECT_EQ(state_.play_state.load(), 1) << "a superseded session leaves the play state";
  }
  ASSERT_TRUE(WaitUntil([&] { return !server.IsStreamClient(Addr("127.0.0.1")); }, 5000));
  EXPECT_EQ(SendFrom(receiver, key), Lines{}) << "the client left";
  EXPECT_TRUE(WaitUntil([&] { return state_.play_state.load() == 0; }, 5000))
      << "the stream ended: the mirroring no longer plays";
  channel_->Stop();
  server.Stop();
  std::filesystem::remove_all(log_dir);
}

}  // namespace
}  // namespace kv
