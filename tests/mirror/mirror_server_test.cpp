// The mirror server over loopback with a synthetic picture pipeline.
#include "mirror/mirror_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirror/local_address.h"
#include "mirror/renderer_name_service.h"
#include "mirror_test_support.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "receiver/h264_decoder.h"
#include "receiver/stream_parser.h"
#include "core/log.h"
#include "synthetic_pipeline.h"

namespace kv {
namespace {

using testing::Client;
using testing::PlayerRequest;
using namespace std::chrono_literals;

// Request line and Host header with no blank line; callers append further headers and a final CRLF
// to end the head.
const std::string kGet = "GET /plimmirror-760ba1810b647cb0.flv HTTP/1.1\r\nHost: x\r\n";

// Open sockets of this process (the log file comes and goes with every line
// and is not counted).
int CountSockets() {
  // Each /proc/self/fd entry is a symlink. Reading it with an error_code skips descriptors that
  // close between listing and reading instead of throwing.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Counts every entry, "." and ".." included, so only differences between two counts mean
// something. It returns 0 when the directory cannot be opened.
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Reads a multipart stream; Next() reads until `parts` more parts are in (or
// the time is up). The parser keeps its place between calls.
struct MultipartRead {
  receiver::ResponseHead head;
  std::vector<receiver::Part> parts;
  bool eof = false;
};
// Keeps the buffer, parser and response head between calls, so a later Next continues the same
// stream where the last one stopped; ReadParts uses a fresh reader for a single read.
class PartReader {
 public:
  explicit PartReader(Client& c) : c_(c) {}
  MultipartRead Next(size_t parts, int timeout_ms) {
    MultipartRead r;
    // Copied up front so a call made after the head was already taken still reports it.
    r.head = head_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Stops at the part count, end of stream or the deadline. One feed can finish several parts,
    // so more parts than asked may come back.
    while (r.parts.size() < parts && !r.eof && std::chrono::steady_clock::now() < end) {
      // Waits up to 200 ms for at least one byte; eof is set when the peer has closed.
      buf_ += c_.Read(1, 200, &r.eof);
      if (!have_head_) {
        // Until the whole HTTP head has arrived nothing reaches the parser; bytes keep piling up
        // in buf_.
        have_head_ = receiver::TakeResponseHead(&buf_, &head_);
        r.head = head_;
        if (!have_head_) continue;
      }
      // The parser holds partial parts itself, which is why buf_ can be emptied after each feed. A
      // parse error is recorded as a failure and what was gathered is returned.
      if (!parser_.Feed(buf_, &r.parts)) {
        ADD_FAILURE() << parser_.error();
        break;
      }
      buf_.clear();
    }
    return r;
  }

 private:
  // A reference: the Client must outlive the reader.
  Client& c_;
  std::string buf_;
  receiver::MultipartParser parser_;
  receiver::ResponseHead head_;
  bool have_head_ = false;
};
MultipartRead ReadParts(Client& c, size_t parts, int timeout_ms) {
  return PartReader(c).Next(parts, timeout_ms);
}

struct FlvRead {
  receiver::ResponseHead head;
  std::string file_header;
  std::vector<receiver::FlvTag> tags;
  bool eof = false;
};
// A loopback connection to `port` with a small receive buffer that the test
// never reads, so the server's sends fill it and block; -1 when it fails.
int ConnectStalled(int port, int receive_buffer) {
  // The receive buffer is set before connect, so the small window is already in force when the
  // connection is set up.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `tags` tags arrived (with `skip_sound`, tags other than the
// sound track's: the silent track's tags come between the pictures at a rate
// of their own).
FlvRead ReadTags(Client& c, size_t tags, int timeout_ms, bool skip_sound = false) {
  FlvRead r;
  std::string buf;
  receiver::FlvParser parser;
  bool have_head = false;
  // FLV tag type 8 is sound; with skip_sound only the other tags count toward the target, while
  // all tags are still kept.
  const auto counted = [&] {
    if (!skip_sound) return r.tags.size();
    return static_cast<size_t>(std::count_if(r.tags.begin(), r.tags.end(),
                                             [](const receiver::FlvTag& t) { return t.type != 8; }));
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (counted() < tags && !r.eof && std::chrono::steady_clock::now() < end) {
    buf += c.Read(1, 200, &r.eof);
    if (!have_head) {
      have_head = receiver::TakeResponseHead(&buf, &r.head);
      if (!have_head) continue;
    }
    if (!parser.Feed(buf, &r.tags)) {
      ADD_FAILURE() << parser.error();
      break;
    }
    // Updated after each feed, so the file header is there even when the loop ends early.
    r.file_header = parser.header();
    buf.clear();
  }
  return r;
}

// A sound source whose capture delivers a tenth of a second every 20 ms.
class FakeAudioSource : public AudioSource {
 public:
  class Capture : public AudioCapture {
   public:
    Capture(int rate, MirrorAudioOutlet& outlet, std::chrono::milliseconds close_delay)
        : close_delay_(close_delay) {
      // The outlet is captured by reference and must outlive the capture.
      thread_ = std::thread([this, rate, &outlet] {
        // A tenth of a second at 4 bytes per frame, rounded down to whole frames: at 22050 that is
        // 22050 * 4 / 10 = 8820 bytes, the part size the sound test expects.
        std::vector<uint8_t> pcm(static_cast<size_t>(rate) * 4 / 10 / 4 * 4, 0x11);
        while (!stop_) {
          outlet.SendAudioPart(pcm.data(), pcm.size());
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    // Stops and joins the sender first, then waits close_delay to imitate a sound server that is
    // slow to close.
    ~Capture() override {
      stop_ = true;
      thread_.join();
      std::this_thread::sleep_for(close_delay_);
    }

   private:
    std::chrono::milliseconds close_delay_;
    // Atomic because the sender thread reads it while the destructor sets it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
  // Counts opens and records the rate the server asked for, so tests can check both.
  std::unique_ptr<AudioCapture> Open(int rate, MirrorAudioOutlet& outlet) override {
    ++opened;
    last_rate = rate;
    return std::make_unique<Capture>(rate, outlet, close_delay);
  }
  std::atomic<int> opened{0};
  std::atomic<int> last_rate{0};
  // How long closing a capture takes (a sound server that hangs).
  std::chrono::milliseconds close_delay{0};
};

class MirrorServerTest : public ::testing::Test {
 protected:
  // Holds the process id so concurrent runs do not share a log directory.
  static std::string LogDir() {
    return std::filesystem::temp_directory_path().string() + "/kv_mirror_test_" +
           std::to_string(getpid()) + "/";
  }
  static void SetUpTestSuite() {
    std::filesystem::create_directories(LogDir());
    TheLog().SetDirectory(LogDir());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(LogDir()); }
  void SetUp() override { strings_.Build(1033, 65001); }
  // After Stop no session thread may remain; the server is then destroyed before the members it
  // refers to.
  void TearDown() override {
    if (server_) {
      server_->Stop();
      EXPECT_EQ(server_->SessionThreadCount(), 0);
    }
    server_.reset();
  }
  // Starts a server on a free port with a synthetic pipeline.
  void StartServer(testing::SyntheticPipelineOptions po = {}, MirrorServer::Options so = {},
                   int screen_w = 1280, int screen_h = 720) {
    state_.settings.encode_setting = po.encode_setting;
    pipeline_ = std::make_unique<testing::SyntheticPipeline>(po);
    screen_ = std::make_unique<testing::FixedScreen>(screen_w, screen_h);
    // A port of 55550 becomes 0 so the system picks a free port; the tests then use the port
    // WaitListening reports.
    if (so.port == 55550) so.port = 0;
    server_ = std::make_unique<MirrorServer>(state_, sink_, strings_, *screen_, *pipeline_,
                                             audio_source_, so);
    server_->Start();
    // WaitListening gives the bound port, or -1 if the server never listened.
    port_ = server_->WaitListening(5000);
    ASSERT_GT(port_, 0);
  }
  // Polls every 10 ms and checks once more after the deadline, so a condition that turns true at
  // the edge still counts.
  bool WaitUntil(const std::function<bool()>& cond, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  ProgramState state_;
  testing::RecordingSink sink_;
  StringTable strings_;
  std::unique_ptr<testing::FixedScreen> screen_;
  std::unique_ptr<testing::SyntheticPipeline> pipeline_;
  // Null means no sound source; tests that need one set it before StartServer.
  AudioSource* audio_source_ = nullptr;
  std::unique_ptr<MirrorServer> server_;
  int port_ = 0;
};

TEST_F(MirrorServerTest, PlayerGetsSequenceHeaderThenFramesThatDecode) {
  state_.settings.audio_enabled = 1;  // no sound source: message 1038, no audio descriptor
  StartServer();
  Client c(port_);
  ASSERT_TRUE(c.SendText(PlayerRequest(MakePlayerUserAgent("1.0/TV/640x360/core=1"))));
  // Twelve parts: the sequence header plus at least eleven frames.
  MultipartRead r = ReadParts(c, 12, 10000);
  EXPECT_EQ(r.head.raw, MirrorResponseHeaderText(MirrorResponse::kMultipart));
  ASSERT_GE(r.parts.size(), 12u);

  const auto& header = r.parts[0];
  EXPECT_EQ(header.type, "video/h264hdr|hostname/" + ComputerName(256));
  EXPECT_EQ(header.timestamp, 0);
  ASSERT_GE(header.body.size(), 5u);
  // The header body starts with a four-byte start code and a type-7 unit, and holds no SEI, as the
  // SEI search cuts it there.
  EXPECT_EQ(header.body.substr(0, 4), std::string("\0\0\0\1", 4));
  EXPECT_EQ(header.body[4] & 0x1F, 7);
  EXPECT_EQ(header.body.find(std::string("\0\0\1\6", 4)), std::string::npos);
  EXPECT_EQ(r.parts[1].timestamp, 0);
  // The first frame part starts with the same bytes as the header, so a decoder can start from it
  // alone.
  EXPECT_EQ(r.parts[1].body.compare(0, header.body.size(), header.body), 0)
      << "the first frame repeats the parameter sets";

  receiver::H264Decoder decoder;
  int frames = 0, width = 0, height = 0;
  long last_ts = 0;
  // Index 0 is the sequence header; every later part is a frame with a timestamp that never goes
  // back.
  for (size_t i = 1; i < r.parts.size(); ++i) {
    EXPECT_EQ(r.parts[i].type, "video/h264frm/tid=1");
    EXPECT_GE(r.parts[i].timestamp, last_ts);
    last_ts = r.parts[i].timestamp;
    const auto& b = r.parts[i].body;
    frames +=
        decoder.Decode(reinterpret_cast<const uint8_t*>(b.data()), b.size(), [&](const AVFrame& f) {
          width = f.width;
          height = f.height;
        });
  }
  EXPECT_GE(frames, 10);
  EXPECT_EQ(width, 640);
  // A 640x360 view gives 352 lines, the nearest multiple of 32 below.
  EXPECT_EQ(height, 352);
  EXPECT_EQ(decoder.errors(), 0);
  // Paced at High Speed (30 per second): 11 frames take about a third of a second.
  EXPECT_GE(last_ts, 250);
  // Audio is enabled but there is no source, so exactly one wave-in failure message is posted.
  EXPECT_EQ(sink_.Count(static_cast<int>(WindowMessage::kWaveInFailed)), 1);
  EXPECT_EQ(server_->view_width(), 640);
  EXPECT_EQ(server_->view_height(), 352);
  EXPECT_EQ(state_.mirror_client.load(), 1);
  EXPECT_EQ(state_.audio_sample_rate.load(), 11025);

  // The client is on loopback, so its address is what the server lists as a stream client until it
  // closes.
  in_addr lo{htonl(INADDR_LOOPBACK)};
  EXPECT_TRUE(server_->IsStreamClient(lo));
  c.Close();
  EXPECT_TRUE(WaitUntil([&] { return !server_->IsStreamClient(lo); }, 3000));
}

TEST_F(MirrorServerTest, AudioConnectionAttachesBySid) {
  FakeAudioSource audio;
  audio_source_ = &audio;
  state_.settings.audio_enabled = 1;
  testing::SyntheticPipelineOptions po;
  // Setting 1 gives a rate of 22050, which shows both in the sequence header and in the rate the
  // source was opened with.
  po.encode_setting = 1;
  StartServer(po);
  const std::string agent = MakePlayerUserAgent("1.0/TV/1280x720/core=1");

  Client video(port_);
  ASSERT_TRUE(video.SendText(PlayerRequest(agent, "SID: session-7\r\n")));
  // Kept so the video can be read again later from where it stopped.
  PartReader video_reader(video);
  MultipartRead v = video_reader.Next(2, 10000);
  ASSERT_GE(v.parts.size(), 2u);
  EXPECT_EQ(v.parts[0].type,
            "video/h264hdr|hostname/" + ComputerName(256) + "|audio/wav:c=2,r=22050,b=16,fps=10");
  EXPECT_EQ(audio.last_rate.load(), 22050);

  // Unknown SID: the multipart header, then the connection is closed.
  Client stranger(port_);
  ASSERT_TRUE(stranger.SendText(PlayerRequest(agent, "SID: nobody\r\nAccept: audio/*\r\n")));
  EXPECT_TRUE(stranger.WaitClosed(3000));

  Client sound(port_);
  ASSERT_TRUE(sound.SendText(PlayerRequest(agent, "SID: session-7\r\nAccept: audio/*\r\n")));
  // Each part is one 8820-byte tenth of a second from the fake capture, stamped after the
  // session's start.
  MultipartRead a = ReadParts(sound, 3, 5000);
  EXPECT_EQ(a.head.raw, MirrorResponseHeaderText(MirrorResponse::kMultipart));
  ASSERT_GE(a.parts.size(), 3u);
  for (const auto& p : a.parts) {
    EXPECT_EQ(p.type, "audio/wav");
    EXPECT_EQ(p.body.size(), 8820u);
    EXPECT_GT(p.timestamp, 0);
  }
  // The video keeps streaming; the session still counts one video session.
  EXPECT_GE(video_reader.Next(3, 5000).parts.size(), 3u);
  // The sound connection joins the existing session and does not start a new stream generation.
  EXPECT_EQ(state_.stream_generation.load(), 1);

  // A receiver that stops reading its sound connection ends the whole session.
  video.Close();
  // Closing the video connection also closes the sound connection that shares its SID.
  EXPECT_TRUE(sound.WaitClosed(5000));
}

// Ending a session's sound gives the user's devices back, which waits for
// the sound server; a hung one must not hold up the next session.
TEST_F(MirrorServerTest, SlowSoundCloseDoesNotHoldUpTheNextSession) {
  FakeAudioSource audio;
  // Closing takes longer than the 4 s bound checked below.
  audio.close_delay = 6000ms;
  audio_source_ = &audio;
  state_.settings.audio_enabled = 1;
  StartServer();
  const std::string agent = MakePlayerUserAgent("1.0/TV/1280x720/core=1");
  Client first(port_);
  ASSERT_TRUE(first.SendText(PlayerRequest(agent, "SID: one\r\n")));
  ASSERT_GE(ReadParts(first, 2, 10000).parts.size(), 2u);

  // The second session supersedes the first, whose sound takes 6 s to close.
  const auto start = std::chrono::steady_clock::now();
  Client second(port_);
  ASSERT_TRUE(second.SendText(PlayerRequest(agent, "SID: two\r\n")));
  EXPECT_GE(ReadParts(second, 3, 10000).parts.size(), 3u);
  // The second session must be streaming well within the 6 s the first one's sound takes to close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
}

TEST_F(MirrorServerTest, FlvClientGetsHeaderMetadataSequenceHeaderAndTags) {
  StartServer({}, {}, 1920, 1080);
  Client c(port_);
  ASSERT_TRUE(c.SendText(kGet + "User-Agent: Lavf/59\r\n\r\n"));
  FlvRead r = ReadTags(c, 16, 10000, /*skip_sound=*/true);
  EXPECT_EQ(r.head.raw, MirrorResponseHeaderText(MirrorResponse::kFlv200));
  // Thirteen bytes: the 9-byte FLV file header followed by the 4-byte zero size of the nonexistent
  // previous tag.
  EXPECT_EQ(r.file_header, std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13));
  // The silent sound track's tags go aside; the video tags stay in order.
  const auto sound = std::stable_partition(r.tags.begin(), r.tags.end(),
                                           [](const receiver::FlvTag& t) { return t.type != 8; });
  EXPECT_GE(r.tags.end() - sound, 2);
  r.tags.erase(sound, r.tags.end());
  ASSERT_GE(r.tags.size(), 8u);
  // The first tag is script data (0x12), the metadata of fixed size; then comes the video sequence
  // header with timestamp 0.
  EXPECT_EQ(r.tags[0].type, 0x12);
  EXPECT_EQ(r.tags[0].data.size(), 225u);
  ASSERT_EQ(r.tags[1].type, 0x09);
  EXPECT_EQ(r.tags[1].data.substr(0, 5), std::string("\x17\x00\x00\x00\x00", 5));
  EXPECT_EQ(r.tags[1].timestamp, 0u);
  EXPECT_EQ(r.tags[1].data[5], 1);  // configuration version
  EXPECT_EQ(r.tags[2].data.substr(0, 2), "\x17\x01");
  EXPECT_EQ(r.tags[2].timestamp, 0u);

  receiver::H264Decoder decoder;
  // Five bytes of FLV video tag prefix come before the configuration record; its parameter sets go
  // to the decoder first so the frames after it can decode.
  auto ps = receiver::AvcRecordToAnnexB(reinterpret_cast<const uint8_t*>(r.tags[1].data.data()) + 5,
                                        r.tags[1].data.size() - 5);
  decoder.Decode(ps.data(), ps.size(), [](const AVFrame&) {});
  int frames = 0, width = 0, height = 0;
  for (size_t i = 2; i < r.tags.size(); ++i) {
    // AVC packet type 1 marks coded frames; the length-prefixed units are turned into start-code
    // form for the decoder.
    EXPECT_EQ(r.tags[i].data[1], 1);
    auto nal = receiver::LengthPrefixedToAnnexB(
        reinterpret_cast<const uint8_t*>(r.tags[i].data.data()) + 5, r.tags[i].data.size() - 5);
    ASSERT_FALSE(nal.empty());
    frames += decoder.Decode(nal.data(), nal.size(), [&](const AVFrame& f) {
      width = f.width;
      height = f.height;
    });
  }
  EXPECT_GE(frames, 5);
  // 1920x1080 screen, 1280x720 view, High Speed.
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 448);
  EXPECT_TRUE(sink_.WaitFor(static_cast<int>(WindowMessage::kTip), 1000));
  EXPECT_EQ(sink_.messages()[0].text, "Try Korvel(PRO) as the receiver to get best experience");
  // A plain FLV client does not get the multipart form.
  EXPECT_EQ(server_->multipart(), 0);
}

// Each case sends one request on its own connection. HEAD answers with a head only and closes. A
// range from 0 streams as 206. A nonzero range start, a query, garbage or an overlong line gets
// 404 and a close.
TEST_F(MirrorServerTest, HeadRangeAndNotFound) {
  StartServer();
  struct Case {
    std::string request;
    std::string head;
    bool streams;
  } cases[] = {
      {"HEAD /plimmirror-760ba1810b647cb0.flv HTTP/1.1\r\n\r\n",
       MirrorResponseHeaderText(MirrorResponse::kFlv200), false},
      {PlayerRequest(MakePlayerUserAgent("1.0/TV/1280x720/core=1"), "", "HEAD"),
       MirrorResponseHeaderText(MirrorResponse::kMultipart), false},
      {kGet + "Range: bytes=0-\r\n\r\n", MirrorResponseHeaderText(MirrorResponse::kFlv206), true},
      {kGet + "Range: bytes=100-\r\n\r\n", MirrorResponseHeaderText(MirrorResponse::kNotFound),
       false},
      {"GET /plimmirror-760ba1810b647cb0.flv?x=1 HTTP/1.1\r\n\r\n",
       MirrorResponseHeaderText(MirrorResponse::kNotFound), false},
      {"GET //plimmirror-760ba1810b647cb0.flv HTTP/1.1\r\n\r\n",
       MirrorResponseHeaderText(MirrorResponse::kFlv200), true},
      {"\x16\x03\x01 garbage\r\n\r\n", MirrorResponseHeaderText(MirrorResponse::kNotFound),
       false},
      {"GET /" + std::string(506, 'a'), MirrorResponseHeaderText(MirrorResponse::kNotFound), false},
  };
  for (const auto& k : cases) {
    Client c(port_);
    ASSERT_TRUE(c.SendText(k.request));
    std::string got = c.Read(k.head.size(), 5000);
    EXPECT_EQ(got.substr(0, k.head.size()), k.head) << k.request;
    if (!k.streams) {
      // For answers that do not stream, nothing may follow the head.
      EXPECT_EQ(got.size(), k.head.size()) << k.request;
    }
    if (k.streams) {
      // A streaming connection must still be open 300 ms later.
      EXPECT_FALSE(c.WaitClosed(300)) << k.request;
    } else {
      EXPECT_TRUE(c.WaitClosed(3000)) << k.request;
    }
  }
}

// A request head may come in several segments, and silent connections (one
// peer's, up to its bound) delay nobody: the answer comes at once.
TEST_F(MirrorServerTest, RequestInSegmentsBehindSilentConnections) {
  StartServer();
  std::vector<std::unique_ptr<Client>> silent;
  // Fifteen connections that never send a byte, all from the loopback address.
  for (int i = 0; i < 15; ++i) silent.push_back(std::make_unique<Client>(port_));
  const std::string request = PlayerRequest(MakePlayerUserAgent("1.0/TV/1280x720/core=1"), "",
                                            "HEAD");
  Client c(port_);
  const auto start = std::chrono::steady_clock::now();
  // The request arrives as 20 bytes, a 200 ms pause, then the rest; the server must join them into
  // one head.
  ASSERT_TRUE(c.SendText(request.substr(0, 20)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(c.SendText(request.substr(20)));
  const std::string head = MirrorResponseHeaderText(MirrorResponse::kMultipart);
  EXPECT_EQ(c.Read(head.size(), 5000), head);
  // The whole exchange, pause included, must take less than 1.5 s despite the silent connections.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(c.WaitClosed(3000));
  // A sixteenth silent connection fills this address's bound; the next one
  // is closed at once.
  silent.push_back(std::make_unique<Client>(port_));
  Client over(port_);
  // The connection beyond the bound is closed without an answer.
  EXPECT_TRUE(over.WaitClosed(1000));
}

TEST_F(MirrorServerTest, NewerVideoRequestSupersedesTheOlder) {
  StartServer();
  const std::string agent = MakePlayerUserAgent("1.0/TV/1280x720/core=1");
  Client first(port_);
  ASSERT_TRUE(first.SendText(PlayerRequest(agent)));
  ASSERT_GE(ReadParts(first, 3, 10000).parts.size(), 3u);

  Client second(port_);
  ASSERT_TRUE(second.SendText(kGet + "\r\n"));
  EXPECT_GE(ReadTags(second, 4, 10000).tags.size(), 4u);
  // The newer video request ends the older session; each video session raises stream_generation,
  // so it reaches 2.
  EXPECT_TRUE(first.WaitClosed(3000));
  EXPECT_EQ(state_.stream_generation.load(), 2);
  EXPECT_FALSE(second.WaitClosed(300));
}

TEST_F(MirrorServerTest, SilentClientTimesOutAndTheNextIsServed) {
  MirrorServer::Options so;
  so.io_timeout_ms = 700;
  StartServer({}, so);
  Client silent(port_);
  Client next(port_);
  ASSERT_TRUE(next.SendText(kGet + "\r\n"));
  const auto start = std::chrono::steady_clock::now();
  // With io_timeout_ms at 700, the silent connection gets a 404 once it times out, after at least
  // 500 ms.
  EXPECT_EQ(silent.Read(1 << 20, 5000), MirrorResponseHeaderText(MirrorResponse::kNotFound));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  // The connection opened after the silent one is served anyway.
  EXPECT_GE(ReadTags(next, 3, 10000).tags.size(), 3u);
}

TEST_F(MirrorServerTest, ReceiverThatStopsReadingEndsItsSession) {
  MirrorServer::Options so;
  so.io_timeout_ms = 500;
  StartServer({}, so);
  // A small receive buffer that is never read: the server's sends block and
  // time out.
  int stalled = ConnectStalled(port_, 2048);
  ASSERT_GE(stalled, 0);
  const std::string req = PlayerRequest(MakePlayerUserAgent("1.0/TV/1280x720/core=1"));
  ASSERT_EQ(send(stalled, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The session thread starts, then must end once its blocked sends time out.
  EXPECT_TRUE(WaitUntil([&] { return server_->SessionThreadCount() == 1; }, 3000));
  EXPECT_TRUE(WaitUntil([&] { return server_->SessionThreadCount() == 0; }, 10000))
      << "the stalled session did not end";
  Client next(port_);
  ASSERT_TRUE(next.SendText(kGet + "\r\n"));
  EXPECT_GE(ReadTags(next, 3, 10000).tags.size(), 3u);
  close(stalled);
}

TEST_F(MirrorServerTest, DisplayGoneOrEncoderFailureEndsOnlyTheSession) {
  testing::SyntheticPipelineOptions po;
  // Capture fails after three pictures, so the session ends by itself.
  po.capture_fails_after = 3;
  StartServer(po);
  {
    Client c(port_);
    ASSERT_TRUE(c.SendText(kGet + "\r\n"));
    EXPECT_TRUE(c.WaitClosed(5000));
  }
  {
    // The server still accepts and answers.
    Client c(port_);
    ASSERT_TRUE(c.SendText(kGet + "\r\n"));
    FlvRead r = ReadTags(c, 3, 5000);
    EXPECT_EQ(r.head.raw, MirrorResponseHeaderText(MirrorResponse::kFlv200));
    EXPECT_TRUE(c.WaitClosed(5000));
  }
  // Stopped before StartServer replaces the server and its pipeline.
  server_->Stop();

  testing::SyntheticPipelineOptions fail;
  fail.encoder_fails = true;
  StartServer(fail);
  Client c(port_);
  ASSERT_TRUE(c.SendText(kGet + "\r\n"));
  EXPECT_TRUE(c.WaitClosed(5000));
}

TEST_F(MirrorServerTest, TwoHundredSessionsLeaveNoThreadsOrDescriptors) {
  testing::SyntheticPipelineOptions po;
  // A 128x96 screen keeps each of the 200 sessions cheap.
  StartServer(po, {}, 128, 96);
  const int sockets_before = CountSockets();
  const int threads_before = CountEntries("/proc/self/task");
  for (int i = 0; i < 200; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.SendText(kGet + "\r\n"));
    // Header, metadata, sequence header, first picture.
    ASSERT_GE(ReadTags(c, 3, 10000).tags.size(), 3u) << "session " << i;
  }
  // Afterwards no session thread, pipeline session or socket may be left over.
  EXPECT_TRUE(WaitUntil([&] { return server_->SessionThreadCount() == 0; }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return pipeline_->sessions_open.load() == 0; }, 5000));
  EXPECT_EQ(CountSockets(), sockets_before);
  // Idle workers of the listener end after a short wait.
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") == threads_before; }, 5000));
  // Each of the 200 video sessions raised the generation once.
  EXPECT_EQ(state_.stream_generation.load(), 200);
}

TEST_F(MirrorServerTest, StopAndExitEndStreamingSessions) {
  StartServer();
  Client c(port_);
  ASSERT_TRUE(c.SendText(kGet + "\r\n"));
  ASSERT_GE(ReadTags(c, 3, 10000).tags.size(), 3u);
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // Stop must return within 2 s, even with a session streaming.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(c.WaitClosed(2000));
  EXPECT_EQ(server_->result(), 0);

  // Restart on the same port, then the play state -1 ends everything.
  server_->Start();
  const int port = server_->WaitListening(5000);
  ASSERT_GT(port, 0);
  EXPECT_EQ(state_.mirror_port.load(), port);
  Client d(port);
  ASSERT_TRUE(d.SendText(kGet + "\r\n"));
  ASSERT_GE(ReadTags(d, 3, 10000).tags.size(), 3u);
  // A play state of -1 ends the streaming session and closes the listener.
  state_.play_state = -1;
  EXPECT_TRUE(d.WaitClosed(3000));
  // The listener is gone too.
  EXPECT_TRUE(WaitUntil([&] { return !Client(port).ok(); }, 3000));
}

// Finds n consecutive free ports and holds them bound and listening.
std::vector<int> HoldPorts(int n, int* base) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The base lies in 20000..49999 and depends on the process id, so parallel runs tend to try
    // different ranges.
    int b = 20000 + (getpid() * 7 + attempt * 97) % 30000;
    std::vector<int> fds;
    for (int p = b; p < b + n; ++p) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      // The address is left zero, so each port is bound on all interfaces. The first port that
      // cannot be bound or listened on abandons this base.
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        break;
      }
      fds.push_back(fd);
    }
    if (static_cast<int>(fds.size()) == n) {
      *base = b;
      return fds;
    }
    // A partial run is released before the next attempt; after 50 failed attempts the result is
    // empty.
    for (int fd : fds) close(fd);
  }
  return {};
}

TEST_F(MirrorServerTest, BusyPorts) {
  int base = 0;
  std::vector<int> held = HoldPorts(7, &base);
  ASSERT_EQ(held.size(), 7u);
  close(held[6]);  // base + 6 stays free: the server must not go that far

  MirrorServer::Options so;
  so.port = base;
  // A short retry pause keeps the all-busy case from taking long.
  so.bind_retry_ms = 10;
  pipeline_ = std::make_unique<testing::SyntheticPipeline>();
  screen_ = std::make_unique<testing::FixedScreen>(640, 360);
  MirrorServer all_busy(state_, sink_, strings_, *screen_, *pipeline_, nullptr, so);
  all_busy.Start();
  // With base..base+5 held, the server gives up without reaching the free base+6. It posts exactly
  // one message with id 0 and reports -1.
  EXPECT_EQ(all_busy.WaitListening(5000), -1);
  EXPECT_EQ(all_busy.result(), -1);
  ASSERT_EQ(sink_.Count(0), 1);
  EXPECT_EQ(sink_.messages()[0].text,
            "KorvelPcSender: Server port is occupyed, please try again later...");
  all_busy.Stop();

  // Only the first port busy: the server runs on the next.
  for (size_t i = 1; i < 6; ++i) close(held[i]);
  MirrorServer next(state_, sink_, strings_, *screen_, *pipeline_, nullptr, so);
  next.Start();
  EXPECT_EQ(next.WaitListening(5000), base + 1);
  EXPECT_EQ(state_.mirror_port.load(), base + 1);
  next.Stop();
  close(held[0]);
}

TEST(RendererNameListService, SendsNamesInUtf16) {
  ProgramState state;
  RendererList list;
  RendererNameListService::Options o;
  o.port = 0;
  RendererNameListService service(state, list, o);
  service.Start();
  const int port = service.WaitListening(5000);
  ASSERT_GT(port, 0);
  {
    // No list yet: the connection is closed without a byte.
    testing::Client c(port);
    // The list is still unset, so the connection closes without a single byte.
    bool eof = false;
    EXPECT_EQ(c.Read(1 << 20, 3000, &eof), "");
    EXPECT_TRUE(eof);
  }
  {
    // Filled under the list lock, as the service reads the list under the same lock.
    std::lock_guard<std::mutex> g(state.renderer_list_lock);
    list.renderers.emplace();
    for (const char* name : {"Living Room", "客厅电视", "", "Evil\r\nForged TV"}) {
      DeviceData d;
      d.set_name(name);
      list.renderers->push_back(d);
    }
    DeviceData long_name;
    long_name.set_name(std::string(600, 'n'));
    list.renderers->push_back(long_name);
  }
  testing::Client c(port);
  bool eof = false;
  const std::string got = c.Read(1 << 20, 3000, &eof);
  EXPECT_TRUE(eof);
  // Every name ends in CRLF and an empty name gives just CRLF. Each CR or LF inside a name becomes
  // a space, and the 600-character name is cut to 509 characters.
  const std::string expected =
      Utf16ToLeBytes(u"Living Room\r\n客厅电视\r\n\r\nEvil  Forged TV\r\n" +
                     std::u16string(509, u'n') + u"\r\n");
  EXPECT_EQ(got, expected);
  service.Stop();
  EXPECT_EQ(service.result(), 0);
}

// Readers that never read (zero window) neither hold the renderer-list lock
// nor keep the list from others.
TEST(RendererNameListService, ReadersThatNeverReadHoldNothingUp) {
  ProgramState state;
  RendererList list;
  list.renderers.emplace();
  for (int i = 0; i < 64; ++i) {
    DeviceData d;
    d.set_name(std::to_string(i) + std::string(500, 'x'));
    list.renderers->push_back(d);
  }
  RendererNameListService::Options o;
  o.port = 0;
  RendererNameListService service(state, list, o);
  service.Start();
  const int port = service.WaitListening(5000);
  ASSERT_GT(port, 0);
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) {
    int fd = ConnectStalled(port, 1024);
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
  }
  // Gives the service time to accept the stalled connections and start sending to them.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  { std::lock_guard<std::mutex> g(state.renderer_list_lock); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  testing::Client c(port);
  bool eof = false;
  // Names 0..9 are 501 characters plus CRLF (503 units), names 10..63 are 504 units. The total is
  // 32246 UTF-16 units, two bytes each.
  EXPECT_EQ(c.Read(1 << 20, 3000, &eof).size(), 2u * (10 * 503 + 54 * 504));
  EXPECT_TRUE(eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (int fd : stalled) close(fd);
  service.Stop();
}

TEST(RendererNameListService, GivesUpWhenThePortStaysTaken) {
  int base = 0;
  std::vector<int> held = HoldPorts(1, &base);
  ASSERT_EQ(held.size(), 1u);
  ProgramState state;
  RendererList list;
  RendererNameListService::Options o;
  o.port = base;
  o.bind_retry_ms = 10;
  RendererNameListService service(state, list, o);
  service.Start();
  // With the only port held, the service gives up after its retries and reports -1.
  EXPECT_EQ(service.WaitListening(5000), -1);
  service.Stop();
  EXPECT_EQ(service.result(), -1);
  close(held[0]);
}

TEST(LocalAddress, ChoosesTheAddressOnThePeersNetwork) {
  const std::vector<std::string> two = {"192.168.1.5", "10.77.0.1"};
  struct Case {
    std::vector<std::string> candidates;
    std::optional<std::string_view> peer;
    std::string expected;
  } cases[] = {
      {two, "10.77.0.2", "10.77.0.1"},    {two, "192.168.1.20", "192.168.1.5"},
      {two, "172.16.0.9", "10.77.0.1"},  // none matches: the last one tried
      {two, std::nullopt, "192.168.1.5"}, {{"0.0.0.0", "10.77.0.1"}, "10.77.0.2", "0.0.0.0"},
      {{}, "10.77.0.2", "127.0.0.1"},     {two, "127.0.0.1", "127.0.0.1"},
  };
  // The peer's network picks the candidate. With no peer the first candidate is used, and with no
  // candidates or a loopback peer the result is 127.0.0.1.
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseLocalAddress(c.candidates, c.peer), c.expected);
  }
  // Interface addresses never include loopback ones.
  for (const std::string& a : InterfaceAddresses()) EXPECT_NE(a.substr(0, 4), "127.");
}

}  // namespace
}  // namespace kv
