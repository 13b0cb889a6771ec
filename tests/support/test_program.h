// Small pieces of the test programs that run one server on its own for the
// end-to-end tests (mirror_test_server, audio_mirror_server, ...): a main
// window that prints its messages, the stop signals, and a reader of the
// command line. Header-only.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/main_window_sink.h"

namespace kv::test {

// The main window of a test program: every message and message box is
// printed on stderr ("message <id> <value> <text>", "message box <caption>:
// <text>"). Runs on whichever thread sends or posts.
class StderrSink : public MainWindowSink {
 public:
  void Send(WindowMessage msg, long value, const std::string& text) override {
    std::fprintf(stderr, "message %d %ld %s\n", static_cast<int>(msg), value, text.c_str());
  }
  void Post(WindowMessage msg, long value, const std::string& text) override {
    Send(msg, value, text);
  }
  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    std::fprintf(stderr, "message box %s: %s\n", caption.c_str(), text.c_str());
  }
};

// Blocks SIGINT and SIGTERM in the calling thread, so every thread started
// after it inherits the mask, and returns the set for sigwait or signalfd.
inline sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Walks a test program's arguments:
//   ArgReader args(argc, argv);
//   while (args.Next()) {
//     if (args.Is("--port")) port = args.Int(); else ...
//   }
class ArgReader {
 public:
  ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Moves to the next argument; false past the last one.
  bool Next() { return ++i_ < argc_; }
  // True when the current argument is `name`.
  bool Is(std::string_view name) const { return name == argv_[i_]; }
  // The argument after the current one (consumed), or "" when none is left.
  const char* Value() { return i_ + 1 < argc_ ? argv_[++i_] : ""; }
  // Value() as a number (atoi: 0 when it is not one).
  int Int() { return std::atoi(Value()); }
  // An optional "<w>x<h>" after the current argument: read into w and h and
  // consumed when it is one.
  void OptionalSize(int* w, int* h) {
    if (i_ + 1 < argc_ && std::sscanf(argv_[i_ + 1], "%dx%d", w, h) == 2) ++i_;
  }

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
};

}  // namespace kv::test
