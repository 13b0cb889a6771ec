// GENA eventing of the renderers' AVTransport: the library subscribes to the
// LastChange events of every renderer it sent actions to, renews before the
// subscription runs out and unsubscribes when the controller ends. A NOTIFY
// listener of its own (the program's TcpServiceThread shape) takes the
// events; the transport state in them reaches the delegate at once, beside
// the program's polling, and TransportStateMerge keeps the two from telling
// one change twice.
//
// Every exchange with a renderer has short deadlines and runs on the events
// thread, never on a renderer's action lane: a renderer that accepts and
// never answers delays neither its own actions nor another renderer's, and
// holds the controller's end for at most the unsubscribe budget.
//
// The listener trusts nobody: a NOTIFY must name a SID this controller got,
// come from that renderer's host, fit in `max_body` and read as a property
// set; anything else is refused with a status and no effect.
//
// Threads: the events thread (subscribe, renew, unsubscribe; `on_result`);
// the listener's threads (`on_state`, on a worker). Want/Start/Shutdown from
// any thread but those. Lock: mu_ is a leaf, never held across a network
// exchange or a hook.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "upnpdmc/device_data.h"

namespace kv {
class TcpServiceThread;
}

namespace kv::upnpdmc {

// Transport states that reach the delegate two ways, by events and by the
// program's polling. An event tells only a change; a poll answer is always
// delivered (it answers a call) but one sent before an event arrived is
// older than that event and gives way to it, so a change never shows, goes
// back and shows again. Not thread-safe: the caller serialises.
class TransportStateMerge {
 public:
  using Ticket = uint64_t;
  // Before a poll is sent.
  Ticket PollSent(const std::string& udn) const;
  // An event's state: what to report, or nullopt when it is no change.
  std::optional<std::string> OnEvent(const std::string& udn, const std::string& state);
  // A poll's answer: what to deliver for it.
  std::string OnPoll(const std::string& udn, Ticket sent, const std::string& polled);
  void Forget(const std::string& udn) { known_.erase(udn); }

 private:
  struct Known {
    std::string state;
    uint64_t events = 0;  // events that changed the state
  };
  std::map<std::string, Known> known_;
};

// One NOTIFY request, as the listener reads it.
struct NotifyRequest {
  std::string sid;
  std::optional<uint32_t> seq;
  std::string body;
};
// True when `data` holds a complete request head and the body its
// Content-Length announces (or announces more than `max_body`: then it is
// complete enough to be refused).
bool NotifyRequestComplete(std::string_view data, size_t max_body);
// The request, or the HTTP status to refuse it with (400 malformed, 405 not
// NOTIFY, 412 not a property-change event or no SID, 413 too large).
std::variant<NotifyRequest, int> ParseNotifyRequest(std::string_view data, size_t max_body);

// "Second-N" of a TIMEOUT header, clamped to [min_s, max_s]; "infinite",
// absent or unreadable give max_s.
int SubscriptionSeconds(const std::optional<std::string>& timeout, int min_s, int max_s);

// What the events thread needs of a renderer.
struct EventTarget {
  DeviceData device;
  std::string host;       // the renderer's address: events must come from it
  std::string event_url;  // AVTransport's eventSubURL, absolute, on `host`
};

class RendererEvents {
 public:
  enum class ResultKind { kSubscribe, kRenew, kUnsubscribe };
  struct Hooks {
    // The renderer `udn` as known now; nullopt when gone or without events.
    std::function<std::optional<EventTarget>(const std::string& udn)> lookup;
    // A NOTIFY told a transport state (listener worker thread).
    std::function<void(const std::string& udn, const DeviceData& device, const std::string& state)>
        on_state;
    // The outcome of a subscription exchange (events thread): 0, an HTTP
    // status or a negative UpnpDmcError.
    std::function<void(ResultKind kind, int result, const DeviceData& device)> on_result;
  };
  struct Options {
    int connect_timeout_ms = 1000;
    int answer_timeout_ms = 2000;  // after connecting
    int requested_s = 300;         // TIMEOUT asked for
    int min_s = 30, max_s = 3600;  // bounds of what a renderer grants
    int retry_s = 30;              // after a failed subscription
    size_t max_subscriptions = 64;
    size_t max_body = 64 * 1024;
    int exit_budget_ms = 1500;  // all unsubscriptions together
  };

  RendererEvents(Hooks hooks, Options options);
  ~RendererEvents();
  RendererEvents(const RendererEvents&) = delete;
  RendererEvents& operator=(const RendererEvents&) = delete;

  // Starts the listener on `local_ip` (a free port) and the events thread;
  // false when the listener cannot start. Nothing after Shutdown.
  bool Start(const std::string& local_ip);
  // Asks for events of renderer `udn` (cheap; repeated calls are no-ops).
  void Want(const std::string& udn);
  // Unsubscribes within the exit budget, stops the listener and joins.
  void Shutdown();

  int port() const { return port_.load(); }
  // NOTIFY requests that told a transport state, and the ones refused.
  uint64_t events_taken() const { return taken_.load(); }
  uint64_t events_refused() const { return refused_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Sub {
    std::string sid;  // empty: not subscribed
    std::string host;
    DeviceData device;
    std::string event_url;
    Clock::time_point due;  // next subscribe or renew
    std::optional<uint32_t> last_seq;
    bool in_flight = false;
    int failures = 0;
  };
  void Loop();
  // Events thread: one subscribe or renew of `udn`.
  void Refresh(const std::string& udn);
  void Unsubscribe(const Sub& s, int budget_ms);
  void Serve(int fd, const std::string& peer, const std::string& request);

  const Hooks hooks_;
  const Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<int> port_{0};
  std::atomic<uint64_t> taken_{0}, refused_{0};
  std::string callback_;  // "<http://ip:port/events>", set before the thread starts

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, ended_ = false;
  std::map<std::string, Sub> subs_;  // by UDN; guarded by mu_
  std::unique_ptr<TcpServiceThread> listener_;
  std::thread thread_;
};

}  // namespace kv::upnpdmc
