// mirror_pipeline_bench: runs the picture pipeline (grab with cursor, six-band
// conversion, H.264 encoding) on an X display, or with --portal on the
// Wayland desktop's screen-cast portal, the way a mirroring session does,
// and prints what it did as one line of key=value pairs:
//   mirror_pipeline_bench --display :N --width 1280 --height 704 --setting 1
//                         --frames 300 [--unpaced] [--out file.h264] [--full] [--portal]
// first_ms is the time from the start to the first packet (for the portal,
// its handshake and the stream's first frame included).
// fps is the delivered rate from the first packet on. Paced runs capture at most the setting's
// frame rate (the next capture starts at the next tick, pictures are never queued); --unpaced runs
// as fast as the pipeline allows. --out writes the packets (Annex B). --full treats every grab as
// all changed (every picture converted and encoded, as without change tracking).
#include <sys/resource.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/dbus_screen_cast_portal.h"
#include "mirror/capture_pipeline.h"
#include "mirror/frame_pacer.h"
#include "platform/linux/portal_screen_grabber.h"
#include "platform/linux/x11_screen_grabber.h"
#include "core/main_window_sink.h"
#include "core/program_state.h"
#include "core/string_table.h"

namespace {

class PrintingSink : public kv::MainWindowSink {
 public:
  void Send(kv::WindowMessage msg, long, const std::string& text) override {
    std::fprintf(stderr, "message %d: %s\n", static_cast<int>(msg), text.c_str());
  }
  void Post(kv::WindowMessage msg, long value, const std::string& text) override {
    Send(msg, value, text);
  }
  void ShowMessageBox(const std::string&, const std::string& text) override {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
};

// Hides what changed: every picture counts as new.
class FullGrabber final : public kv::ScreenGrabber {
 public:
  explicit FullGrabber(std::unique_ptr<kv::ScreenGrabber> inner) : inner_(std::move(inner)) {}
  bool Grab(kv::ScreenPicture* out) override {
    const bool ok = inner_->Grab(out);
    out->changed = nullptr;
    out->changed_count = -1;
    return ok;
  }

 private:
  std::unique_ptr<kv::ScreenGrabber> inner_;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display, out_path;
  int width = 1280, height = 704, setting = 1, frames = 300;
  bool unpaced = false, full = false, portal = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--display")
      display = v, ++i;
    else if (a == "--width")
      width = std::atoi(v), ++i;
    else if (a == "--height")
      height = std::atoi(v), ++i;
    else if (a == "--setting")
      setting = std::atoi(v), ++i;
    else if (a == "--frames")
      frames = std::atoi(v), ++i;
    else if (a == "--out")
      out_path = v, ++i;
    else if (a == "--unpaced")
      unpaced = true;
    else if (a == "--full")
      full = true;
    else if (a == "--portal")
      portal = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  kv::ProgramState state;
  state.settings.encode_setting = setting;
  PrintingSink sink;
  kv::StringTable strings;
  strings.Build(1033, 65001);
  int qt_argc = 1;
  QCoreApplication app(qt_argc, argv);  // QtDBus needs one
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  std::unique_ptr<kv::ScreenGrabber> grabber;
  std::unique_ptr<kv::ScreenInfo> portal_info;
  if (portal) {
    kv::PortalCaptureOptions po;
    po.portal = kv::MakeDbusPortal().screen_cast;
    po.log = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
    kv::PortalCapture capture = kv::MakePortalScreenCapture(std::move(po));
    grabber = std::move(capture.grabber);
    portal_info = std::move(capture.info);
  } else {
    grabber = kv::MakeX11ScreenGrabber(display);
  }
  if (full) grabber = std::make_unique<FullGrabber>(std::move(grabber));
  auto pipeline = kv::MakeVideoPipeline(state, sink, strings, std::move(grabber));
  auto session = pipeline->NewSession(width, height);
  FILE* out = out_path.empty() ? nullptr : std::fopen(out_path.c_str(), "wb");

  kv::FramePacer pacer(kv::FrameRateForSetting(setting), start);
  long long bytes = 0;
  int packets = 0;
  bool header_sent = false;
  std::chrono::steady_clock::time_point first_packet{};
  for (int i = 0; i < frames; ++i) {
    if (!unpaced) std::this_thread::sleep_until(pacer.next());
    kv::EncodedPacket p;
    const auto r = session->Step(header_sent, &p);
    if (r != kv::VideoPipelineSession::kOk) {
      std::fprintf(stderr, "step failed: %d\n", static_cast<int>(r));
      return 1;
    }
    if (p.size > 0) {
      if (!header_sent) first_packet = std::chrono::steady_clock::now();
      header_sent = true;
      ++packets;
      bytes += p.size;
      if (out) std::fwrite(p.data, 1, p.size, out);
    }
    if (!unpaced) pacer.StepEnded(std::chrono::steady_clock::now());
  }
  const auto end = std::chrono::steady_clock::now();
  const double wall = std::chrono::duration<double>(end - start).count();
  // The delivered rate counts from the first packet, so the encoder's start
  // does not count against it.
  const double since_first = std::chrono::duration<double>(end - first_packet).count();
  const double cpu = CpuSeconds() - cpu0;
  const double capture_ms = session->TakeCaptureMs(), encode_ms = session->TakeEncodeMs();
  if (out) std::fclose(out);
  const double first_ms = std::chrono::duration<double, std::milli>(first_packet - start).count();
  std::printf(
      "frames=%d packets=%d wall_s=%.3f fps=%.2f cpu_s=%.3f kbps=%.1f capture_ms=%.2f "
      "encode_ms=%.2f first_ms=%.1f\n",
      frames, packets, wall, packets > 1 ? (packets - 1) / since_first : 0.0, cpu,
      bytes * 8 / wall / 1000.0, capture_ms / frames, encode_ms / frames, first_ms);
  session.reset();
  pipeline.reset();
  return 0;
}
