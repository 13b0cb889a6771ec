// The libupnp-based controller behind UPNP_MediaControllerInterface.
//
// Threads (all owned and joined by the controller):
//   discovery thread  starts libupnp (retrying while the interface is not
//                     ready), registers the control point, sends the SSDP
//                     searches and expires devices;
//   describe threads  fetch and read device descriptions (DiscoveryGuard
//                     bounds what one host may ask of them);
//   notify thread     calls OnDeviceListChanged / OnSearchComplete, so a slow
//                     delegate never stalls discovery;
//   action lanes      one thread per renderer (action_lanes.h) runs that
//                     renderer's SOAP actions one after another and calls
//                     their result callbacks.
//   events            renderer_events.h: the subscriptions' thread and the
//                     NOTIFY listener's threads; transport states from events
//                     reach OnTransportInfoResult on a listener worker.
// libupnp's own threads only run OnUpnpEvent, which never blocks for long.
//
// Locks: delivery_mu_ (transport-state deliveries, held across that callback
// so that an event and a poll answer reach the delegate in the order they
// were merged) before mu_; mu_ is never held across a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "upnpdmc/libupnp/action_lanes.h"
#include "upnpdmc/libupnp/discovery_guard.h"
#include "upnpdmc/libupnp/renderer_events.h"
#include "upnpdmc/upnpdmc.h"
#include "upnpdmc/upnpdmc_text.h"

namespace kv::upnpdmc {

// ---- the SOAP actions --------------------------------------------------------
// Every action the controller sends is one row of a table (media_controller.cpp):
// its SOAP name, its service, its arguments and the delegate callback that gets
// its result.

enum class ActionKind {
  kSetUri,
  kPlay,
  kPause,
  kStop,
  kSeek,
  kGetVolume,
  kSetVolume,
  kPosition,
  kTransport,
  kProtocolInfo,
};
inline constexpr size_t kActionKinds = 10;

// One action waiting on the action thread, with the renderer it was queued for.
struct QueuedAction {
  ActionKind kind = ActionKind::kPlay;
  DeviceData device;
  std::string text1, text2;  // what the kind's arguments take from the caller
  int number = 0;
  void* context = nullptr;
};

// ConnectionManager actions take no InstanceID.
enum class ActionService { kAvTransport, kRenderingControl, kConnectionManager };

// Where an argument's value comes from.
struct ActionArgument {
  enum From { kFixed, kText1, kText2, kNumber } from = kFixed;
  const char* name = nullptr;  // null ends the list
  const char* fixed = nullptr;
};

using SoapValues = std::map<std::string, std::string>;
// Hands the result to the delegate; `values` are the answer's values (empty
// when the result is not 0). Runs on the action thread.
using ActionDelivery = void (*)(UPNP_MediaControllerDelegate& delegate, const QueuedAction& action,
                                int result, const SoapValues& values);

struct ActionSpec {
  ActionKind kind;
  const char* soap_name;
  ActionService service;
  ActionArgument arguments[3];  // after InstanceID 0
  // A query: its answer must carry values, and a query already waiting for
  // the same renderer and context answers a repeated one.
  bool query;
  ActionDelivery deliver;
};

const ActionSpec& SpecOf(ActionKind kind);
// The SOAP arguments of a queued action, InstanceID first (but for the
// ConnectionManager's).
SoapArgs ActionArguments(const QueuedAction& action);

class MediaController final : public UPNP_MediaControllerInterface {
 public:
  MediaController(UPNP_MediaControllerDelegate* delegate, std::string interface_name,
                  const UPNP_ControllerOptions& options, bool discover);
  ~MediaController() override;

  void Start();
  // Stops and joins every thread; no callback runs afterwards.
  void Shutdown();
  // True on one of this controller's own threads.
  bool IsOwnThread() const;

  void SetConnectTimeOut(int milliseconds) override;
  DeviceData* GetMR(int* count) override;
  bool SetMR(const DeviceData* device) override;
  bool SetCustomURI(const char* uri, const char* metadata, void* context) override;
  bool Play(void* context) override;
  bool Pause(void* context) override;
  bool Stop(void* context) override;
  bool Seek(const char* target, void* context) override;
  bool GetVolume(void* context) override;
  bool SetVolume(int volume, void* context) override;
  bool GetPositionInfo(void* context) override;
  bool GetTransportInfo(void* context) override;
  bool GetProtocolInfo(void* context) override;

  // Called by libupnp on its threads.
  void OnSsdp(bool byebye, bool search_timeout, const std::string& device_id,
              const std::string& device_type, const std::string& location, int max_age,
              const std::string& sender_ip);

 private:
  using Clock = std::chrono::steady_clock;

  struct Device {
    DeviceData data;
    std::string udn;      // without "uuid:"
    std::string ssdp_id;  // DeviceID of the announcements, "uuid:..."
    std::string location;
    std::string host;  // the announcing host; every URL must point at it
    std::string avt_type, avt_url, rc_type, rc_url, cm_type, cm_url;
    std::string avt_events;  // eventSubURL on the renderer's host; empty: no events
    Clock::time_point expires;
  };
  struct FetchJob {
    std::string location, host, ssdp_id;
    int max_age = 0;
  };
  bool Queue(ActionKind kind, std::string text1, std::string text2, int number, void* context);
  void DiscoveryLoop();
  void DescribeLoop();
  void NotifyLoop();
  void Describe(const FetchJob& job);
  // Describe thread: true when `location` still answers with a description
  // of `udn` (the device's first host keeps its UDN while it does).
  bool StillAnswers(const std::string& location, const std::string& udn);
  // Describe thread, mu_ not held: a refused description, remembered and
  // logged at most once a minute per host and reason.
  void Refuse(const FetchJob& job, const std::string& reason, const std::string& detail);
  size_t DevicesOf(const std::string& host) const;  // mu_ held
  void RunAction(const QueuedAction& a);
  // One SOAP exchange of `kind` with the action's renderer and arguments:
  // the result code and the answer's values.
  std::pair<int, SoapValues> Exchange(const QueuedAction& a, ActionKind kind);
  // SetAVTransportURI that switches a renderer already playing something:
  // Stop and a wait for STOPPED first, and once more on 701/705.
  std::pair<int, SoapValues> SetUriSwitching(const QueuedAction& a);
  // Polls the transport state until STOPPED (or no media), at most `limit`.
  bool WaitStopped(const QueuedAction& a, std::chrono::milliseconds limit);
  // A transport state told by an event (listener worker thread).
  void OnEventState(const std::string& udn, const DeviceData& device, const std::string& state);
  void MarkListChanged();  // mu_ held
  bool StartNetwork();     // discovery thread
  void StopNetwork();

  UPNP_MediaControllerDelegate* const delegate_;
  const std::string interface_name_;
  const UPNP_ControllerOptions options_;
  const bool discover_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connect_timeout_ms_;

  mutable std::mutex mu_;
  // action_cv_: the waits of the action lanes, woken by Shutdown.
  std::condition_variable discovery_cv_, describe_cv_, notify_cv_, action_cv_;
  std::vector<Device> devices_;
  std::vector<DeviceData> snapshot_;  // what GetMR handed out last
  bool ever_listed_ = false;
  std::deque<FetchJob> fetches_;
  DiscoveryGuard guard_;  // guarded by mu_
  bool list_dirty_ = false;
  int searches_done_ = 0;
  std::optional<DeviceData> current_;
  std::unique_ptr<ActionLanes> lanes_;
  std::unique_ptr<RendererEvents> events_;
  std::mutex delivery_mu_;
  TransportStateMerge merge_;  // guarded by delivery_mu_

  int client_ = -1;          // libupnp control point handle
  bool network_up_ = false;  // UpnpInit2 succeeded (discovery thread only)
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> thread_ids_;
};

}  // namespace kv::upnpdmc
