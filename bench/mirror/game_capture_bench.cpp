// game_capture_bench: CPU per frame of the two picture sources of a
// mirroring session on the same display: the screen grab, and Game Mode's
// capture link (KVDX_Helper's publisher reading the target's window through
// XComposite, the sender copying the newest frame out of shared memory).
// Frames are taken at 30 per second for the given time; the CPU counted is
// this process's, the X server's and (Game Mode) the publisher's.
//   game_capture_bench --mode grab|game --seconds 10 --xserver-pid P
//                      [--target PID --window WID --helper PATH]
// Prints one line of key=value pairs.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "mirror/dx_hook_capture.h"
#include "mirror/game_capture.h"
#include "platform/linux/x11_screen_grabber.h"
#include "platform/named_objects.h"

namespace {

double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, in seconds; 0 when it is gone.
double ProcessCpu(int pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The publisher the helper started for `target`, found by its command line.
int FindPublisher(int target) {
  const std::string want = std::string("KVDX_Helper") + '\0' + std::to_string(target) + '\0' + "1";
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc"), closedir);
  while (dirent* e = readdir(d.get())) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd.find(want) != std::string::npos) return pid;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "grab", helper;
  int seconds = 10, xserver = 0, target = 0;
  uint32_t window = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--mode")
      mode = v;
    else if (a == "--seconds")
      seconds = std::atoi(v);
    else if (a == "--xserver-pid")
      xserver = std::atoi(v);
    else if (a == "--target")
      target = std::atoi(v);
    else if (a == "--window")
      window = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    else if (a == "--helper")
      helper = v;
  }
  const kv::capture_link::Names names;
  kv::NamedSemaphore mutexes[2];
  std::unique_ptr<kv::DxHookCapture> dx;
  std::unique_ptr<kv::ScreenGrabber> grabber;
  int publisher = 0;
  if (mode == "game") {
    for (int b = 0; b < 2; ++b)
      mutexes[b] = kv::NamedSemaphore::CreateOwned(names.TextureMutex(b), 1);
    const int code = kv::RunCaptureHelper(helper, target, window, [] { return false; });
    if (code < 0) {
      std::fprintf(stderr, "helper failed: %d\n", code);
      return 1;
    }
    publisher = FindPublisher(target);
    dx = std::make_unique<kv::DxHookCapture>(names);
    dx->Attach(target, "bench");
    for (int i = 0; i < 200 && !dx->GetFrame(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!dx->mapped()) {
      std::fprintf(stderr, "no frame from the publisher\n");
      return 1;
    }
  } else {
    grabber = kv::MakeX11ScreenGrabber();
    kv::ScreenPicture pic;
    if (!grabber->Grab(&pic)) return 1;
  }
  const double self0 = SelfCpu(), x0 = ProcessCpu(xserver), p0 = ProcessCpu(publisher);
  const auto period = std::chrono::microseconds(33333);
  auto next = std::chrono::steady_clock::now();
  const auto end = next + std::chrono::seconds(seconds);
  int frames = 0, width = 0, height = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (dx) {
      if (dx->GetFrame()) {
        ++frames;
        width = dx->frame_width();
        height = dx->frame_height();
      }
    } else {
      kv::ScreenPicture pic;
      if (grabber->Grab(&pic)) {
        ++frames;
        width = pic.width;
        height = pic.height;
      }
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double self = SelfCpu() - self0, xs = ProcessCpu(xserver) - x0,
               pub = ProcessCpu(publisher) - p0;
  const double n = frames > 0 ? frames : 1;
  std::printf(
      "mode=%s size=%dx%d frames=%d sender_ms_per_frame=%.3f xserver_ms_per_frame=%.3f "
      "publisher_ms_per_frame=%.3f total_ms_per_frame=%.3f\n",
      mode.c_str(), width, height, frames, self * 1000 / n, xs * 1000 / n, pub * 1000 / n,
      (self + xs + pub) * 1000 / n);
  dx.reset();
  return 0;
}
