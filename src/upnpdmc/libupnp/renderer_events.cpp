/*
 * Keeps event subscriptions with renderers and takes the NOTIFY requests they send back. Want puts
 * a UDN in subs_ as due at once. The events thread in Loop picks the next due entry, and Refresh
 * sends SUBSCRIBE (new, or a renewal by SID) and then records the SID and the next due time under
 * mu_. The listener's workers hand each complete request to Serve, which parses it, matches its
 * SID and sender host against subs_, drops repeated SEQ values and passes the state from
 * ParseTransportEvent to on_state. Shutdown stops the thread first, then unsubscribes within the
 * exit budget, then stops the listener; TransportStateMerge is separate, caller-serialised
 * bookkeeping.
 */
#include "upnpdmc/libupnp/renderer_events.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/display_text.h"
#include "core/log.h"
#include "core/tcp_service_thread.h"
#include "upnpdmc/libupnp/http_client.h"
#include "upnpdmc/libupnp/xml_reader.h"
#include "upnpdmc/upnpdmc.h"

namespace kv::upnpdmc {
namespace {

// More renderers than any network has; a stranger inventing UDNs cannot
// grow the table without bound.
constexpr size_t kMaxKnownRenderers = 256;
// Longest SID accepted, whether it comes in a NOTIFY or in a SUBSCRIBE answer; IsSid refuses
// longer ones.
constexpr size_t kMaxSidBytes = 128;
// Bound on the request head including its blank line; a head that runs past it without ending is
// refused with 413, and Start adds max_body to it for the listener's read limit.
constexpr size_t kMaxHeadBytes = 8 * 1024;

// Case-insensitive match of a header name that must be followed at once by a colon: "sid: x"
// matches SID, while "SIDE: x" and "SID : x" do not.
bool NameIs(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// Strips only spaces and tabs from both ends; any other characters stay in the value.
std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The head's lines after the request line, and where the body starts;
// nullopt while the head is not complete.
struct Head {
  std::string_view request_line;
  std::vector<std::string_view> lines;
  size_t body_at = 0;
};
// For "NOTIFY / HTTP/1.1\r\nSID: a\r\n\r\nxyz" the blank line starts at 25, so body_at is 29 and
// lines holds "SID: a". A head whose end lies past kMaxHeadBytes counts as not complete, the same
// as one not yet received.
std::optional<Head> SplitHead(std::string_view data) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > kMaxHeadBytes) return std::nullopt;
  Head h;
  h.body_at = end + 4;
  std::string_view rest = data.substr(0, end);
  size_t eol = rest.find("\r\n");
  h.request_line = rest.substr(0, eol);
  while (eol != std::string_view::npos) {
    rest.remove_prefix(eol + 2);
    eol = rest.find("\r\n");
    h.lines.push_back(rest.substr(0, eol));
  }
  return h;
}

// Returns the value of the first line whose name matches, trimmed; later duplicates of the field
// are ignored.
std::optional<std::string_view> Field(const Head& h, std::string_view name) {
  for (std::string_view l : h.lines) {
    if (NameIs(l, name)) return Trim(l.substr(name.size() + 1));
  }
  return std::nullopt;
}

// Content-Length: absent 0, unreadable nullopt.
std::optional<size_t> ContentLength(const Head& h) {
  std::optional<std::string_view> v = Field(h, "Content-Length");
  if (!v) return 0;
  size_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Digits only: an overflowing value fails in from_chars, and "-1", "12a" or an empty value are
  // unreadable too.
  if (ec != std::errc() || p != v->data() + v->size() || v->empty()) return std::nullopt;
  return n;
}

// Sends a bodyless reply with Connection: close and does not check the result. The one-second send
// timeout keeps a worker from blocking on a peer that stops reading, and MSG_NOSIGNAL makes a
// closed peer a failed send instead of SIGPIPE.
void Answer(int fd, int status) {
  const char* text = status == 200   ? "OK"
                     : status == 400 ? "Bad Request"
                     : status == 405 ? "Method Not Allowed"
                     : status == 412 ? "Precondition Failed"
                     : status == 413 ? "Payload Too Large"
                                     : "Error";
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + text +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

// A SID as a renderer may send it: "uuid:..." of printable characters.
bool IsSid(std::string_view sid) {
  // Requires a non-empty SID of at most kMaxSidBytes made only of visible ASCII; spaces, control
  // bytes and bytes 127 and above fail.
  return !sid.empty() && sid.size() <= kMaxSidBytes &&
         std::all_of(sid.begin(), sid.end(), [](char c) { return c > ' ' && c < 127; });
}

// Event keys run 1, 2, ... and wrap from 2^32-1 to 1 (0 is the first event of
// a subscription): true when `seq` is not newer than `last`.
bool IsOldSeq(uint32_t seq, uint32_t last) {
  // A higher seq is newer. A lower or equal one is old unless the pair sits across the wrap, with
  // last above 0xFFFF0000 and seq in 1..65535. Traced: (8, 7) is new; (7, 7) and (3, 7) are old;
  // (5, 0xFFFFFFF0) is new after the wrap.
  if (seq > last) return false;
  const bool wrapped = last > 0xFFFF0000u && seq < 0x10000u && seq != 0;
  return !wrapped;
}

}  // namespace

// ---- de-duplication ----------------------------------------------------------

TransportStateMerge::Ticket TransportStateMerge::PollSent(const std::string& udn) const {
  // The ticket is the count of state-changing events seen for the UDN, or 0 when there are none;
  // OnPoll compares it to tell whether an event arrived since.
  auto it = known_.find(udn);
  return it == known_.end() ? 0 : it->second.events;
}

std::optional<std::string> TransportStateMerge::OnEvent(const std::string& udn,
                                                        const std::string& state) {
  // A new UDN arriving while the table holds kMaxKnownRenderers entries empties the whole table,
  // so every renderer's history restarts.
  if (known_.size() >= kMaxKnownRenderers && !known_.count(udn)) known_.clear();
  Known& k = known_[udn];
  // A state equal to the last known one, whether that came from an event or a poll, reports
  // nothing and does not advance the ticket.
  if (k.state == state) return std::nullopt;
  k.state = state;
  ++k.events;
  return state;
}

// Example: PollSent gives 3, then an event PLAYING raises the count to 4; this poll's answer, sent
// before that event, returns PLAYING instead of what it read.
std::string TransportStateMerge::OnPoll(const std::string& udn, Ticket sent,
                                        const std::string& polled) {
  if (known_.size() >= kMaxKnownRenderers && !known_.count(udn)) known_.clear();
  Known& k = known_[udn];
  if (k.events != sent) return k.state;  // an event came while the poll was out: it is newer
  // Only a poll with no event since it was sent becomes the known state, and it does not advance
  // the ticket.
  k.state = polled;
  return polled;
}

// ---- NOTIFY requests ---------------------------------------------------------

bool NotifyRequestComplete(std::string_view data, size_t max_body) {
  // Also returns true for anything that can only be refused, so the listener stops reading: an
  // oversized head, an unreadable Content-Length, or one above max_body.
  std::optional<Head> h = SplitHead(data);
  if (!h) return data.size() > kMaxHeadBytes;  // refused as too large
  std::optional<size_t> length = ContentLength(*h);
  if (!length || *length > max_body) return true;
  // Bytes beyond the announced length are allowed; the parser keeps only the length.
  return data.size() - h->body_at >= *length;
}

std::variant<NotifyRequest, int> ParseNotifyRequest(std::string_view data, size_t max_body) {
  std::optional<Head> h = SplitHead(data);
  // SplitHead fails here only for a head that is too large or has no blank line at all.
  if (!h) return data.size() > kMaxHeadBytes ? 413 : 400;
  std::string_view rl = h->request_line;
  const size_t sp = rl.find(' ');
  // Requires a space after the method, and the line must end in " HTTP/" plus three characters, as
  // in "NOTIFY /events HTTP/1.1". The method is everything before the first space.
  if (sp == std::string_view::npos || rl.substr(rl.size() < 9 ? 0 : rl.size() - 9, 6) != " HTTP/") {
    return 400;
  }
  if (rl.substr(0, sp) != "NOTIFY") return 405;
  if (Field(*h, "Transfer-Encoding")) return 400;  // a NOTIFY body is sent whole
  std::optional<size_t> length = ContentLength(*h);
  if (!length) return 400;
  if (*length > max_body) return 413;
  // A body shorter than announced is malformed here.
  if (data.size() - h->body_at < *length) return 400;
  std::optional<std::string_view> nt = Field(*h, "NT");
  std::optional<std::string_view> nts = Field(*h, "NTS");
  std::optional<std::string_view> sid = Field(*h, "SID");
  // All three fields must be present and exact after trimming; their values are compared
  // case-sensitively, unlike the field names.
  if (!nt || *nt != "upnp:event" || !nts || *nts != "upnp:propchange" || !sid || !IsSid(*sid)) {
    return 412;
  }
  NotifyRequest r;
  r.sid = std::string(*sid);
  // SEQ is optional; when present it must be a decimal that fits uint32_t, so "4294967296" or "1a"
  // give 400.
  if (std::optional<std::string_view> seq = Field(*h, "SEQ")) {
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(seq->data(), seq->data() + seq->size(), n);
    if (ec != std::errc() || p != seq->data() + seq->size() || seq->empty()) return 400;
    r.seq = n;
  }
  r.body = std::string(data.substr(h->body_at, *length));
  return r;
}

int SubscriptionSeconds(const std::optional<std::string>& timeout, int min_s, int max_s) {
  // A missing header or another form such as "infinite" gets max_s, and the "Second-" prefix is
  // case-insensitive. With bounds 30..3600: "Second-1800" gives 1800, "Second-5" gives 30,
  // "Second-99999" gives 3600.
  if (!timeout || strncasecmp(timeout->c_str(), "Second-", 7) != 0) return max_s;
  const std::string_view v = std::string_view(*timeout).substr(7);
  long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return max_s;
  // Clamping in long before the cast keeps large values from overflowing int.
  return static_cast<int>(std::clamp<long>(n, min_s, max_s));
}

// ---- subscriptions -------------------------------------------------------------

RendererEvents::RendererEvents(Hooks hooks, Options options)
    : hooks_(std::move(hooks)), options_(options) {}

RendererEvents::~RendererEvents() {
  // Shutdown returns at once when it already ran, so an explicit call before destruction only runs
  // once.
  Shutdown();
}

bool RendererEvents::Start(const std::string& local_ip) {
  in_addr addr{};
  // Only an IPv4 literal is accepted; it becomes both the bind address (in host byte order) and
  // the host in the CALLBACK URL.
  if (inet_pton(AF_INET, local_ip.c_str(), &addr) != 1) return false;
  {
    std::lock_guard lock(mu_);
    // One Start per object, and none after Shutdown.
    if (started_ || ended_) return false;
    started_ = true;
  }
  TcpServiceThread::Options o;
  o.address = ntohl(addr.s_addr);
  // The service reads the head and body together as one request, so its limit is head plus body.
  o.max_head_bytes = kMaxHeadBytes + options_.max_body;
  o.head_deadline_ms = 3000;
  o.max_per_peer = 4;
  o.max_connections = 16;
  o.max_workers = 2;
  TcpServiceThread::Hooks hooks;
  const size_t max_body = options_.max_body;
  // Tells the listener when to stop reading and hand the request to Serve; it captures max_body by
  // value rather than this.
  hooks.head_complete = [max_body](std::string_view head) {
    return NotifyRequestComplete(head, max_body);
  };
  // Built without mu_ held: its stop check reads the atomic stop_, and Serve takes mu_ itself.
  auto listener = std::make_unique<TcpServiceThread>(
      "upnpdmc events", o, [this] { return stop_.load(); },
      [this](TcpServiceThread::Connection& c) { Serve(c.fd.get(), Ipv4Text(c.peer), c.head); },
      std::move(hooks));
  listener->Start();
  const int port = listener->WaitListening(2000);
  std::lock_guard lock(mu_);
  // Shutdown may have run while the listener was starting; in that case the listener is stopped
  // here and nothing is kept.
  if (port <= 0 || ended_) {
    listener->Stop();
    return false;
  }
  port_ = port;
  // The angle brackets are part of the CALLBACK header value that Refresh sends.
  callback_ = "<http://" + local_ip + ":" + std::to_string(port) + "/events>";
  listener_ = std::move(listener);
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void RendererEvents::Want(const std::string& udn) {
  std::lock_guard lock(mu_);
  // Ignored before Start, after Shutdown, for a UDN already held, and once max_subscriptions
  // entries exist.
  if (!started_ || ended_ || subs_.count(udn) || subs_.size() >= options_.max_subscriptions) return;
  Sub& s = subs_[udn];
  // Due at once; the notify wakes Loop now instead of at its next one-second tick.
  s.due = Clock::now();
  cv_.notify_all();
}

// Sleeps until the earliest due time or for one second, whichever comes first, and runs one
// Refresh at a time with mu_ released. Due entries are taken in UDN order from the start of the
// map, so the scan restarts after each Refresh.
void RendererEvents::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = now + std::chrono::seconds(1);
    std::string next;
    for (const auto& [udn, s] : subs_) {
      if (s.due <= now) {
        next = udn;
        break;
      }
      wake = std::min(wake, s.due);
    }
    if (!next.empty()) {
      lock.unlock();
      // Refresh either sets the entry's next due time or erases it, under mu_.
      Refresh(next);
      lock.lock();
      continue;
    }
    cv_.wait_until(lock, wake, [this] { return stop_.load(); });
  }
}

// Marks the entry in flight, asks lookup outside the lock and sends SUBSCRIBE. It writes the
// outcome back only if the entry still exists; if Shutdown cleared subs_ during the exchange,
// nothing is logged or reported.
void RendererEvents::Refresh(const std::string& udn) {
  std::string sid;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(udn);
    if (it == subs_.end()) return;
    // While the entry is in flight without a SID, Serve answers 200 to unmatched NOTIFYs from its
    // host.
    it->second.in_flight = true;
    sid = it->second.sid;
  }
  std::optional<EventTarget> target = hooks_.lookup ? hooks_.lookup(udn) : std::nullopt;
  if (!target || target->event_url.empty()) {
    // Gone, or a renderer without events: the polling alone serves it.
    std::lock_guard lock(mu_);
    subs_.erase(udn);
    return;
  }
  {
    // Known before the answer: the first event may overtake it.
    std::lock_guard lock(mu_);
    auto it = subs_.find(udn);
    if (it != subs_.end()) it->second.host = target->host;
  }
  // A held SID means renewal, which sends only SID and TIMEOUT; otherwise CALLBACK and NT ask for
  // a new subscription.
  const bool renew = !sid.empty();
  HttpRequest req;
  req.url = target->event_url;
  req.method = "SUBSCRIBE";
  if (renew) {
    req.headers = {"SID: " + sid};
  } else {
    req.headers = {"CALLBACK: " + callback_, "NT: upnp:event"};
  }
  req.headers.push_back("TIMEOUT: Second-" + std::to_string(options_.requested_s));
  req.connect_timeout_ms = options_.connect_timeout_ms;
  // The connect and answer budgets add up: with the defaults, 1000 + 2000 ms gives 3000 ms.
  req.total_timeout_ms = options_.connect_timeout_ms + options_.answer_timeout_ms;
  req.max_bytes = 4096;
  req.stop = &stop_;
  HttpResponse resp = HttpExchange(req);
  // 0 on status 200, the exchange's error when it failed, and otherwise the HTTP status; this is
  // the value on_result receives.
  int result = resp.error != 0      ? resp.error
               : resp.status == 200 ? 0
                                    : static_cast<int>(resp.status);
  std::optional<std::string> got_sid = HeaderValue(resp.headers, "SID");
  // A new subscription answered 200 still fails without a valid SID; a renewal keeps its own SID
  // and ignores the answer's.
  if (result == 0 && !renew && (!got_sid || !IsSid(*got_sid))) result = kUpnpDmcBadAnswer;
  const int seconds =
      SubscriptionSeconds(HeaderValue(resp.headers, "TIMEOUT"), options_.min_s, options_.max_s);
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(udn);
    if (it == subs_.end()) return;
    Sub& s = it->second;
    s.in_flight = false;
    // Host, device and URL are taken from lookup on every Refresh, so a renderer that moved is
    // matched by its new host and unsubscribed at its new URL.
    s.host = target->host;
    s.device = target->device;
    s.event_url = target->event_url;
    const Clock::time_point now = Clock::now();
    if (result == 0) {
      if (!renew) {
        s.sid = *got_sid;
        // A new SID starts a new sequence, so the old last SEQ must not mark its events as old.
        s.last_seq.reset();
      }
      // With 1800 s granted, the next renewal is due in 900 s; with only min_s of 30, it is due in
      // 15 s.
      s.failures = 0;
      // Renewed at half its time: a slow answer or a lost renewal still
      // leaves time for another try.
      s.due = now + std::chrono::seconds(seconds / 2);
    } else {
      // Any failure drops the SID, so the next Refresh subscribes anew instead of renewing.
      s.sid.clear();
      ++s.failures;
      // A lost renewal subscribes again at once; repeated failures back off.
      const int wait = renew && s.failures == 1 ? 0 : options_.retry_s * std::min(s.failures, 10);
      // With retry_s 30: a failed renewal retries at once with failures at 1; if that new
      // subscription also fails, failures 2 waits 60 s, then 90 s, up to 300 s from the tenth
      // failure on. A failed first subscription waits 30 s.
      s.due = now + std::chrono::seconds(wait);
    }
  }
  if (result == 0) {
    KV_LOG(0, "upnpdmc: events of %s %s for %d s", target->device.name(),
           renew ? "renewed" : "subscribed", seconds);
  } else {
    KV_LOG(0, "upnpdmc: events of %s: %s failed (%d%s%s)", target->device.name(),
           renew ? "renewal" : "subscription", result, resp.detail.empty() ? "" : ", ",
           resp.detail.c_str());
  }
  // Logging and the hook run after mu_ is released.
  if (hooks_.on_result) {
    hooks_.on_result(renew ? ResultKind::kRenew : ResultKind::kSubscribe, result, target->device);
  }
}

// Spends at most budget_ms on one UNSUBSCRIBE, with the connect timeout the smaller of that and
// the configured one. Its result is only logged and reported.
void RendererEvents::Unsubscribe(const Sub& s, int budget_ms) {
  HttpRequest req;
  req.url = s.event_url;
  req.method = "UNSUBSCRIBE";
  req.headers = {"SID: " + s.sid};
  req.connect_timeout_ms = std::min(budget_ms, options_.connect_timeout_ms);
  req.total_timeout_ms = budget_ms;
  req.max_bytes = 4096;
  HttpResponse resp = HttpExchange(req);
  const int result = resp.error != 0      ? resp.error
                     : resp.status == 200 ? 0
                                          : static_cast<int>(resp.status);
  KV_LOG(0, "upnpdmc: events of %s: unsubscribed (%d)", s.device.name(), result);
  if (hooks_.on_result) hooks_.on_result(ResultKind::kUnsubscribe, result, s.device);
}

void RendererEvents::Shutdown() {
  std::unique_ptr<TcpServiceThread> listener;
  std::vector<Sub> subscribed;
  {
    std::lock_guard lock(mu_);
    // A second call, including the one from the destructor, returns here.
    if (ended_) return;
    ended_ = true;
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before subs_ is read, so no Refresh can still be writing an entry or setting a SID.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& [udn, s] : subs_) {
      // Only entries holding a SID are unsubscribed; copies are taken so the exchanges run without
      // mu_.
      if (!s.sid.empty()) subscribed.push_back(s);
    }
    // With subs_ empty, Serve answers any further NOTIFY with 412 while the listener still runs.
    subs_.clear();
    listener = std::move(listener_);
  }
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(options_.exit_budget_ms);
  for (const Sub& s : subscribed) {
    // Each UNSUBSCRIBE gets what is left of the shared budget: with 1500 ms and a first one taking
    // 1200 ms, the second gets about 300 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left < 50) break;  // the renderer lets the rest run out
    Unsubscribe(s, static_cast<int>(left));
  }
  // The listener is stopped last, after the unsubscriptions.
  if (listener) listener->Stop();
}

// Listener worker thread.
void RendererEvents::Serve(int fd, const std::string& peer, const std::string& request) {
  // Refusals from the parse are counted and answered with their own status.
  std::variant<NotifyRequest, int> parsed = ParseNotifyRequest(request, options_.max_body);
  if (const int* status = std::get_if<int>(&parsed)) {
    ++refused_;
    return Answer(fd, *status);
  }
  const NotifyRequest& n = std::get<NotifyRequest>(parsed);
  std::string udn;
  DeviceData device;
  // The answer is written after the lock is let go: no socket I/O under mu_.
  int early_status = 0;
  {
    std::lock_guard lock(mu_);
    // A NOTIFY counts only when its SID belongs to an entry and it comes from the host that
    // entry's renderer was looked up with.
    auto it = std::find_if(subs_.begin(), subs_.end(),
                           [&](const auto& e) { return e.second.sid == n.sid; });
    if (it == subs_.end() || it->second.host != peer) {
      // The first event of a subscription may come before its answer is
      // read: taken without effect while that renderer's subscription runs.
      const bool early = std::any_of(subs_.begin(), subs_.end(), [&](const auto& e) {
        return e.second.in_flight && e.second.host == peer && e.second.sid.empty();
      });
      ++refused_;
      // Both cases count as refused; an early event is answered 200 without effect, anything else
      // 412.
      early_status = early ? 200 : 412;
    } else if (n.seq && it->second.last_seq && IsOldSeq(*n.seq, *it->second.last_seq)) {
      early_status = 200;  // a repeated or overtaken event
    } else {
      Sub& s = it->second;
      // SEQ is recorded only after it passed the check; a NOTIFY without SEQ leaves last_seq as it
      // was.
      if (n.seq) s.last_seq = n.seq;
      udn = it->first;
      device = s.device;
    }
  }
  if (early_status != 0) return Answer(fd, early_status);
  XmlLimits limits;
  std::string error;
  // The body is parsed after the lock is released, and the reply goes out before on_state runs, so
  // a slow hook does not hold up the renderer's answer.
  std::optional<std::string> state = ParseTransportEvent(n.body, limits, &error);
  Answer(fd, state ? 200 : 400);
  if (!state) {
    ++refused_;
    KV_LOG(0, "upnpdmc: event from %s refused: %s", peer.c_str(),
           SanitizeDisplayText(error).c_str());
    return;
  }
  // A valid property set with no usable transport state is answered 200 but counted neither as
  // taken nor as refused.
  if (state->empty()) return;
  ++taken_;
  // udn and device are copies made under the lock, so the hook never touches subs_.
  if (hooks_.on_state) hooks_.on_state(udn, device, *state);
}

}  // namespace kv::upnpdmc
