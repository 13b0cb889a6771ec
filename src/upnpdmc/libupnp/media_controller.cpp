/*
 * Implements the process's one UPnP media controller on libupnp and libcurl. libupnp's SSDP
 * callbacks reach OnSsdp, which filters announcements by host and type and queues description
 * fetches for the DescribeLoop threads. Describe adds or updates Device entries, and NotifyLoop
 * tells the delegate of list changes and finished searches. Public action calls snapshot the
 * current renderer and queue per UDN on ActionLanes, whose threads run SOAP exchanges and deliver
 * through the kActions table. mu_ guards the device list, the fetch queue and the flags,
 * delivery_mu_ orders event and poll reports of the transport state, and Start must precede the
 * other calls.
 */
#include "upnpdmc/libupnp/media_controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <upnp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "core/display_text.h"
#include "core/log.h"
#include "upnpdmc/libupnp/http_client.h"
#include "upnpdmc/libupnp/library_guards.h"
#include "upnpdmc/libupnp/xml_reader.h"
#include "upnpdmc/upnpdmc_text.h"

namespace kv {
namespace upnpdmc {
namespace {

// The search asks for version 1, while the prefix below lets announcements of any version through.
constexpr const char* kRendererTarget = "urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr const char* kRendererTypePrefix = "urn:schemas-upnp-org:device:MediaRenderer:";
// Bound on fetches_ across all hosts; OnSsdp drops announcements beyond it without refusing them,
// so a later announcement can try again.
constexpr size_t kMaxPendingFetches = 32;
constexpr size_t kMaxLocationBytes = 1024;
constexpr size_t kMaxUriBytes = 8 * 1024;
constexpr size_t kMaxMetadataBytes = 16 * 1024;
constexpr size_t kMaxStateText = 63;
// More threads than one host may keep busy (DiscoveryGuard's per-host bound):
// a host with slow descriptions cannot hold up the others.
constexpr int kDescribeThreads = 4;

// Only an IPv4 address yields text; anything else gives an empty string, and OnSsdp then ignores
// the announcement.
std::string SenderAddress(const UpnpDiscovery* d) {
  const sockaddr_storage* ss = UpnpDiscovery_get_DestAddr(d);
  if (!ss || ss->ss_family != AF_INET) return {};
  char buf[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(ss);
  if (!inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) return {};
  return buf;
}

// libupnp's callback; runs on libupnp's threads.
int OnUpnpEvent(Upnp_EventType type, const void* event, void* cookie) {
  auto* self = static_cast<MediaController*>(cookie);
  switch (type) {
    case UPNP_DISCOVERY_ADVERTISEMENT_ALIVE:
    case UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE:
    case UPNP_DISCOVERY_SEARCH_RESULT: {
      const auto* d = static_cast<const UpnpDiscovery*>(event);
      // Discoveries reporting an error are ignored; null strings from libupnp become empty ones.
      if (!d || UpnpDiscovery_get_ErrCode(d) != UPNP_E_SUCCESS) break;
      auto str = [](const char* s) { return std::string(s ? s : ""); };
      self->OnSsdp(
          type == UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, false,
          str(UpnpDiscovery_get_DeviceID_cstr(d)), str(UpnpDiscovery_get_DeviceType_cstr(d)),
          str(UpnpDiscovery_get_Location_cstr(d)), UpnpDiscovery_get_Expires(d), SenderAddress(d));
      break;
    }
    case UPNP_DISCOVERY_SEARCH_TIMEOUT:
      // A search time-out carries no device and only counts as a finished search.
      self->OnSsdp(false, true, {}, {}, {}, 0, {});
      break;
    default:
      break;
  }
  return 0;
}

const std::string* ValueOf(const SoapValues& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// The actions whose callback takes only the result.
template <void (UPNP_MediaControllerDelegate::*Callback)(int, DeviceData, void*)>
void DeliverResult(UPNP_MediaControllerDelegate& d, const QueuedAction& a, int result,
                   const SoapValues& /*values*/) {
  (d.*Callback)(result, a.device, a.context);
}

void DeliverVolume(UPNP_MediaControllerDelegate& d, const QueuedAction& a, int result,
                   const SoapValues& values) {
  unsigned volume = 0;
  if (result == 0) {
    const std::string* v = ValueOf(values, "CurrentVolume");
    char* end = nullptr;
    unsigned long n = v && !v->empty() ? std::strtoul(v->c_str(), &end, 10) : 0;
    // strtoul accepts a sign and stops at the first non-digit, so empty, negative or trailing text
    // is a bad answer: "42" gives 42, "150" gives 100, and "4x" or "-1" give kUpnpDmcBadAnswer.
    if (!v || v->empty() || *end != '\0' || (*v)[0] == '-') {
      result = kUpnpDmcBadAnswer;
    } else {
      volume = static_cast<unsigned>(std::min(n, 100UL));
    }
  }
  d.OnVolumeResult(result, a.device, 0, volume, a.context);
}

void DeliverPosition(UPNP_MediaControllerDelegate& d, const QueuedAction& a, int result,
                     const SoapValues& values) {
  UPNP_PositionInfo info;
  if (result == 0) {
    const std::string* dur = ValueOf(values, "TrackDuration");
    const std::string* rel = ValueOf(values, "RelTime");
    // Either time is enough; a missing or unparsable time reaches the delegate as 0, and AbsTime
    // and Track stay at their defaults when absent.
    if (!dur && !rel) {
      result = kUpnpDmcBadAnswer;
    } else {
      info.track_duration = dur ? ParseUpnpTime(*dur).value_or(0) : 0;
      info.rel_time = rel ? ParseUpnpTime(*rel).value_or(0) : 0;
      if (const std::string* abs = ValueOf(values, "AbsTime")) {
        info.abs_time = ParseUpnpTime(*abs).value_or(0);
      }
      if (const std::string* t = ValueOf(values, "Track")) {
        info.track = static_cast<uint32_t>(std::strtoul(t->c_str(), nullptr, 10));
      }
    }
  }
  d.OnPositionInfoResult(result, a.device, &info, a.context);
}

void DeliverTransport(UPNP_MediaControllerDelegate& d, const QueuedAction& a, int result,
                      const SoapValues& values) {
  std::string state;
  if (result == 0) {
    const std::string* s = ValueOf(values, "CurrentTransportState");
    if (!s) {
      result = kUpnpDmcBadAnswer;
    } else {
      // The state is cut to kMaxStateText bytes before it reaches the delegate.
      state = s->substr(0, kMaxStateText);
    }
  }
  d.OnTransportInfoResult(result, a.device, state.c_str(), a.context);
}

void DeliverProtocolInfo(UPNP_MediaControllerDelegate& d, const QueuedAction& a, int result,
                         const SoapValues& values) {
  const std::string* sink = result == 0 ? ValueOf(values, "Sink") : nullptr;
  // A success without a Sink value becomes a bad answer, and the delegate then gets an empty
  // string.
  if (result == 0 && !sink) result = kUpnpDmcBadAnswer;
  d.OnGetProtocolInfoResult(result, a.device, sink ? sink->c_str() : "", a.context);
}

using A = ActionArgument;
using D = UPNP_MediaControllerDelegate;
constexpr ActionService kAvt = ActionService::kAvTransport;
constexpr ActionService kRc = ActionService::kRenderingControl;
constexpr ActionService kCm = ActionService::kConnectionManager;

// One row per action, in ActionKind order.
constexpr ActionSpec kActions[] = {
    {ActionKind::kSetUri,
     "SetAVTransportURI",
     kAvt,
     {{A::kText1, "CurrentURI"}, {A::kText2, "CurrentURIMetaData"}},
     false,
     &DeliverResult<&D::OnSetAVTransportURIResult>},
    {ActionKind::kPlay,
     "Play",
     kAvt,
     {{A::kFixed, "Speed", "1"}},
     false,
     &DeliverResult<&D::OnPlayResult>},
    {ActionKind::kPause, "Pause", kAvt, {}, false, &DeliverResult<&D::OnPauseResult>},
    {ActionKind::kStop, "Stop", kAvt, {}, false, &DeliverResult<&D::OnStopResult>},
    {ActionKind::kSeek,
     "Seek",
     kAvt,
     {{A::kFixed, "Unit", "REL_TIME"}, {A::kText1, "Target"}},
     false,
     &DeliverResult<&D::OnSeekResult>},
    {ActionKind::kGetVolume,
     "GetVolume",
     kRc,
     {{A::kFixed, "Channel", "Master"}},
     true,
     &DeliverVolume},
    {ActionKind::kSetVolume,
     "SetVolume",
     kRc,
     {{A::kFixed, "Channel", "Master"}, {A::kNumber, "DesiredVolume"}},
     false,
     &DeliverResult<&D::OnSetVolumeResult>},
    {ActionKind::kPosition, "GetPositionInfo", kAvt, {}, true, &DeliverPosition},
    {ActionKind::kTransport, "GetTransportInfo", kAvt, {}, true, &DeliverTransport},
    {ActionKind::kProtocolInfo, "GetProtocolInfo", kCm, {}, true, &DeliverProtocolInfo},
};
// Together with the next check, this lets SpecOf index kActions by the enum value without a
// search.
static_assert(std::size(kActions) == kActionKinds);
static_assert(
    [] {
      for (size_t i = 0; i < std::size(kActions); ++i) {
        if (static_cast<size_t>(kActions[i].kind) != i) return false;
      }
      return true;
    }(),
    "kActions rows follow ActionKind order");

}  // namespace

// No bounds check: the static_asserts above make every ActionKind a valid row index.
const ActionSpec& SpecOf(ActionKind kind) {
  return kActions[static_cast<size_t>(kind)];
}

SoapArgs ActionArguments(const QueuedAction& action) {
  SoapArgs args;
  // AVTransport and RenderingControl actions all start with InstanceID 0; ConnectionManager
  // actions take none.
  if (SpecOf(action.kind).service != ActionService::kConnectionManager) {
    args.emplace_back("InstanceID", "0");
  }
  for (const ActionArgument& arg : SpecOf(action.kind).arguments) {
    // A row's unused argument slots have no name, so the first unnamed one ends the list; for Seek
    // this yields InstanceID=0, Unit=REL_TIME, Target=text1.
    if (!arg.name) break;
    switch (arg.from) {
      case ActionArgument::kFixed:
        args.emplace_back(arg.name, arg.fixed);
        break;
      case ActionArgument::kText1:
        args.emplace_back(arg.name, action.text1);
        break;
      case ActionArgument::kText2:
        args.emplace_back(arg.name, action.text2);
        break;
      case ActionArgument::kNumber:
        // Only SetVolume uses kNumber, with the value already clamped to 0..100.
        args.emplace_back(arg.name, std::to_string(action.number));
        break;
    }
  }
  return args;
}

// The connect time-out starts from the options and can later be changed by SetConnectTimeOut while
// exchanges run.
MediaController::MediaController(UPNP_MediaControllerDelegate* delegate, std::string interface_name,
                                 const UPNP_ControllerOptions& options, bool discover)
    : delegate_(delegate),
      interface_name_(std::move(interface_name)),
      options_(options),
      discover_(discover),
      connect_timeout_ms_(options.default_connect_timeout_ms) {}

MediaController::~MediaController() {
  Shutdown();
}

void MediaController::Start() {
  HttpGlobalInit();
  // Before any thread that uses it starts.
  RendererEvents::Hooks hooks;
  // Runs on RendererEvents' threads and takes mu_; it yields a target only for a listed device
  // with an event URL.
  hooks.lookup = [this](const std::string& udn) -> std::optional<EventTarget> {
    std::lock_guard lock(mu_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const Device& d) { return d.udn == udn; });
    if (it == devices_.end() || it->avt_events.empty()) return std::nullopt;
    return EventTarget{it->data, it->host, it->avt_events};
  };
  hooks.on_state = [this](const std::string& udn, const DeviceData& device,
                          const std::string& state) { OnEventState(udn, device, state); };
  hooks.on_result = [this](RendererEvents::ResultKind kind, int result, const DeviceData& device) {
    switch (kind) {
      case RendererEvents::ResultKind::kSubscribe:
        // Event results carry no caller context, so the delegate gets a null one.
        return delegate_->OnSubscribeResult(result, device, nullptr);
      case RendererEvents::ResultKind::kRenew:
        return delegate_->OnRenewResult(result, device, nullptr);
      case RendererEvents::ResultKind::kUnsubscribe:
        return delegate_->OnUnsubscribeResult(result, device, nullptr);
    }
  };
  RendererEvents::Options events;
  // A max_devices below 1 counts as 1, here and for the lanes below.
  events.max_subscriptions = static_cast<size_t>(std::max(1, options_.max_devices));
  events_ = std::make_unique<RendererEvents>(std::move(hooks), events);
  threads_.emplace_back([this] { DiscoveryLoop(); });
  for (int i = 0; i < kDescribeThreads; ++i) threads_.emplace_back([this] { DescribeLoop(); });
  threads_.emplace_back([this] { NotifyLoop(); });
  // Lanes run actions through RunAction, and actions left at shutdown are answered with
  // kUpnpDmcStopped. A new query merges into a waiting one of the same kind and context, so
  // repeated polls for one renderer cost one exchange.
  lanes_ = std::make_unique<ActionLanes>(
      [this](const QueuedAction& a) { RunAction(a); },
      [this](const QueuedAction& a) { SpecOf(a.kind).deliver(*delegate_, a, kUpnpDmcStopped, {}); },
      [](const QueuedAction& waiting, const QueuedAction& added) {
        // A query already waiting for the same renderer answers this one too.
        return SpecOf(added.kind).query && waiting.kind == added.kind &&
               waiting.context == added.context;
      },
      static_cast<size_t>(std::max(1, options_.max_devices)),
      static_cast<size_t>(std::max(1, options_.max_queued_actions)));
  // IsOwnThread compares with these ids; lane threads come and go, so they are asked of the lanes
  // separately.
  for (const std::thread& t : threads_) thread_ids_.push_back(t.get_id());
}

void MediaController::OnEventState(const std::string& udn, const DeviceData& device,
                                   const std::string& state) {
  // delivery_mu_ keeps this report from interleaving with a polled state in RunAction, so merge_
  // sees both in a fixed order.
  std::lock_guard delivery(delivery_mu_);
  if (stop_) return;
  std::optional<std::string> report = merge_.OnEvent(udn, state);
  // merge_ yields nothing when the event adds nothing to report, and the delegate is then not
  // called.
  if (!report) return;
  KV_LOG(0, "upnpdmc: event from %s: TransportState %s", device.name(), report->c_str());
  delegate_->OnTransportInfoResult(0, device, report->c_str(), nullptr);
}

void MediaController::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // stop_ is set under mu_ so a thread between testing its wait predicate and sleeping cannot
    // miss the notifications below.
    stop_ = true;
  }
  discovery_cv_.notify_all();
  describe_cv_.notify_all();
  notify_cv_.notify_all();
  action_cv_.notify_all();
  // Unsubscribes (bounded) while the lanes may still finish their actions.
  if (events_) events_->Shutdown();
  // The discovery thread runs StopNetwork before it ends, so after this join libupnp calls OnSsdp
  // no more.
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Whatever was still queued is answered before the controller ends.
  if (lanes_) lanes_->Shutdown();
}

// Deinit refuses on these threads, since Shutdown joins them and a thread cannot join itself.
bool MediaController::IsOwnThread() const {
  return std::find(thread_ids_.begin(), thread_ids_.end(), std::this_thread::get_id()) !=
             thread_ids_.end() ||
         (lanes_ && lanes_->IsLaneThread(std::this_thread::get_id()));
}

// ---- discovery ------------------------------------------------------------

bool MediaController::StartNetwork() {
  // An empty interface name lets libupnp choose the interface, and port 0 lets it choose the port.
  int rc = UpnpInit2(interface_name_.empty() ? nullptr : interface_name_.c_str(), 0);
  if (rc != UPNP_E_SUCCESS) return false;
  // Nothing but SSDP reaches the control point's own small web server.
  UpnpSetMaxContentLength(16 * 1024);
  // This control point subscribes to no events: its web server has nothing
  // to serve, and idle connections to it would tie up the library's threads
  // (and with them SSDP). Its listener drops every connection attempt.
  CloseLibraryWebServer(static_cast<int>(UpnpGetServerPort()));
  // BoundLibraryStderr runs once per process, so retries of StartNetwork do not stack filters.
  BoundLibraryStderr();
  UpnpClient_Handle h = -1;
  rc = UpnpRegisterClient(&OnUpnpEvent, this, &h);
  if (rc != UPNP_E_SUCCESS) {
    KV_LOG(0, "upnpdmc: UpnpRegisterClient failed (%d)", rc);
    // A failed registration undoes UpnpInit2 so the next retry starts afresh.
    UpnpFinish();
    return false;
  }
  client_ = h;
  // network_up_ tells StopNetwork whether there is anything to unregister.
  network_up_ = true;
  const char* ip = UpnpGetServerIpAddress();
  KV_LOG(0, "upnpdmc: control point on %s:%u", ip ? ip : "?",
         static_cast<unsigned>(UpnpGetServerPort()));
  return true;
}

void MediaController::StopNetwork() {
  if (!network_up_) return;
  UpnpUnRegisterClient(client_);
  UpnpFinish();  // joins libupnp's threads: no OnSsdp after this
  client_ = -1;
  network_up_ = false;
}

void MediaController::DiscoveryLoop() {
  // Without discovery no network is started and this thread only waits for stop_; events are never
  // started either.
  if (!discover_) {
    std::unique_lock lock(mu_);
    discovery_cv_.wait(lock, [this] { return stop_.load(); });
    return;
  }
  // The interface may still be settling (addresses not yet usable): retry.
  bool reported = false;
  while (!stop_) {
    if (StartNetwork()) break;
    // The failure is reported to the delegate once, not on every 500 ms retry.
    if (!reported) {
      KV_LOG(0, "upnpdmc: the UPnP stack could not start on \"%s\"; retrying",
             interface_name_.c_str());
      delegate_->OnControllerStatus(2, 0);
      reported = true;
    }
    std::unique_lock lock(mu_);
    discovery_cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_.load(); });
  }
  // StopNetwork does nothing here unless the network came up just as stop_ was set.
  if (stop_) {
    StopNetwork();
    return;
  }
  delegate_->OnControllerStatus(1, static_cast<int>(UpnpGetServerPort()));
  // Event subscriptions listen on the address libupnp chose; without the listener, transport state
  // comes only from polls.
  if (const char* ip = UpnpGetServerIpAddress(); ip && !events_->Start(ip)) {
    KV_LOG(0, "upnpdmc: no event listener on %s; renderers are polled only", ip);
  }
  int searches = 0;
  Clock::time_point next_search = Clock::now();
  while (!stop_) {
    Clock::time_point now = Clock::now();
    if (now >= next_search) {
      int rc = UpnpSearchAsync(client_, options_.search_mx, kRendererTarget, this);
      if (rc != UPNP_E_SUCCESS) KV_LOG(0, "upnpdmc: search failed (%d)", rc);
      // Searches go out at 0 s, 1 s and 2 s, then every search_interval_ms.
      ++searches;
      // Three quick searches cover a lost datagram at start, then the period.
      next_search =
          now + std::chrono::milliseconds(searches < 3 ? 1000 : options_.search_interval_ms);
    }
    std::unique_lock lock(mu_);
    size_t before = devices_.size();
    // Devices not renewed by an announcement before expires are removed here, at most about 500 ms
    // late.
    std::erase_if(devices_, [now](const Device& d) { return d.expires <= now; });
    if (devices_.size() != before) MarkListChanged();
    // Wakes for the next search or the next expiry sweep, whichever comes first.
    discovery_cv_.wait_until(lock, std::min(next_search, now + std::chrono::milliseconds(500)),
                             [this] { return stop_.load(); });
  }
  StopNetwork();
  delegate_->OnControllerStatus(3, 0);
}

void MediaController::OnSsdp(bool byebye, bool search_timeout, const std::string& device_id,
                             const std::string& device_type, const std::string& location,
                             int max_age, const std::string& sender_ip) {
  // Runs on libupnp's threads; mu_ guards devices_, fetches_ and guard_.
  std::lock_guard lock(mu_);
  if (stop_) return;
  if (search_timeout) {
    ++searches_done_;
    // The first finished search makes the list exist even when empty, which turns GetMR's count
    // from -1 to 0.
    if (!ever_listed_) MarkListChanged();  // the (maybe empty) list now exists
    notify_cv_.notify_one();
    return;
  }
  if (device_id.empty() || sender_ip.empty()) return;
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.ssdp_id == device_id; });
  if (byebye) {
    // A byebye counts only from the host the device was listed from, so another host cannot remove
    // it.
    if (it != devices_.end() && it->host == sender_ip) {
      devices_.erase(it);
      MarkListChanged();
    }
    return;
  }
  // A repeat from the same host and location only renews the expiry, clamped to the options: with
  // bounds of 60 to 900 s, a max-age of 1800 gives 900 s.
  if (it != devices_.end() && it->location == location && it->host == sender_ip) {
    int age = std::clamp(max_age, options_.min_max_age_s, options_.max_max_age_s);
    it->expires = Clock::now() + std::chrono::seconds(age);
    return;
  }
  // An unknown id must announce a MediaRenderer type; a listed id may be fetched again under any
  // type.
  if (it == devices_.end() && device_type.rfind(kRendererTypePrefix, 0) != 0) return;
  if (location.empty() || location.size() > kMaxLocationBytes) return;
  // The description must come from the host that announced it.
  Clock::time_point now = Clock::now();
  std::optional<std::string> host = HttpUrlHost(location);
  // A location whose host differs from the sender, or that is not http, is refused for
  // failed_hold.
  if (!host || *host != sender_ip) {
    // Testing Refused first means the refusal and its log line happen once per hold period, and
    // the log is further limited per sender and reason.
    if (!guard_.Refused(location, now)) {
      guard_.Refuse(location, now);
      size_t more = 0;
      if (guard_.MayLog(sender_ip, "location elsewhere", &more)) {
        KV_LOG(0, "upnpdmc: ignored %s from %s: location %s is not on the announcing host (%zu more)",
               SanitizeDisplayText(device_id).c_str(), sender_ip.c_str(),
               SanitizeDisplayText(location).c_str(), more);
      }
    }
    return;
  }
  // One pending fetch per location, however often it is announced.
  for (const FetchJob& j : fetches_) {
    if (j.location == location) return;
  }
  if (fetches_.size() >= kMaxPendingFetches) return;
  // known means the same id from the same host; MayFetch then skips the per-host device bound,
  // since the fetch only renews an entry.
  const bool known = it != devices_.end() && it->host == sender_ip;
  // MayFetch counts the fetch against the host; DescribeLoop releases it after Describe.
  if (!guard_.MayFetch(sender_ip, location, DevicesOf(sender_ip), known, now)) return;
  fetches_.push_back({location, sender_ip, device_id, max_age});
  describe_cv_.notify_one();
}

// The caller holds mu_.
size_t MediaController::DevicesOf(const std::string& host) const {
  return static_cast<size_t>(
      std::count_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.host == host; }));
}

void MediaController::DescribeLoop() {
  while (true) {
    FetchJob job;
    {
      std::unique_lock lock(mu_);
      describe_cv_.wait(lock, [this] { return stop_ || !fetches_.empty(); });
      if (stop_) return;
      job = std::move(fetches_.front());
      fetches_.pop_front();
    }
    // Describe runs without mu_ since it blocks on the network; the host's fetch count is released
    // under mu_ whatever the outcome.
    Describe(job);
    std::lock_guard lock(mu_);
    guard_.FetchEnded(job.host);
  }
}

// Takes mu_ itself, so it must be called without mu_ held.
void MediaController::Refuse(const FetchJob& job, const std::string& reason,
                             const std::string& detail) {
  std::lock_guard lock(mu_);
  guard_.Refuse(job.location, Clock::now());
  size_t more = 0;
  if (guard_.MayLog(job.host, reason, &more)) {
    KV_LOG(0, "upnpdmc: description %s refused: %s (%zu more from %s)",
           SanitizeDisplayText(job.location).c_str(), SanitizeDisplayText(reason + detail).c_str(),
           more, job.host.c_str());
  }
}

bool MediaController::StillAnswers(const std::string& location, const std::string& udn) {
  HttpRequest req;
  req.url = location;
  // At most 2 s to connect and 3 s more, so a first host that no longer answers holds a describe
  // thread only briefly.
  req.connect_timeout_ms = std::min(connect_timeout_ms_.load(), 2000);
  req.total_timeout_ms = req.connect_timeout_ms + 3000;
  req.max_bytes = options_.max_description_bytes;
  req.stop = &stop_;
  HttpResponse resp = HttpExchange(req);
  if (resp.error != 0 || resp.status != 200) return false;
  XmlLimits limits;
  limits.max_depth = options_.max_xml_depth;
  std::string error;
  std::optional<RendererDescription> desc = ParseRendererDescription(resp.body, limits, &error);
  // Only the same UDN counts, stripped and cut as in Describe.
  return desc && CutUtf8(StripUuidScheme(desc->udn), DeviceData::kUdnMax) == udn;
}

void MediaController::Describe(const FetchJob& job) {
  auto fail = [&](const std::string& why) { Refuse(job, why, ""); };
  HttpRequest req;
  req.url = job.location;
  req.connect_timeout_ms = std::min(connect_timeout_ms_.load(), 3000);
  // With a 10000 ms connect time-out and a 20000 ms answer time-out this gives 3000 + 5000 = 8000
  // ms in all.
  req.total_timeout_ms = req.connect_timeout_ms + std::min(options_.answer_timeout_ms, 5000);
  req.max_bytes = options_.max_description_bytes;
  req.stop = &stop_;
  HttpResponse resp = HttpExchange(req);
  // An exchange cut short by shutdown neither refuses nor logs the location.
  if (stop_) return;
  // Transport errors carry libcurl's message as detail; the other failures go through fail with a
  // reason only.
  if (resp.error != 0) return Refuse(job, "fetch failed: ", resp.detail);
  if (resp.status != 200) return fail("HTTP status " + std::to_string(resp.status));
  XmlLimits limits;
  limits.max_depth = options_.max_xml_depth;
  std::string error;
  std::optional<RendererDescription> desc = ParseRendererDescription(resp.body, limits, &error);
  if (!desc) return fail(error);
  // A URLBase in the description wins over the location as the base for relative service URLs.
  const std::string& base = desc->url_base.empty() ? job.location : desc->url_base;
  // A service URL must resolve to the announcing host, or it counts as absent.
  auto on_host = [&](const std::string& ref) -> std::optional<std::string> {
    std::optional<std::string> url = ResolveUrl(base, ref);
    if (!url) return std::nullopt;
    std::optional<std::string> host = HttpUrlHost(*url);
    if (!host || *host != job.host) return std::nullopt;
    return url;
  };
  Device dev;
  std::optional<std::string> avt = on_host(desc->avtransport_control);
  // AVTransport is the one required service. The event, RenderingControl and ConnectionManager
  // URLs are dropped quietly when absent or elsewhere, leaving actions on them with
  // kUpnpDmcNoService.
  if (!avt) return fail("AVTransport control URL is not on the announcing host");
  dev.avt_url = *avt;
  dev.avt_type = desc->avtransport_type;
  if (!desc->avtransport_events.empty()) {
    if (std::optional<std::string> ev = on_host(desc->avtransport_events)) dev.avt_events = *ev;
  }
  if (!desc->rendering_control.empty()) {
    if (std::optional<std::string> rc = on_host(desc->rendering_control)) {
      dev.rc_url = *rc;
      dev.rc_type = desc->rendering_type;
    }
  }
  if (!desc->connection_control.empty()) {
    if (std::optional<std::string> cm = on_host(desc->connection_control)) {
      dev.cm_url = *cm;
      dev.cm_type = desc->connection_type;
    }
  }
  dev.udn = CutUtf8(StripUuidScheme(desc->udn), DeviceData::kUdnMax);
  // Shown in menus and lists and logged: no control characters.
  std::string name =
      SanitizeDisplayText(desc->friendly_name.empty() ? dev.udn : desc->friendly_name);
  // The name falls back to the UDN and is cut by CutUtf8 to 511 bytes.
  dev.data.set_name(CutUtf8(name, 511));
  dev.data.set_udn(dev.udn);
  dev.data.set_ip(job.host);
  dev.ssdp_id = job.ssdp_id;
  dev.location = job.location;
  dev.host = job.host;
  int age = std::clamp(job.max_age, options_.min_max_age_s, options_.max_max_age_s);
  dev.expires = Clock::now() + std::chrono::seconds(age);

  // A UDN known from another host stays with that host while its own
  // description URL still answers with it: a stranger cannot take a
  // renderer's place (and its pushes) by reusing its UDN.
  std::string first_location;
  {
    // The lookup holds mu_, but StillAnswers runs after its release since it blocks on HTTP.
    std::lock_guard lock(mu_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const Device& d) { return d.udn == dev.udn; });
    if (it != devices_.end() && it->host != dev.host) first_location = it->location;
  }
  // When the first host no longer answers with this UDN, the new host takes over the entry below.
  if (!first_location.empty() && StillAnswers(first_location, dev.udn)) {
    return Refuse(job, "UDN belongs to another host", "");
  }

  std::unique_lock lock(mu_);
  // The list may have changed while unlocked, so stop_ and the UDN are checked again.
  if (stop_) return;
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.udn == dev.udn; });
  if (it != devices_.end()) {
    // The whole entry, expiry included, is replaced, but the delegate hears of it only when the
    // DeviceData bytes changed.
    bool changed = std::memcmp(it->data.bytes, dev.data.bytes, DeviceData::kSize) != 0;
    *it = std::move(dev);
    if (changed) MarkListChanged();
  } else if (!guard_.MayAddDevice(DevicesOf(dev.host))) {
    // Refuse takes mu_ itself.
    lock.unlock();
    Refuse(job, "too many devices from this host", "");
  } else if (static_cast<int>(devices_.size()) < options_.max_devices) {
    KV_LOG(0, "upnpdmc: renderer \"%s\" (%s) at %s", dev.data.name(),
           SanitizeDisplayText(dev.udn).c_str(), dev.host.c_str());
    devices_.push_back(std::move(dev));
    MarkListChanged();
  }
}

// The caller holds mu_; NotifyLoop picks up the flag and calls the delegate outside the lock.
void MediaController::MarkListChanged() {
  list_dirty_ = true;
  ever_listed_ = true;
  notify_cv_.notify_one();
}

void MediaController::NotifyLoop() {
  int seen_searches = 0;
  while (true) {
    bool dirty = false;
    int searches = 0;
    {
      std::unique_lock lock(mu_);
      notify_cv_.wait(lock,
                      [&] { return stop_ || list_dirty_ || searches_done_ != seen_searches; });
      if (stop_) return;
      // Several changes between wake-ups become one OnDeviceListChanged, and several finished
      // searches one OnSearchComplete.
      dirty = std::exchange(list_dirty_, false);
      searches = searches_done_;
    }
    // The delegate is called without mu_, so it may call GetMR from here.
    if (dirty) delegate_->OnDeviceListChanged();
    if (searches != seen_searches) {
      seen_searches = searches;
      delegate_->OnSearchComplete();
    }
  }
}

DeviceData* MediaController::GetMR(int* count) {
  std::lock_guard lock(mu_);
  // snapshot_ is reused, so the returned pointer stays valid only until the next GetMR call.
  snapshot_.clear();
  for (const Device& d : devices_) snapshot_.push_back(d.data);
  // The count is -1 until the list exists; a null return then means no renderer.
  if (count) *count = ever_listed_ ? static_cast<int>(snapshot_.size()) : -1;
  return snapshot_.empty() ? nullptr : snapshot_.data();
}

// ---- actions ----------------------------------------------------------------

void MediaController::SetConnectTimeOut(int milliseconds) {
  // Read atomically by every later exchange; 50 becomes 100 and 200000 becomes 120000.
  connect_timeout_ms_ = std::clamp(milliseconds, 100, 120000);
}

bool MediaController::SetMR(const DeviceData* device) {
  if (!device) return false;
  std::lock_guard lock(mu_);
  // The copy is not checked against devices_; an action on a renderer no longer listed ends in
  // kUpnpDmcNoDevice in Exchange.
  current_ = *device;
  return true;
}

bool MediaController::Queue(ActionKind kind, std::string text1, std::string text2, int number,
                            void* context) {
  QueuedAction action;
  {
    std::lock_guard lock(mu_);
    // Fails without a current renderer, before Start created the lanes, or after stop.
    if (stop_ || !current_ || !lanes_) return false;
    // The device is copied now, so a later SetMR does not redirect this action.
    action = {kind, *current_, std::move(text1), std::move(text2), number, context};
  }
  const std::string udn = action.device.udn();
  // Lanes are keyed by UDN: actions for one renderer run in order, those for others side by side.
  ActionLanes::Result r = lanes_->Queue(udn, std::move(action));
  // On kFull or kStopped the action was not queued, and its delegate callback does not come.
  const bool queued = r == ActionLanes::Result::kQueued || r == ActionLanes::Result::kMerged;
  // A renderer that was sent an action is named to the event side for subscription.
  if (queued) events_->Want(udn);
  return queued;
}

bool MediaController::SetCustomURI(const char* uri, const char* metadata, void* context) {
  if (!uri) return false;
  std::string u(uri), m(metadata ? metadata : "");
  // Empty URIs, URIs over 8 KiB and metadata over 16 KiB are refused before queueing; null
  // metadata is sent empty.
  if (u.empty() || u.size() > kMaxUriBytes || m.size() > kMaxMetadataBytes) return false;
  return Queue(ActionKind::kSetUri, std::move(u), std::move(m), 0, context);
}
bool MediaController::Play(void* context) {
  return Queue(ActionKind::kPlay, {}, {}, 0, context);
}
bool MediaController::Pause(void* context) {
  return Queue(ActionKind::kPause, {}, {}, 0, context);
}
bool MediaController::Stop(void* context) {
  return Queue(ActionKind::kStop, {}, {}, 0, context);
}
bool MediaController::Seek(const char* target, void* context) {
  if (!target || !IsValidSeekTarget(target)) return false;
  return Queue(ActionKind::kSeek, target, {}, 0, context);
}
bool MediaController::GetVolume(void* context) {
  return Queue(ActionKind::kGetVolume, {}, {}, 0, context);
}
bool MediaController::SetVolume(int volume, void* context) {
  // Out-of-range volumes are clamped, so -5 sends 0 and 130 sends 100.
  return Queue(ActionKind::kSetVolume, {}, {}, std::clamp(volume, 0, 100), context);
}
bool MediaController::GetPositionInfo(void* context) {
  return Queue(ActionKind::kPosition, {}, {}, 0, context);
}
bool MediaController::GetTransportInfo(void* context) {
  return Queue(ActionKind::kTransport, {}, {}, 0, context);
}
bool MediaController::GetProtocolInfo(void* context) {
  return Queue(ActionKind::kProtocolInfo, {}, {}, 0, context);
}

void MediaController::RunAction(const QueuedAction& a) {
  if (a.kind == ActionKind::kTransport) {
    // Merged with what events told meanwhile (renderer_events.h).
    const std::string udn = a.device.udn();
    // The ticket is taken before the poll is sent, so merge_ can weigh events that arrived while
    // the poll was in flight against its answer.
    TransportStateMerge::Ticket ticket;
    {
      std::lock_guard delivery(delivery_mu_);
      ticket = merge_.PollSent(udn);
    }
    auto [result, values] = Exchange(a, a.kind);
    std::lock_guard delivery(delivery_mu_);
    auto it = values.find("CurrentTransportState");
    // Only a successful answer with a state is merged; delivery stays under delivery_mu_ so no
    // event report slips in between.
    if (result == 0 && it != values.end()) it->second = merge_.OnPoll(udn, ticket, it->second);
    SpecOf(a.kind).deliver(*delegate_, a, result, values);
    return;
  }
  // SetAVTransportURI takes the stop-and-retry path; every other action is a single exchange.
  auto [result, values] = a.kind == ActionKind::kSetUri ? SetUriSwitching(a) : Exchange(a, a.kind);
  SpecOf(a.kind).deliver(*delegate_, a, result, values);
}

std::pair<int, SoapValues> MediaController::SetUriSwitching(const QueuedAction& a) {
  constexpr auto kStopWait = std::chrono::milliseconds(2000);
  // A renderer that is playing may keep playing the old address after a new
  // one is set (it queues the new one behind the running item), and a
  // playing live stream never ends: stop it first.
  auto [state_result, state] = Exchange(a, ActionKind::kTransport);
  // A shutdown during the state query ends the whole sequence as stopped.
  if (stop_) return {kUpnpDmcStopped, {}};
  const std::string* now = ValueOf(state, "CurrentTransportState");
  // A failed or missing state skips the Stop and goes straight to setting the address.
  if (state_result == 0 && now && *now != "STOPPED" && *now != "NO_MEDIA_PRESENT") {
    KV_LOG(0, "upnpdmc: %s is %s: Stop before the new address", a.device.name(), now->c_str());
    // The Stop's own result is not checked; WaitStopped decides by polling.
    Exchange(a, ActionKind::kStop);
    WaitStopped(a, kStopWait);
  }
  auto answer = Exchange(a, ActionKind::kSetUri);
  // Transition not available, or transport locked: stop, then once more.
  if (answer.first == 701 || answer.first == 705) {
    KV_LOG(0, "upnpdmc: SetAVTransportURI to %s refused (%d): Stop and retry", a.device.name(),
           answer.first);
    Exchange(a, ActionKind::kStop);
    WaitStopped(a, kStopWait);
    // The retry happens once, and its answer is returned whatever it is.
    if (!stop_) answer = Exchange(a, ActionKind::kSetUri);
  }
  return answer;
}

bool MediaController::WaitStopped(const QueuedAction& a, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!stop_) {
    auto [result, values] = Exchange(a, ActionKind::kTransport);
    const std::string* s = ValueOf(values, "CurrentTransportState");
    if (result == 0 && s && (*s == "STOPPED" || *s == "NO_MEDIA_PRESENT")) return true;
    // The last poll starts no later than 100 ms before the limit; with 2000 ms and quick answers
    // that is about 20 polls.
    if (Clock::now() + std::chrono::milliseconds(100) >= end) return false;
    std::unique_lock lock(mu_);
    // The sleep is on action_cv_, which Shutdown notifies, so a stop ends the wait at once.
    action_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_.load(); });
  }
  return false;
}

std::pair<int, SoapValues> MediaController::Exchange(const QueuedAction& a, ActionKind kind) {
  const ActionSpec& spec = SpecOf(kind);
  std::string url, type;
  {
    std::lock_guard lock(mu_);
    // The device is looked up for every exchange, so one that expired or left gives
    // kUpnpDmcNoDevice; the URL and type are copied under mu_ and used after its release.
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const Device& d) { return d.udn == a.device.udn(); });
    if (it == devices_.end()) return {kUpnpDmcNoDevice, {}};
    switch (spec.service) {
      case ActionService::kAvTransport:
        url = it->avt_url;
        type = it->avt_type;
        break;
      case ActionService::kRenderingControl:
        url = it->rc_url;
        type = it->rc_type;
        break;
      case ActionService::kConnectionManager:
        url = it->cm_url;
        type = it->cm_type;
        break;
    }
  }
  // A service the description lacked or placed elsewhere gives kUpnpDmcNoService without a
  // request.
  if (url.empty()) return {kUpnpDmcNoService, {}};

  // A copy with the requested kind, so the SetUri path can send Stop or state queries with the
  // original device and text.
  QueuedAction call = a;
  call.kind = kind;
  const char* name = spec.soap_name;
  HttpRequest req;
  req.url = url;
  req.post = true;
  req.body = BuildSoapEnvelope(type, name, ActionArguments(call));
  req.headers = {"Content-Type: text/xml; charset=\"utf-8\"",
                 "SOAPACTION: " + SoapActionHeader(type, name)};
  req.connect_timeout_ms = connect_timeout_ms_.load();
  // The total adds both bounds: 10000 + 20000 = 30000 ms with those settings.
  req.total_timeout_ms = req.connect_timeout_ms + options_.answer_timeout_ms;
  req.max_bytes = options_.max_answer_bytes;
  req.stop = &stop_;
  HttpResponse resp = HttpExchange(req);

  XmlLimits limits;
  limits.max_depth = options_.max_xml_depth;
  // A sink protocol list runs to several kilobytes; the answer itself is
  // bounded by max_answer_bytes.
  limits.max_text = options_.max_answer_bytes;
  std::string error;
  if (resp.error != 0) {
    // An oversized error page still tells its status.
    int result = resp.status > 0 && resp.status != 200 ? static_cast<int>(resp.status) : resp.error;
    // A stop always reports kUpnpDmcStopped; otherwise a 404 page larger than max_answer_bytes
    // reports 404 rather than the transport error.
    if (resp.error == kUpnpDmcStopped) result = kUpnpDmcStopped;
    KV_LOG(0, "upnpdmc: %s to %s failed: %s", name, a.device.name(), resp.detail.c_str());
    return {result, {}};
  }
  if (resp.status == 200) {
    std::optional<SoapAnswer> answer = ParseSoapAnswer(resp.body, limits, &error);
    if (answer && answer->fault) return {answer->error_code > 0 ? answer->error_code : 500, {}};
    // A 200 that cannot be parsed fails only a query; a command counts it as success.
    if (!answer) return {spec.query ? kUpnpDmcBadAnswer : 0, {}};
    return {0, answer->values};
  }
  if (resp.status == 500) {
    std::optional<SoapAnswer> answer = ParseSoapAnswer(resp.body, limits, &error);
    // A 500 fault with UPnP errorCode 701 yields 701, on which SetUriSwitching retries; without a
    // code it is 500.
    int code = answer && answer->fault && answer->error_code > 0 ? answer->error_code : 500;
    return {code, {}};
  }
  // Any other status is returned as is, such as 404; no status at all is a bad answer.
  return {resp.status > 0 ? static_cast<int>(resp.status) : kUpnpDmcBadAnswer, {}};
}

}  // namespace upnpdmc

// ---- the process's one controller ------------------------------------------

namespace {

// mu serializes Init and Deinit; instance is the only controller.
struct ControllerSlot {
  std::mutex mu;
  std::unique_ptr<upnpdmc::MediaController> instance;
};
// The contract allows one controller per process, created and destroyed by the
// two static calls; this slot is where it lives.
ControllerSlot& TheSlot() {
  static ControllerSlot slot;
  return slot;
}

}  // namespace

UPNP_MediaControllerInterface* UPNP_MediaControllerInterface::UPNP_InitControllerInstance(
    UPNP_MediaControllerDelegate* delegate, const char* interface_name,
    const UPNP_ControllerOptions* options, bool discover, void* reserved) {
  // reserved must be null, and a delegate is required.
  if (!delegate || reserved) return nullptr;
  ControllerSlot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  // A second Init returns the running controller and ignores its new arguments.
  if (slot.instance) return slot.instance.get();
  // Null options give the defaults, and a null interface name becomes empty so libupnp chooses.
  slot.instance = std::make_unique<upnpdmc::MediaController>(
      delegate, interface_name ? interface_name : "", options ? *options : UPNP_ControllerOptions{},
      discover);
  slot.instance->Start();
  return slot.instance.get();
}

bool UPNP_MediaControllerInterface::UPNP_DeinitControllerInstance() {
  std::unique_ptr<upnpdmc::MediaController> victim;
  {
    ControllerSlot& slot = TheSlot();
    std::lock_guard lock(slot.mu);
    if (!slot.instance) return true;
    // Refused on the controller's own threads, such as inside a delegate callback, since Shutdown
    // joins them.
    if (slot.instance->IsOwnThread()) return false;
    victim = std::move(slot.instance);
  }
  // Shutdown runs after the slot lock is released, so a slow shutdown does not hold up other Init
  // or Deinit calls; the controller is destroyed at the end of the scope.
  victim->Shutdown();
  return true;
}

}  // namespace kv
