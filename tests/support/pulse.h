// A private PulseAudio server for tests: its own runtime directory, HOME and
// configuration directory under a temporary directory, reached through
// PULSE_SERVER, so the real user's sound setup is never touched. The script
// loads the native protocol, one ordinary null sink "speakers" (the user's
// speakers), and optionally the cable (a null sink "vac" described as
// "Virtual Audio Cable") and a null source "mic" (a microphone).
// Header-only. Works as root (the daemon then needs --system=false).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace kv::test {

class PrivatePulse {
 public:
  struct Options {
    bool cable = true;
    bool microphone = false;
    // Start without a script of our own: the daemon then reads the user's
    // default.pa under <dir>/config (or the system's).
    bool user_config = false;
  };

  PrivatePulse() : PrivatePulse(Options{}) {}
  explicit PrivatePulse(Options o) : options_(o) {
    char tmpl[] = "/tmp/kv_pulse.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    for (const char* sub : {"/run", "/home", "/config"}) mkdir((dir_ + sub).c_str(), 0700);
    // Every client of this process and its children reaches only this server.
    setenv("PULSE_SERVER", ("unix:" + socket_path()).c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ + "/run/pulse").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    Start();
  }
  ~PrivatePulse() {
    Stop();
    if (!dir_.empty()) {
      const std::string rm = "rm -rf '" + dir_ + "'";
      if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& dir() const { return dir_; }
  std::string home() const { return dir_ + "/home"; }
  std::string config_home() const { return dir_ + "/config"; }  // $XDG_CONFIG_HOME
  // The user script the daemon reads when started with user_config.
  std::string user_script() const { return home() + "/.config/pulse/default.pa"; }
  std::string socket_path() const { return dir_ + "/run/pulse/native"; }

  // Starts the daemon (again); true once it answers.
  bool Start() {
    if (pid_ > 0 || dir_.empty()) return ok();
    std::vector<std::string> args = {"pulseaudio",      "--daemonize=no", "--exit-idle-time=-1",
                                     "--disallow-exit", "--system=false", "--log-target=stderr"};
    if (!options_.user_config) {
      const std::string script = dir_ + "/script.pa";
      std::ofstream f(script);
      f << "load-module module-native-protocol-unix auth-anonymous=1\n"
           "load-module module-null-sink sink_name=speakers "
           "sink_properties=device.description=Speakers\n";
      if (options_.cable) {
        f << "load-module module-null-sink sink_name=vac "
             "sink_properties=device.description=\"Virtual\\ Audio\\ Cable\"\n";
      }
      if (options_.microphone) {
        f << "load-module module-null-source source_name=mic description=Microphone\n";
      }
      f.close();
      args.insert(args.end(), {"-n", "-F", script});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = dir_ + "/pulse.log";
    const pid_t pid = fork();
    if (pid == 0) {
      // The daemon ends with the test even when the test is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, 0);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execvp("pulseaudio", argv.data());
      _exit(127);
    }
    if (pid < 0) return false;
    pid_ = pid;
    for (int i = 0; i < 200; ++i) {
      if (Pactl("info") == 0) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Stop();
    return false;
  }

  // Ends the daemon (SIGTERM, SIGKILL after 3 s) and reaps it.
  void Stop() { EndChild(&pid_); }

  // Runs "pactl <args>" against this server; its exit status. `out` gets
  // its standard output.
  int Pactl(const std::string& args, std::string* out = nullptr) const {
    const std::string cmd = "timeout 10 pactl " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int rc = pclose(p);
    if (out != nullptr) *out = text;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::string DefaultSink() const { return Info("Default Sink: "); }
  std::string DefaultSource() const { return Info("Default Source: "); }

  // Names of the sinks ("sinks") or sources ("sources") in index order.
  std::vector<std::string> Names(const std::string& kind) const {
    std::string text;
    Pactl("list short " + kind, &text);
    std::vector<std::string> names;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string index, name;
      if (fields >> index >> name) names.push_back(name);
    }
    return names;
  }

 private:
  std::string Info(const std::string& key) const {
    std::string text;
    Pactl("info", &text);
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    return text.substr(at + key.size(), end - at - key.size());
  }

  Options options_;
  std::string dir_;
  pid_t pid_ = -1;
};

// Writes `seconds` of a sine tone as raw 16-bit stereo little-endian at
// `rate` into `path`.
inline bool WriteToneFile(const std::string& path, double frequency, int rate, double seconds,
                          double amplitude = 0.5) {
  std::ofstream f(path, std::ios::binary);
  const long frames = static_cast<long>(rate * seconds);
  for (long i = 0; i < frames; ++i) {
    const double v = amplitude * 32767.0 * std::sin(2 * 3.14159265358979 * frequency * i / rate);
    const auto s = static_cast<int16_t>(v);
    const char b[4] = {static_cast<char>(s & 0xff), static_cast<char>((s >> 8) & 0xff),
                       static_cast<char>(s & 0xff), static_cast<char>((s >> 8) & 0xff)};
    f.write(b, 4);
  }
  return static_cast<bool>(f);
}

// The tone's frequency in 16-bit stereo PCM from its rising zero crossings
// (left channel); 0 when the samples are silent.
inline double ToneFrequency(const uint8_t* pcm, size_t len, int rate) {
  const size_t frames = len / 4;
  long crossings = 0;
  size_t first = 0, last = 0;
  int16_t prev = 0;
  int peak = 0;
  for (size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<int16_t>(pcm[i * 4] | (pcm[i * 4 + 1] << 8));
    peak = std::max(peak, std::abs(static_cast<int>(s)));
    if (i > 0 && prev < 0 && s >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
    prev = s;
  }
  if (peak < 1000 || crossings < 3) return 0;
  return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

}  // namespace kv::test
