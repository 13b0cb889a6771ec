/*
 * Tests the shell channel. ParseShellRequest turns a UTF-16LE payload of the form renderer**path
 * into a ShellRequest, and ShellChannel listens on a TCP port, reads each connection's request and
 * hands the renderer and path to a handler. The fixture routes that handler into the push object
 * of PushFixture, so the tests check the calls recorded by the fake library and sink. Requests
 * travel over loopback, and WaitHandled polls the channel's handled count because requests are
 * served asynchronously.
 */
#include "dlna/shell_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "dlna/media_push_test_support.h"
#include "platform/codepage.h"

namespace kv {
namespace {

using testing::PushFixture;

// Shorthand for the little-endian UTF-16 bytes the channel expects on the wire.
std::string Le(const std::u16string& text) {
  return Utf16ToLeBytes(text);
}

TEST(ShellRequestParse, Table) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string name, path;
  } cases[] = {
      {Le(u"TV A**/home/u/a.mp4"), true, "TV A", "/home/u/a.mp4"},
      {Le(u"电视**/视频/电影.mkv"), true, "电视", "/视频/电影.mkv"},
      {Le(u"TV**\\ScreenMirroring$"), true, "TV", "\\ScreenMirroring$"},
      {Le(u"a*b**c**d"), true, "a*b", "c**d"},  // the first "**" splits
      {Le(u"TV A**"), true, "TV A", ""},
      // A control character in the name cannot forge a log line.
      {Le(u"TV\r\n12:00 [0]forged**/a.mp4"), true, "TV  12:00 [0]forged", "/a.mp4"},
      {Le(u"TV A/home/u/a.mp4"), false, "", ""},  // no "**"
      {Le(u"**/home/u/a.mp4"), false, "", ""},    // empty name
      {"", false, "", ""},
      {Le(u"TV A**/a.mp4") + "x", false, "", ""},  // odd byte count
      {Le(std::u16string(u"TV**/a.mp4") + u'\0' + u"junk"), true, "TV", "/a.mp4"},
      {Le(std::u16string(u"T") + u'\0' + u"V**/a.mp4"), false, "", ""},
      {Le(std::u16string(u"TV**/a") + char16_t(0xD800) + u".mp4"), false, "",
       ""},  // lone surrogate
  };
  // As the table shows, a NUL ends the request, so text after it is ignored, but a NUL before the
  // "**" leaves no separator and fails. An odd byte count or a lone surrogate rejects the whole
  // request, and each control character in the name becomes one space.
  for (const Case& c : cases) {
    std::optional<ShellRequest> r = ParseShellRequest(c.bytes);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << " " << c.bytes.size();
    if (!r) continue;
    EXPECT_EQ(r->renderer, c.name);
    EXPECT_EQ(r->path, c.path);
  }
}

// Sends `bytes` to the channel on loopback and closes.
void SendRequest(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // send may take only part of the buffer, so it loops on the offset; MSG_NOSIGNAL keeps a closed
  // peer from raising SIGPIPE and ending the test process.
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Polls up to 500 times at 10 ms, about five seconds, and returns true as soon as at least n
// requests are handled; false means the channel stalled.
bool WaitHandled(const ShellChannel& ch, int n) {
  for (int i = 0; i < 500 && ch.handled() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ch.handled() >= n;
}

class ShellChannelTest : public ::testing::Test {
 protected:
  ShellChannel::Handler Handler() {
    // The handler forwards the renderer and path to the fixture's push object, which performs the
    // actual push.
    return [this](std::string_view r, std::string_view p) { return f.push->ShellRequest(r, p); };
  }
  ShellChannelTest() {
    ShellChannel::Options o;
    // Port 0 lets the system pick a free port, which WaitListening reports. The 300 ms receive
    // time-out bounds how long a silent client can hold the channel, and SilentClientAndStop
    // depends on it.
    o.port = 0;
    o.receive_timeout_ms = 300;
    channel = std::make_unique<ShellChannel>(f.state, Handler(), f.conv, o);
    channel->Start();
    port = channel->WaitListening(5000);
  }
  PushFixture f;
  std::unique_ptr<ShellChannel> channel;
  int port = 0;
};

TEST_F(ShellChannelTest, RequestsOverTheWire) {
  ASSERT_GT(port, 0);
  std::string video = f.MakeFile("电影 & co.mp4", 5);
  // Dropping the leading slash gives a relative path, which the channel must refuse.
  std::string rel = std::string(video).substr(1);
  int n = 0;
  // Dropped: malformed, relative path, unknown renderer, unsupported type.
  for (const std::string& bytes :
       {Le(u"TV A") + Le(Utf8ToUtf16(video)), Le(u"TV A**" + Utf8ToUtf16(rel)),
        Le(u"TV Gone**" + Utf8ToUtf16(video)), Le(u"TV A**/etc/hostname.txt"),
        Le(u"TV A**/a.mp4").substr(1)}) {
    // A dropped request must still raise the handled count, or WaitHandled would time out; n keeps
    // the running total across every send in the test.
    SendRequest(port, bytes);
    ASSERT_TRUE(WaitHandled(*channel, ++n));
  }
  EXPECT_TRUE(f.library.calls.empty());

  SendRequest(port, Le(u"电视 B**" + Utf8ToUtf16(video)));
  ASSERT_TRUE(WaitHandled(*channel, ++n));
  // A good push makes exactly two library calls: select the renderer, then set a URI on the
  // fixture's media server.
  ASSERT_EQ(f.library.calls.size(), 2u);
  EXPECT_EQ(f.library.calls[0], "SetMR 电视 B");
  EXPECT_EQ(f.library.calls[1],
            "SetCustomURI http://10.0.0.5:56789/_35_75_71_5F_20_00_26_00_20_00_63_00_6F_00.mp4");
  // The ampersand in the file name is escaped as &amp; in the title metadata.
  EXPECT_NE(f.library.metadata[0].find("<dc:title>电影 &amp; co.mp4</dc:title>"),
            std::string::npos);
  EXPECT_EQ(f.served, std::vector<std::string>{video});
  EXPECT_EQ(f.sink.Calls(), std::vector<std::string>{"post 1037"});

  // The special path in lower case: the mirroring stream (B plays, so
  // the same renderer is not stopped).
  f.state.transport_state = 2;
  SendRequest(port, Le(u"电视 B**\\SCREENmirroring$"));
  ASSERT_TRUE(WaitHandled(*channel, ++n));
  EXPECT_EQ(f.library.calls.back(),
            "SetCustomURI http://10.0.0.5:55551/plimmirror-760ba1810b647cb0.flv");
  EXPECT_EQ(f.state.media_push, 0);
}

TEST_F(ShellChannelTest, LongRequestIsCutAt1998Bytes) {
  ASSERT_GT(port, 0);
  // "TV A**" + path is exactly 1998 bytes; what follows is never read.
  std::string file = "d.avi";
  // On the wire each ASCII character takes two bytes, so the request size is (6 + dir + file) * 2.
  // The loops grow dir by "x/" until that reaches 1998 and then trim it back, leaving 999
  // characters.
  std::string dir = f.dir.string() + "/";
  while ((6 + dir.size() + file.size()) * 2 < 1998) dir += "x/";
  while ((6 + dir.size() + file.size()) * 2 > 1998) dir.pop_back();
  // Trimming may leave an 'x' at the end; turning it back into '/' keeps the length and makes
  // d.avi a file inside the last folder.
  dir.back() = '/';
  ASSERT_EQ((6 + dir.size() + file.size()) * 2, 1998u);
  std::string path = dir + file;
  // The "x.txt" tail would give an unsupported type, so a successful push shows reading stopped at
  // 1998 bytes, right after d.avi.
  SendRequest(port, Le(Utf8ToUtf16("TV A**" + path + "x.txt")));
  ASSERT_TRUE(WaitHandled(*channel, 1));
  ASSERT_FALSE(f.library.calls.empty());
  EXPECT_EQ(f.push->media_path(), path);
}

TEST_F(ShellChannelTest, SilentClientAndStop) {
  ASSERT_GT(port, 0);
  // A client that connects and sends nothing holds the channel only until
  // the receive time-out; then the next request is served.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This connection is accepted first and never sends anything; the request after it is served
  // once the 300 ms time-out ends, and both count, hence 2.
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SendRequest(port, Le(u"TV A**\\ScreenMirroring$"));
  ASSERT_TRUE(WaitHandled(*channel, 2));
  EXPECT_EQ(f.playback.push_counter, 1);
  // Stop with a client still connected returns at once.
  int idle2 = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(idle2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto t0 = std::chrono::steady_clock::now();
  channel->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ::close(idle);
  ::close(idle2);
  // And it can be started again.
  channel->Start();
  // After Stop the same object can start again and reports a positive port.
  EXPECT_GT(channel->WaitListening(5000), 0);
}

TEST(ShellChannelBind, BusyPortGivesUpAfterTheAttempts) {
  PushFixture f;
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Binding to port 0 takes a free port, and listening on it makes it busy for the channel.
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  ShellChannel::Options o;
  o.port = ntohs(a.sin_port);
  // Five waits of 20 ms give the 100 ms lower bound checked below before WaitListening reports -1.
  o.bind_retry_ms = 20;
  // An empty handler is enough, because no request is ever accepted.
  ShellChannel ch(f.state, {}, f.conv, o);
  auto t0 = std::chrono::steady_clock::now();
  ch.Start();
  EXPECT_EQ(ch.WaitListening(5000), -1);
  // Six attempts, five waits between them.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  ::close(busy);
}

}  // namespace
}  // namespace kv
