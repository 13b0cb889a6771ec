/*
 * Runs a PulseAudio context on a threaded mainloop and lets callers block until a condition holds,
 * a timeout passes or the context fails. Connect builds the loop and context and waits for the
 * ready state; WaitLocked arms a one-shot timer that signals the loop; WaitOperationLocked waits
 * on it for an operation to finish and cancels the operation on timeout. Callbacks on the loop
 * thread only call Signal, which wakes the waiter.
 */
#include "platform/linux/pulse_loop.h"

namespace kv {

namespace {

// Failed and terminated are final states, so waiting longer cannot help.
bool ContextGone(pa_context* c) {
  const pa_context_state_t s = pa_context_get_state(c);
  return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

}  // namespace

PulseLoop::~PulseLoop() {
  Close();
}

void PulseLoop::Close() {
  if (mainloop_ == nullptr) return;
  if (context_ != nullptr) {
    pa_threaded_mainloop_lock(mainloop_);
    // The state callback is cleared before disconnecting so it cannot signal during teardown.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    pa_threaded_mainloop_unlock(mainloop_);
  }
  // Stopping joins the loop's thread; it must not hold the lock.
  if (started_) pa_threaded_mainloop_stop(mainloop_);
  // Freeing after the stop: a started loop has joined its thread by now.
  pa_threaded_mainloop_free(mainloop_);
  mainloop_ = nullptr;
  started_ = false;
}

bool PulseLoop::Connect(const std::string& client_name, int timeout_ms) {
  Close();
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) return false;
  pa_threaded_mainloop_set_name(mainloop_, "kv-pulse");
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    Close();
    return false;
  }
  started_ = true;
  Lock lock(*this);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), client_name.c_str());
  // These failures return false with the loop still running; the next Connect, Close or the
  // destructor frees it.
  if (context_ == nullptr) return false;
  // Runs on the loop's thread: every state change wakes the waiter.
  pa_context_set_state_callback(
      context_, [](pa_context*, void* self) { static_cast<PulseLoop*>(self)->Signal(); }, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  return WaitLocked([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                    timeout_ms);
}

bool PulseLoop::connected() {
  if (mainloop_ == nullptr || context_ == nullptr) return false;
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseLoop::Signal() {
  pa_threaded_mainloop_signal(mainloop_, 0);
}

bool PulseLoop::WaitLocked(const std::function<bool()>& done, int timeout_ms) {
  if (context_ == nullptr) return false;
  struct Timer {
    PulseLoop* loop;
    bool fired = false;
  } timer{this};
  // The time event runs on the loop's thread and only wakes the waiter.
  pa_time_event* event = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout_ms) * PA_USEC_PER_MSEC,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* t) {
        auto* tm = static_cast<Timer*>(t);
        tm->fired = true;
        tm->loop->Signal();
      },
      &timer);
  if (event == nullptr) return false;
  bool ok = done();
  // done is checked again after each wake because the wait returns on any signal, whether a state
  // change, an operation or the timer.
  while (!ok && !timer.fired && !ContextGone(context_)) {
    pa_threaded_mainloop_wait(mainloop_);
    ok = done();
  }
  // The time event is freed before timer leaves scope.
  pa_threaded_mainloop_get_api(mainloop_)->time_free(event);
  return ok;
}

bool PulseLoop::WaitOperationLocked(pa_operation* op, int timeout_ms) {
  if (op == nullptr) return false;
  // Runs on the loop's thread when the operation finishes or is cancelled.
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* self) { static_cast<PulseLoop*>(self)->Signal(); }, this);
  const bool ok =
      WaitLocked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout_ms);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  // A timed-out operation is cancelled before its reference is dropped.
  if (!ok) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

}  // namespace kv
