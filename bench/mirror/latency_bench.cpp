// mirror_latency_bench: capture-to-decoded latency of a live FLV stream.
// A small X client paints the current clock (milliseconds, 32 bits as black
// and white cells along the top of the screen) as fast as it can; the stream
// is read as FLV, decoded, and the painted clock read back from every
// decoded picture: latency = now - painted time.
//   mirror_latency_bench --display :N --seconds 10 --ours
//       starts the mirror server on a loopback port with our pipeline and
//       reads the stream as a plain FLV client (the 1280x720 view);
//   mirror_latency_bench --display :N --seconds 10 --ffmpeg -- <ffmpeg args>
//       runs ffmpeg writing FLV to its standard output and reads that.
// Prints: pictures, fps, p50 and p95 latency in milliseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "mirror/capture_pipeline.h"
#include "mirror/mirror_server.h"
#include "platform/linux/x11_screen_grabber.h"
#include "platform/linux/x11_screen_info.h"

// Passed to posix_spawnp so ffmpeg inherits this process's environment.
extern char** environ;

namespace {

// A single row of cells with no complement row, so a torn picture is not refused outright; only
// the age window in Video filters it.
constexpr int kBits = 32;
constexpr int kCellHeight = 64;

// Painter and reader run in this one process and share this truncated clock; their differences are
// taken modulo 2^32.
uint32_t NowMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Paints the clock into an override-redirect window across the screen's top.
class ClockPainter {
 public:
  // Run starts on its own thread and returns at once if the connection failed; the destructor
  // disconnects in either case.
  ClockPainter(const std::string& display, int screen_width) : width_(screen_width) {
    c_ = xcb_connect(display.c_str(), nullptr);
    thread_ = std::thread([this] { Run(); });
  }
  // stop_ is set before the join, and the connection is closed only after the thread can no longer
  // use it.
  ~ClockPainter() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }

 private:
  void Run() {
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t w = xcb_generate_id(c_);
    // The values follow the mask's bit order: black background, then override-redirect 1, so no
    // window manager places or decorates the window.
    const uint32_t values[] = {s->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, width_, kCellHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, w);
    const xcb_gcontext_t white = xcb_generate_id(c_), black = xcb_generate_id(c_);
    xcb_create_gc(c_, white, w, XCB_GC_FOREGROUND, &s->white_pixel);
    xcb_create_gc(c_, black, w, XCB_GC_FOREGROUND, &s->black_pixel);
    // The cell is the screen width over 32, for example 60 at 1920; Video derives the same cell
    // from the same width.
    const int cell = width_ / kBits;
    while (!stop_) {
      const uint32_t raise = XCB_STACK_MODE_ABOVE;
      // The window is raised on every pass, so windows mapped later stay below it.
      xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &raise);
      const uint32_t t = NowMs();
      std::vector<xcb_rectangle_t> on, off;
      for (int i = 0; i < kBits; ++i) {
        xcb_rectangle_t r{static_cast<int16_t>(i * cell), 0, static_cast<uint16_t>(cell),
                          kCellHeight};
        ((t >> (kBits - 1 - i)) & 1 ? on : off).push_back(r);
      }
      xcb_poly_fill_rectangle(c_, w, white, on.size(), on.data());
      xcb_poly_fill_rectangle(c_, w, black, off.size(), off.data());
      // This round trip waits until the server has handled both fills before the next clock value
      // is taken.
      free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // painted
      // Caps the loop at fewer than 500 paints a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  xcb_connection_t* c_;
  const int width_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads FLV from a descriptor, decodes the H.264, reads the clock back.
class FlvLatencyReader {
 public:
  // The screen size is kept to scale cell positions to each decoded picture's size.
  explicit FlvLatencyReader(int screen_width, int screen_height)
      : screen_width_(screen_width), screen_height_(screen_height) {}
  // The free functions accept null, so this also works when no sequence header ever arrived.
  ~FlvLatencyReader() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  // Feeds bytes; returns false on a malformed stream.
  bool Feed(const uint8_t* data, size_t n) {
    // Bytes are appended and only whole tags are consumed; a partial tag stays in buf_ for the
    // next call.
    buf_.insert(buf_.end(), data, data + n);
    size_t pos = 0;
    if (!header_done_) {
      // The 9-byte FLV header plus the first 4-byte previous-tag size make 13 bytes, skipped once.
      if (buf_.size() < 13) return true;
      if (std::memcmp(buf_.data(), "FLV", 3) != 0) return false;
      pos = 13;
      header_done_ = true;
    }
    while (buf_.size() - pos >= 11) {
      const uint8_t* t = buf_.data() + pos;
      // An 11-byte tag header holds the type and a 24-bit big-endian data size; a 4-byte trailer
      // follows. Size 256 means the tag takes 271 bytes.
      const size_t size = (t[1] << 16) | (t[2] << 8) | t[3];
      if (buf_.size() - pos < 11 + size + 4) break;
      // Type 9 is video; its first 5 payload bytes are the AVC video header, so a size of 5 or
      // less has nothing to decode.
      if (t[0] == 9 && size > 5) Video(t + 11, size);
      pos += 11 + size + 4;
    }
    buf_.erase(buf_.begin(), buf_.begin() + pos);
    return true;
  }
  std::vector<double>& latencies() { return latencies_; }
  int pictures() const { return pictures_; }

 private:
  void Video(const uint8_t* d, size_t n) {
    // Low nibble 7 is AVC. d[1] is the packet type (0 configuration, 1 NAL units), and d[2..4] are
    // skipped.
    if ((d[0] & 0x0f) != 7) return;
    if (d[1] == 0) {  // sequence header: the configuration record
      // Each sequence header rebuilds the decoder from its configuration record.
      avcodec_free_context(&ctx_);
      ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
      ctx_->extradata = static_cast<uint8_t*>(av_mallocz(n - 5 + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(ctx_->extradata, d + 5, n - 5);
      ctx_->extradata_size = static_cast<int>(n - 5);
      // A single thread keeps frame threading from holding pictures back, which would add delay to
      // every measured age.
      ctx_->thread_count = 1;
      avcodec_open2(ctx_, ctx_->codec, nullptr);
      if (!frame_) frame_ = av_frame_alloc();
      if (!packet_) packet_ = av_packet_alloc();
      return;
    }
    if (d[1] != 1 || !ctx_) return;
    // The body is copied with zero padding because libavcodec may read past the end of its input.
    std::vector<uint8_t> body(d + 5, d + n);
    body.resize(n - 5 + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = body.data();
    packet_->size = static_cast<int>(n - 5);
    if (avcodec_send_packet(ctx_, packet_) < 0) return;
    // Each picture is stamped when it leaves the decoder.
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      const uint32_t now = NowMs();
      ++pictures_;
      // Cells scale with the picture.
      const double sx = static_cast<double>(frame_->width) / screen_width_;
      const double sy = static_cast<double>(frame_->height) / screen_height_;
      const int cell = screen_width_ / kBits;
      uint32_t t = 0;
      for (int i = 0; i < kBits; ++i) {
        // Cells are sampled at their centre, scaled. For 1920x1080 shown at 1280x720, the cell is
        // 60 and sx is 2/3, so cell 0 is read at x 20, y 21.
        const int x = static_cast<int>((i * cell + cell / 2) * sx);
        const int y = static_cast<int>(kCellHeight / 2 * sy);
        t = (t << 1) | (frame_->data[0][y * frame_->linesize[0] + x] > 128 ? 1 : 0);
      }
      // Wrap-around keeps the age correct across a clock rollover, while a misread bit gives a
      // huge or negative age.
      const int32_t age = static_cast<int32_t>(now - t);
      if (age >= 0 && age < 5000) latencies_.push_back(age);  // torn reads drop out
    }
  }

  const int screen_width_, screen_height_;
  std::vector<uint8_t> buf_;
  bool header_done_ = false;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int pictures_ = 0;
  std::vector<double> latencies_;
};

// Prints every message to stderr; Post and ShowMessageBox both go through Send.
class NullSink : public kv::MainWindowSink {
 public:
  void Send(kv::WindowMessage, long, const std::string& t) override {
    std::fprintf(stderr, "%s\n", t.c_str());
  }
  void Post(kv::WindowMessage m, long v, const std::string& t) override { Send(m, v, t); }
  void ShowMessageBox(const std::string&, const std::string& t) override { Send({}, 0, t); }
};

// Reads from fd for `seconds` (after the first picture) into the reader.
void Pump(int fd, FlvLatencyReader& reader, double seconds) {
  std::vector<uint8_t> buf(65536);
  std::chrono::steady_clock::time_point end{};
  bool started = false;
  for (;;) {
    // The timed window opens at the first decoded picture, and latencies gathered before it are
    // dropped, so start-up delay stays out of the percentiles.
    if (!started && reader.pictures() > 0) {
      started = true;
      end = std::chrono::steady_clock::now() +
            std::chrono::milliseconds(static_cast<int>(seconds * 1000));
      reader.latencies().clear();
    }
    if (started && std::chrono::steady_clock::now() >= end) return;
    pollfd p{fd, POLLIN, 0};
    // Five seconds with no data, or a poll error, ends the run.
    if (poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = read(fd, buf.data(), buf.size());
    // End of file, a read error, or a stream without the FLV signature ends the run.
    if (n <= 0 || !reader.Feed(buf.data(), n)) return;
  }
}

// Nearest rank, taken on a sorted copy: for 10 values, q 0.95 gives index 9, the largest.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  double seconds = 10;
  bool ours = false;
  int setting = 1;
  std::vector<std::string> ffmpeg_args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--display" && i + 1 < argc)
      display = argv[++i];
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--setting" && i + 1 < argc)
      setting = std::atoi(argv[++i]);
    else if (a == "--ours")
      ours = true;
    else if (a == "--ffmpeg") {
    } else if (a == "--") {
      for (++i; i < argc; ++i) ffmpeg_args.push_back(argv[i]);
    }
  }
  // Writes to a closed peer then return an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  auto info = kv::MakeX11ScreenInfo(display);
  const kv::Rect screen = info->PrimaryRect();
  if (screen.width == 0) {
    std::fprintf(stderr, "no display %s\n", display.c_str());
    return 1;
  }
  ClockPainter painter(display, screen.width);
  // Gives the painter's window time to map and show the clock before capture starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  FlvLatencyReader reader(screen.width, screen.height);
  const auto t0 = std::chrono::steady_clock::now();
  if (ours) {
    kv::ProgramState state;
    state.settings.encode_setting = setting;
    NullSink sink;
    kv::StringTable strings;
    strings.Build(1033, 65001);
    auto pipeline = kv::MakeVideoPipeline(state, sink, strings, kv::MakeX11ScreenGrabber(display));
    kv::MirrorServer::Options options;
    // Port 0 lets the system pick a free port, which WaitListening reports within 5000 ms; a value
    // of 0 or less means it is not listening.
    options.port = 0;
    kv::MirrorServer server(state, sink, strings, *info, *pipeline, nullptr, options);
    server.Start();
    const int port = server.WaitListening(5000);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port <= 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "cannot reach the mirror server\n");
      return 1;
    }
    const char request[] =
        "GET /plimmirror-760ba1810b647cb0.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request, sizeof request - 1) < 0) return 1;
    std::string head;  // the response header, up to the empty line
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && read(fd, &ch, 1) == 1) head += ch;
    Pump(fd, reader, seconds);
    close(fd);
    server.Stop();
  } else {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // ffmpeg's standard output becomes the pipe's write end, and the child drops the read end.
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
    std::vector<char*> args{const_cast<char*>("ffmpeg")};
    for (auto& s : ffmpeg_args) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, args.data(), environ) != 0) return 1;
    // The parent drops its write end, so Pump sees end of file once ffmpeg exits.
    close(pipe_fds[1]);
    Pump(pipe_fds[0], reader, seconds);
    // The read end is closed before waitpid, so a blocked ffmpeg write fails instead of hanging.
    kill(pid, SIGTERM);
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
  }
  // Wall time includes start-up and the wait for the first picture.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto& l = reader.latencies();
  // fps is the counted pictures over the requested seconds, not over wall time.
  std::printf("pictures=%zu wall_s=%.2f fps=%.2f p50_ms=%.1f p95_ms=%.1f\n", l.size(), wall,
              l.size() / seconds, Percentile(l, 0.5), Percentile(l, 0.95));
  // The exit status is 1 when no latency was measured.
  return l.empty() ? 1 : 0;
}
