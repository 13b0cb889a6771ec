// kv_dmc: drives the media-controller library from the command line.
//
//   kv_dmc [-i IFNAME] [-a ANSWER_TIMEOUT_MS] COMMAND...
//
// Commands run in order; each action waits (up to 30 s) for its result and
// prints one line "<action> <result> [values]" with the time since start:
//   wait NAME SECONDS   wait until a renderer of that friendly name is listed
//   gone NAME SECONDS   wait until it is no longer listed
//   list                print the renderers "name|udn|ip"
//   select NAME         SetMR on that renderer
//   seturi URI [META]   play pause stop   seek HH:MM:SS
//   getvol   setvol N   pos   state   sleep MS   timeout MS (SetConnectTimeOut)
//   exec SHELLCOMMAND
// Exit status 0 when every command succeeded, 1 otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upnpdmc/upnpdmc.h"

namespace {

using kv::DeviceData;
using Clock = std::chrono::steady_clock;
// Set during static initialisation, so every time printed by Now() counts from about program
// start.
const Clock::time_point g_start = Clock::now();

double Now() {
  return std::chrono::duration<double>(Clock::now() - g_start).count();
}

// Callbacks run on the library's threads; they only record and signal.
class Recorder : public kv::UPNP_MediaControllerDelegate {
 public:
  // A device-list change is not queued; Signal only wakes WaitList so the wait and gone loops
  // re-check the list.
  void OnDeviceListChanged() override { Signal("devices", 0, ""); }
  // With a null info pointer, duration and position are printed as 0.
  void OnPositionInfoResult(int r, DeviceData d, const kv::UPNP_PositionInfo* p, void*) override {
    Signal("pos", r,
           std::string(d.name()) + " duration=" + std::to_string(p ? p->track_duration : 0) +
               " position=" + std::to_string(p ? p->rel_time : 0));
  }
  // A null state string prints as empty.
  void OnTransportInfoResult(int r, DeviceData d, const char* s, void*) override {
    Signal("state", r, std::string(d.name()) + " " + (s ? s : ""));
  }
  void OnStopResult(int r, DeviceData d, void*) override { Signal("stop", r, d.name()); }
  void OnPlayResult(int r, DeviceData d, void*) override { Signal("play", r, d.name()); }
  void OnPauseResult(int r, DeviceData d, void*) override { Signal("pause", r, d.name()); }
  void OnSeekResult(int r, DeviceData d, void*) override { Signal("seek", r, d.name()); }
  void OnSetAVTransportURIResult(int r, DeviceData d, void*) override {
    Signal("seturi", r, d.name());
  }
  void OnSetVolumeResult(int r, DeviceData d, void*) override { Signal("setvol", r, d.name()); }
  void OnVolumeResult(int r, DeviceData d, int, unsigned v, void*) override {
    Signal("getvol", r, std::string(d.name()) + " volume=" + std::to_string(v));
  }

  // Waits for the next result of `what`; false on time-out.
  bool Wait(const std::string& what, int* result, std::string* text, int seconds) {
    // Waits up to the given seconds for a queued event named what, so a result that arrived before
    // the call is found at once. The predicate form also absorbs spurious wakeups and returns
    // false only when the time ran out with no match.
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].what == what) return true;
      }
      return false;
    });
    if (!ok) return false;
    // Removes and returns only the oldest matching event. Others stay queued, so a callback that
    // arrives after its command gave up is taken by the next command of the same name.
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].what == what) {
        *result = events_[i].result;
        *text = events_[i].text;
        events_.erase(events_.begin() + static_cast<long>(i));
        return true;
      }
    }
    return false;
  }
  // Returns after ms or on any signal. It uses no predicate, so callers must check the renderer
  // list again.
  void WaitList(int ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms));
  }

 private:
  struct Event {
    std::string what;
    int result;
    std::string text;
  };
  void Signal(const char* what, int result, std::string text) {
    std::lock_guard lock(mu_);
    // Only action results are queued; device-list events just notify.
    if (std::strcmp(what, "devices") != 0) events_.push_back({what, result, std::move(text)});
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Searches the array returned by GetMR for an exact friendly-name match and copies the first hit
// into out when out is non-null.
bool Find(kv::UPNP_MediaControllerInterface* c, const std::string& name, DeviceData* out) {
  int n = 0;
  DeviceData* all = c->GetMR(&n);
  for (int i = 0; i < n; ++i) {
    if (name == all[i].name()) {
      if (out) *out = all[i];
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* ifname = nullptr;
  kv::UPNP_ControllerOptions options;
  size_t i = 0;
  // Options are read in pairs while at least two arguments remain; the first word that is not an
  // option ends them and leaves i on the first command. For example, "-i eth0 list" sets ifname to
  // "eth0" and starts at "list".
  for (; i + 1 < args.size(); i += 2) {
    if (args[i] == "-i") {
      // argv is offset by one from args, so argv[i + 2] is the same string as args[i + 1].
      ifname = argv[i + 2];
    } else if (args[i] == "-a") {
      options.answer_timeout_ms = std::atoi(args[i + 1].c_str());
    } else {
      break;
    }
  }
  Recorder rec;
  auto* c = kv::UPNP_MediaControllerInterface::UPNP_InitControllerInstance(&rec, ifname, &options,
                                                                           true, nullptr);
  // Exits with 2 when the controller cannot be created, as with usage errors, keeping 1 for failed
  // commands.
  if (!c) return 2;
  bool all_ok = true;
  // The command at i needs n more arguments after it. When they are missing, the process exits
  // with 2 at once, without deinitialising the controller.
  auto need = [&](size_t n) {
    if (i + n >= args.size()) {
      std::fprintf(stderr, "kv_dmc: %s needs %zu argument(s)\n", args[i].c_str(), n);
      std::exit(2);
    }
  };
  for (; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    std::string action = cmd;
    bool queued = true;
    if (cmd == "wait" || cmd == "gone") {
      need(2);
      std::string name = args[i + 1];
      // SECONDS may be fractional.
      double limit = std::atof(args[i + 2].c_str());
      i += 2;
      double t0 = Now();
      bool want = cmd == "wait";
      while (Find(c, name, nullptr) != want && Now() - t0 < limit) rec.WaitList(100);
      // Checked once more after the loop, so a change during the last wait still counts.
      bool ok = Find(c, name, nullptr) == want;
      std::printf("%.3f %s %s %s\n", Now(), cmd.c_str(), name.c_str(), ok ? "ok" : "timeout");
      all_ok &= ok;
      std::fflush(stdout);
      continue;
    } else if (cmd == "list") {
      int n = 0;
      DeviceData* all = c->GetMR(&n);
      std::printf("%.3f list %d\n", Now(), n);
      for (int k = 0; k < n; ++k) {
        std::printf("%s|%s|%s\n", all[k].name(), all[k].udn(), all[k].ip());
      }
      std::fflush(stdout);
      continue;
    } else if (cmd == "select") {
      need(1);
      DeviceData d;
      // SetMR is called only when the name was found.
      bool ok = Find(c, args[++i], &d) && c->SetMR(&d);
      std::printf("%.3f select %s %s\n", Now(), args[i].c_str(), ok ? "ok" : "missing");
      all_ok &= ok;
      continue;
    } else if (cmd == "sleep") {
      need(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[++i].c_str())));
      continue;
    } else if (cmd == "exec") {
      need(1);
      int rc = std::system(args[++i].c_str());
      std::printf("%.3f exec %d\n", Now(), rc);
      continue;
    } else if (cmd == "timeout") {
      need(1);
      c->SetConnectTimeOut(std::atoi(args[++i].c_str()));
      continue;
    } else if (cmd == "seturi") {
      need(1);
      std::string uri = args[++i];
      // META is taken only when the next argument starts with "<"; otherwise that argument is read
      // as the next command and the metadata is empty.
      std::string meta = i + 1 < args.size() && args[i + 1].rfind("<", 0) == 0 ? args[++i] : "";
      queued = c->SetCustomURI(uri.c_str(), meta.c_str(), nullptr);
    } else if (cmd == "play") {
      queued = c->Play(nullptr);
    } else if (cmd == "pause") {
      queued = c->Pause(nullptr);
    } else if (cmd == "stop") {
      queued = c->Stop(nullptr);
    } else if (cmd == "seek") {
      need(1);
      queued = c->Seek(args[++i].c_str(), nullptr);
    } else if (cmd == "getvol") {
      queued = c->GetVolume(nullptr);
    } else if (cmd == "setvol") {
      need(1);
      queued = c->SetVolume(std::atoi(args[++i].c_str()), nullptr);
    } else if (cmd == "pos") {
      queued = c->GetPositionInfo(nullptr);
    } else if (cmd == "state") {
      queued = c->GetTransportInfo(nullptr);
    } else {
      std::fprintf(stderr, "kv_dmc: unknown command %s\n", cmd.c_str());
      return 2;
    }
    int result = 0;
    std::string text;
    double t0 = Now();
    // Action names match the names passed to Signal, so Wait picks the callback of this command. A
    // refused call is not waited for.
    bool answered = queued && rec.Wait(action, &result, &text, 30);
    // Prints "refused" when the library would not queue the call, "no-callback" after 30 s with no
    // result, and otherwise the callback's result code and text.
    std::printf("%.3f %s %s %d %s (%.0f ms)\n", Now(), action.c_str(),
                !queued    ? "refused"
                : answered ? "result"
                           : "no-callback",
                result, text.c_str(), (Now() - t0) * 1000);
    std::fflush(stdout);
    // A command succeeds only when it was queued, answered and its result was 0.
    all_ok &= queued && answered && result == 0;
  }
  kv::UPNP_MediaControllerInterface::UPNP_DeinitControllerInstance();
  return all_ok ? 0 : 1;
}
