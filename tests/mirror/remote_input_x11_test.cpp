// The remote input channel with the real XTest injector on a private Xvfb:
// datagrams over loopback move the pointer (read back from the server) and
// click and type into a small X client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mirror/remote_input_channel.h"
#include "platform/linux/x11_input.h"
#include "platform/linux/x11_screen_info.h"
#include "support/x11_event_window.h"
#include "support/xvfb.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Event = test::EventWindow::Event;

class RemoteInputX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb is not available";
    window_ = std::make_unique<test::EventWindow>(xvfb_.display());
    ASSERT_TRUE(window_->ok());
    injector_ = MakeX11InputInjector(xvfb_.display());
    screen_ = MakeX11ScreenInfo(xvfb_.display());
    state_.play_state = 1;
    state_.media_push = 0;
    RemoteInputChannel::Options o;
    o.port = 0;
    // The placement rule's clock is the test's; the 50 ms waits are real.
    o.clock.now_ms = [this] { return now_ms_.load(); };
    channel_ = std::make_unique<RemoteInputChannel>(
        state_, *injector_, *screen_, [](in_addr a) { return a.s_addr == htonl(INADDR_LOOPBACK); },
        o);
    channel_->Start();
    port_ = channel_->WaitBound(3000);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (channel_) channel_->Stop();
  }

  // Sends from `from` and waits until the channel has handled the datagram.
  void Send(const std::string& text, const char* from = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint64_t before = channel_->datagrams();
    ASSERT_EQ(
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(text.size()));
    ::close(fd);
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (channel_->datagrams() == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(channel_->datagrams(), before);
  }
  static std::string Mouse(int type, int x, int y) {
    return "PUT /miceEvent=" + std::to_string(type) + "," + std::to_string(x) + "," +
           std::to_string(y) + ",640,360\r\n";
  }
  // The pointer as the server reports it once the channel is idle again.
  std::pair<int, int> Pointer() {
    std::this_thread::sleep_for(100ms);  // a running event (its 50 ms wait) ends
    int n = 0;
    auto c = x11::Connect(xvfb_.display(), &n);
    if (!c) return {-1, -1};
    auto r = x11::Wait<xcb_query_pointer_reply_t>(
        c.get(), xcb_query_pointer(c.get(), x11::ScreenOf(c.get(), n)->root).sequence);
    if (!r) return {-1, -1};
    return {r->root_x, r->root_y};
  }
  static void ExpectButton(const Event& e, Event::Kind kind, int button, int x, int y) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.button, button);
    EXPECT_EQ(e.x, x);
    EXPECT_EQ(e.y, y);
  }

  test::Xvfb xvfb_{1280, 720};  // the receiver's 640x360 picture is half of it
  std::unique_ptr<test::EventWindow> window_;
  std::unique_ptr<InputInjector> injector_;
  std::unique_ptr<ScreenInfo> screen_;
  ProgramState state_;
  std::atomic<int64_t> now_ms_{1000000};
  std::unique_ptr<RemoteInputChannel> channel_;
  int port_ = 0;
};

TEST_F(RemoteInputX11Test, LeftDownPlacementRuleMovesThePointerOnlyAfterTimeOrDistance) {
  Send(Mouse(3, 100, 50));  // 200,100 on the screen
  Send(Mouse(4, 0, 0));
  EXPECT_EQ(Pointer(), std::make_pair(200, 100));
  now_ms_ += 100;
  Send(Mouse(3, 110, 60));  // 220,120: near and soon, pressed in place
  Send(Mouse(4, 0, 0));
  EXPECT_EQ(Pointer(), std::make_pair(200, 100));
  now_ms_ += 100;
  Send(Mouse(3, 120, 50));  // 240,100: 40 px away
  Send(Mouse(4, 0, 0));
  EXPECT_EQ(Pointer(), std::make_pair(240, 100));
  now_ms_ += 334;
  Send(Mouse(3, 121, 51));  // 242,102: near but late
  Send(Mouse(4, 0, 0));
  EXPECT_EQ(Pointer(), std::make_pair(242, 102));
  // Every press and release reached the client where the pointer was.
  const auto ev = window_->Take(8);
  ASSERT_EQ(ev.size(), 8u);
  const int xs[] = {200, 200, 200, 200, 240, 240, 242, 242};
  const int ys[] = {100, 100, 100, 100, 100, 100, 102, 102};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ExpectButton(ev[i], i % 2 ? Event::kRelease : Event::kPress, 1, xs[i], ys[i]);
  }
}

TEST_F(RemoteInputX11Test, RightClickDoubleClickDragAndRelativeMoveArrive) {
  Send(Mouse(2, 320, 180));  // right click at 640,360
  Send(Mouse(5, 50, 300));   // double click at 100,600
  Send(Mouse(3, 10, 10));    // a drag from 20,20 ...
  now_ms_ += 50;
  Send(Mouse(3, 200, 100));  // ... held down while the receiver moves far ...
  Send(Mouse(4, 200, 100));  // ... to 400,200
  Send(Mouse(1, 5, -3));     // a movement by -5,+3
  EXPECT_EQ(Pointer(), std::make_pair(395, 203));
  const auto ev = window_->Take(8);
  ASSERT_EQ(ev.size(), 8u);
  ExpectButton(ev[0], Event::kPress, 3, 640, 360);
  ExpectButton(ev[1], Event::kRelease, 3, 640, 360);
  for (int i = 2; i < 6; ++i)
    ExpectButton(ev[i], i % 2 ? Event::kRelease : Event::kPress, 1, 100, 600);
  ExpectButton(ev[6], Event::kPress, 1, 20, 20);
  ExpectButton(ev[7], Event::kRelease, 1, 400, 200);
  EXPECT_TRUE(window_->Quiet(100).empty());
}

TEST_F(RemoteInputX11Test, TypedAsciiAndNonAsciiCharactersArrive) {
  for (int code : {104, 73, 0xe9, 0x4e2d, 0xD83D, 0xDE00, 13}) {
    Send("PUT /keyEvent=0," + std::to_string(code) + "\r\n");
  }
  const auto ev = window_->Take(6);
  ASSERT_EQ(ev.size(), 6u);
  const uint32_t want[] = {0x68, 0x49, 0xe9, 0x1004e2d, 0x101f600, 0xff0d};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ev[i].kind, Event::kKey);
    EXPECT_EQ(ev[i].keysym, want[i]) << i;
  }
}

TEST_F(RemoteInputX11Test, AnotherAddressOrAnotherPlayStateDoesNothing) {
  Send(Mouse(2, 320, 180));
  Send("PUT /keyEvent=0,97\r\n");
  ASSERT_EQ(window_->Take(3).size(), 3u);
  const auto before = Pointer();
  Send(Mouse(2, 10, 10), "127.0.0.2");
  Send(Mouse(5, 10, 10), "127.0.0.2");
  Send("PUT /keyEvent=0,98\r\n", "127.0.0.2");
  state_.media_push = 1;  // a media file plays
  Send(Mouse(2, 10, 10));
  Send("PUT /keyEvent=0,99\r\n");
  state_.media_push = 0;
  state_.play_state = -1;  // the program ends
  Send(Mouse(2, 10, 10));
  EXPECT_EQ(Pointer(), before);
  EXPECT_TRUE(window_->Quiet(200).empty());
  EXPECT_EQ(channel_->events(), 2u);
}

}  // namespace
}  // namespace kv
