// One connection to the PulseAudio server (or PipeWire's pulse server): a
// threaded main loop and its context, owned together. Every wait is bounded
// by a time-out, so a server that hangs or goes away never blocks a caller
// for longer than asked.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

namespace kv {

class PulseLoop {
 public:
  PulseLoop() = default;
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // Starts the loop's thread and connects to the default server without
  // starting one. True once the context is ready within `timeout_ms`.
  bool Connect(const std::string& client_name, int timeout_ms);
  // True while the context is ready.
  bool connected();

  // Waits on the loop (the caller holds the lock) until `done` returns true,
  // the context fails or `timeout_ms` passes. True when `done` held.
  bool WaitLocked(const std::function<bool()>& done, int timeout_ms);
  // Waits (lock held) for an operation to finish; cancels it on time-out.
  // Takes the operation's reference. False on time-out or a null operation.
  bool WaitOperationLocked(pa_operation* op, int timeout_ms);
  // Wakes WaitLocked; called from callbacks on the loop's thread.
  void Signal();

  pa_threaded_mainloop* mainloop() { return mainloop_; }
  pa_context* context() { return context_; }

  // Holds the loop's lock for a scope (not on the loop's own thread).
  class Lock {
   public:
    explicit Lock(PulseLoop& loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_.mainloop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_.mainloop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseLoop& loop_;
  };

 private:
  void Close();
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

}  // namespace kv
