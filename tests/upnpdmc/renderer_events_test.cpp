/*
 * Tests how a renderer's AVTransport events are read and merged. ParseTransportEvent pulls the
 * TransportState out of a property set. TransportStateMerge decides which state to report when
 * polls and events race, and the NOTIFY parser, its completeness check and the TIMEOUT clamp are
 * also covered. The second half runs RendererEvents against a FakeEventService over loopback:
 * Start opens the NOTIFY listener, Want subscribes through the lookup hook, SendNotify's status
 * codes show which events are taken, and Shutdown unsubscribes. States and results reach the test
 * through the on_state and on_result hooks, collected in a Seen under its mutex.
 */
#include "upnpdmc/libupnp/renderer_events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../mediaserver/http_client.h"
#include "core/tcp_service_thread.h"
#include "upnpdmc/libupnp/xml_reader.h"

namespace kv::upnpdmc {
namespace {

// A property set whose LastChange carries `event` escaped, as renderers send it.
std::string PropertySet(const std::string& event) {
  // Each character is escaped on its own, so an '&' in the input gives "&amp;" once and an entity
  // is never escaped twice. The inner Event therefore arrives as character data and must be
  // unescaped once by the parser.
  std::string escaped;
  for (char c : event) {
    if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else if (c == '&')
      escaped += "&amp;";
    else if (c == '"')
      escaped += "&quot;";
    else
      escaped += c;
  }
  return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
         "<e:property><LastChange>" +
         escaped + "</LastChange></e:property></e:propertyset>";
}

// Wraps the given values in an Event with a single InstanceID. id defaults to "0", the only
// instance whose state is taken, as the "another instance only" row shows.
std::string Event(const std::string& instance_inner, const char* id = "0") {
  return std::string("<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"") +
         id + "\">" + instance_inner + "</InstanceID></Event>";
}

// want is a state, an empty string when the event is well formed but holds no usable state for
// instance 0, or nullopt when the body or its LastChange document is refused.
TEST(TransportEventReading, Table) {
  const std::string deep = std::string(200, '<');  // not XML at all
  // A hundred nested elements exceed the default XmlLimits depth inside LastChange, so that row is
  // refused.
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "<a>";
  for (int i = 0; i < 100; ++i) nested += "</a>";
  struct Row {
    const char* what;
    std::string body;
    // A state is accepted only as an upper-case word of bounded length. A value with a line break,
    // in lower case, 40 letters long, or an unexpanded entity reference gives an empty string
    // rather than a refusal.
    std::optional<std::string> want;
  } rows[] = {
      {"a state among other values",
       PropertySet(Event(
           "<TransportState val=\"STOPPED\"/><CurrentTrackMetaData val=\"&lt;DIDL-Lite/&gt;\"/>")),
       "STOPPED"},
      {"LastChange as CDATA",
       "<e:propertyset "
       "xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange><![CDATA[" +
           Event("<TransportState val=\"PLAYING\"/>") +
           "]]></LastChange></e:property></e:propertyset>",
       "PLAYING"},
      {"a change without the state", PropertySet(Event("<Volume val=\"20\"/>")), ""},
      {"another instance only", PropertySet(Event("<TransportState val=\"PLAYING\"/>", "1")), ""},
      {"no LastChange",
       "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><Other>1</Other>"
       "</e:property></e:propertyset>",
       ""},
      {"not a state word", PropertySet(Event("<TransportState val=\"PLAYING\r\nX\"/>")), ""},
      {"lower case", PropertySet(Event("<TransportState val=\"playing\"/>")), ""},
      {"an overlong word",
       PropertySet(Event("<TransportState val=\"" + std::string(40, 'A') + "\"/>")), ""},
      {"not a property set", "<root/>", std::nullopt},
      {"malformed body", "<e:propertyset><e:property>", std::nullopt},
      {"text outside", PropertySet(Event("")) + "tail", std::nullopt},
      {"malformed LastChange", PropertySet("<Event><InstanceID val=\"0\">"), std::nullopt},
      {"LastChange without Event", PropertySet("<Other/>"), std::nullopt},
      {"LastChange nested too deeply", PropertySet(nested), std::nullopt},
      {"an entity bomb is not expanded",
       PropertySet("<!DOCTYPE l [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>" +
                   Event("<TransportState val=\"&b;\"/>")),
       ""},
      {"a NUL byte", std::string("<e:propertyset>\0</e:propertyset>", 32), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& r : rows) {
    std::string error;
    // error is filled only with a reason, and only the returned value is checked.
    EXPECT_EQ(ParseTransportEvent(r.body, XmlLimits{}, &error), r.want) << r.what;
  }
}

TEST(TransportStateMerge, AChangeIsToldOnceWhicheverWayComesFirst) {
  // PollSent returns a token marking when a poll left for a renderer. OnPoll and OnEvent return
  // the state to report, or nullopt when nothing changed.
  TransportStateMerge m;
  // Polling alone: every answer is delivered as it is.
  auto t = m.PollSent("a");
  // OnPoll always returns a state, even one already told, whereas OnEvent returns nullopt for a
  // state already told.
  EXPECT_EQ(m.OnPoll("a", t, "PLAYING"), "PLAYING");
  // The event of a state the poll already told is no change.
  EXPECT_EQ(m.OnEvent("a", "PLAYING"), std::nullopt);
  // The end by event, then a poll sent after it agrees.
  EXPECT_EQ(m.OnEvent("a", "STOPPED"), "STOPPED");
  EXPECT_EQ(m.OnEvent("a", "STOPPED"), std::nullopt);
  t = m.PollSent("a");
  EXPECT_EQ(m.OnPoll("a", t, "STOPPED"), "STOPPED");
  // A poll sent before an event and answered after it is older: the event's
  // state stands, so the change does not go back and come again.
  t = m.PollSent("a");
  EXPECT_EQ(m.OnEvent("a", "PLAYING"), "PLAYING");
  EXPECT_EQ(m.OnEvent("a", "STOPPED"), "STOPPED");
  // t was taken before both events, so the PLAYING answer is older than the evented STOPPED and
  // OnPoll reports STOPPED. Reporting PLAYING would flip the state back and then forward again.
  EXPECT_EQ(m.OnPoll("a", t, "PLAYING"), "STOPPED");
  // The next poll tells what the renderer says again.
  t = m.PollSent("a");
  // A token taken after the last event makes the poll's answer the reported state again.
  EXPECT_EQ(m.OnPoll("a", t, "PLAYING"), "PLAYING");
  EXPECT_EQ(m.OnEvent("a", "STOPPED"), "STOPPED");
  // Renderers do not mix.
  t = m.PollSent("b");
  EXPECT_EQ(m.OnEvent("a", "PLAYING"), "PLAYING");
  // The token from renderer "b" is untouched by the event for "a", since the ordering is kept per
  // renderer.
  EXPECT_EQ(m.OnPoll("b", t, "PAUSED_PLAYBACK"), "PAUSED_PLAYBACK");
}

// Only the headers and body vary between rows; the Content-Length always matches the body, so
// framing errors come from rows written by hand.
std::string Notify(const std::string& headers, const std::string& body) {
  return "NOTIFY /events HTTP/1.1\r\nHOST: 10.77.0.1:4000\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A non-zero status is what the listener would answer. 412 is for a missing or bad SID or a wrong
// NTS, 405 for another method, 400 for bad framing or SEQ, and 413 for a Content-Length over the
// limit. For example, 70000 is above 64 * 1024 = 65536, so it gives 413.
TEST(NotifyRequests, Table) {
  const std::string ok = "NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:1-2\r\nSEQ: 7\r\n";
  struct Row {
    const char* what;
    std::string request;
    int status;  // 0: accepted
  } rows[] = {
      {"an event", Notify(ok, "<x/>"), 0},
      {"header names in any case",
       Notify("nt: upnp:event\r\nnts: upnp:propchange\r\nsid:  uuid:1-2 \r\nseq: 7\r\n", "<x/>"),
       0},
      {"no SID", Notify("NT: upnp:event\r\nNTS: upnp:propchange\r\n", "<x/>"), 412},
      {"a SID with a control character",
       Notify("NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:\x01\r\n", ""), 412},
      {"another NTS", Notify("NT: upnp:event\r\nNTS: upnp:other\r\nSID: uuid:1\r\n", ""), 412},
      {"another method", "GET /events HTTP/1.1\r\n\r\n", 405},
      {"SEQ not a number",
       Notify("NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:1\r\nSEQ: -1\r\n", ""), 400},
      {"chunked", Notify(ok + "Transfer-Encoding: chunked\r\n", ""), 400},
      {"Content-Length not a number", "NOTIFY / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"body shorter than announced",
       "NOTIFY / HTTP/1.1\r\n" + ok + "Content-Length: 10\r\n\r\nabc", 400},
      {"too large", "NOTIFY / HTTP/1.1\r\n" + ok + "Content-Length: 70000\r\n\r\n", 413},
      {"no request line version", "NOTIFY\r\n\r\n", 400},
      {"head without end", "NOTIFY / HTTP/1.1\r\nSID: x", 400},
  };
  for (const Row& r : rows) {
    // The second argument is the largest body accepted, in bytes.
    auto parsed = ParseNotifyRequest(r.request, 64 * 1024);
    if (r.status == 0) {
      ASSERT_TRUE(std::holds_alternative<NotifyRequest>(parsed)) << r.what;
      const auto& n = std::get<NotifyRequest>(parsed);
      // The SID is trimmed, so the second row's " uuid:1-2 " with its spaces must come out the
      // same.
      EXPECT_EQ(n.sid, "uuid:1-2") << r.what;
      EXPECT_EQ(n.seq, 7u) << r.what;
      EXPECT_EQ(n.body, "<x/>") << r.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<int>(parsed)) << r.what;
      EXPECT_EQ(std::get<int>(parsed), r.status) << r.what;
    }
  }
}

TEST(NotifyRequests, CompleteWhenTheAnnouncedBodyIsThere) {
  const std::string full = Notify("SID: uuid:1\r\n", "0123456789");
  // The first 20 bytes hold no blank line ending the head, so more must be read.
  EXPECT_FALSE(NotifyRequestComplete(full.substr(0, 20), 1024));
  // One byte of the announced ten-byte body is still missing.
  EXPECT_FALSE(NotifyRequestComplete(full.substr(0, full.size() - 1), 1024));
  EXPECT_TRUE(NotifyRequestComplete(full, 1024));
  // Announcing more than may come is complete enough to be refused at once.
  EXPECT_TRUE(NotifyRequestComplete("NOTIFY / HTTP/1.1\r\nContent-Length: 9999\r\n\r\n", 1024));
  // 9000 bytes with no end of head already pass the 1024 limit, so reading stops there too.
  EXPECT_TRUE(NotifyRequestComplete(std::string(9000, 'a'), 1024));
}

// SubscriptionSeconds reads "Second-N", with the prefix in any case, and clamps N to the given
// minimum and maximum, here 30 and 3600. For example, 1 becomes 30, an overflowing count or
// "infinite" becomes 3600, and "-5" becomes 30. With no header at all the maximum is used.
TEST(SubscriptionTime, Table) {
  EXPECT_EQ(SubscriptionSeconds("Second-1800", 30, 3600), 1800);
  EXPECT_EQ(SubscriptionSeconds("second-300", 30, 3600), 300);
  EXPECT_EQ(SubscriptionSeconds("Second-1", 30, 3600), 30);
  EXPECT_EQ(SubscriptionSeconds("Second-99999999999999", 30, 3600), 3600);
  EXPECT_EQ(SubscriptionSeconds("Second-infinite", 30, 3600), 3600);
  EXPECT_EQ(SubscriptionSeconds("Second--5", 30, 3600), 30);
  EXPECT_EQ(SubscriptionSeconds(std::nullopt, 30, 3600), 3600);
}

}  // namespace
}  // namespace kv::upnpdmc

// ---- subscriptions and the NOTIFY listener over loopback ----------------------

namespace kv::upnpdmc {
namespace {

using namespace std::chrono_literals;

// A renderer's event service on loopback: answers SUBSCRIBE with a SID (or
// never answers, `silent`) and records every request line and SID header.
class FakeEventService {
 public:
  explicit FakeEventService(bool silent, std::string granted = "Second-300")
      : silent_(silent), granted_(std::move(granted)) {
    TcpServiceThread::Options o;
    o.address = INADDR_LOOPBACK;
    o.max_head_bytes = 4096;
    o.max_workers = 2;
    TcpServiceThread::Hooks hooks;
    // A request counts as whole at the blank line ending its head. Bodies are never read, which is
    // enough because SUBSCRIBE and UNSUBSCRIBE carry none.
    hooks.head_complete = [](std::string_view h) { return h.find("\r\n\r\n") != h.npos; };
    service_ = std::make_unique<TcpServiceThread>(
        "fake events", o, nullptr,
        [this](TcpServiceThread::Connection& c) {
          {
            std::lock_guard lock(mu_);
            // The head is recorded and waiters are woken before any reply, so Request(n) returns
            // even for a silent service.
            requests_.push_back(c.head);
          }
          cv_.notify_all();
          if (silent_) {
            std::unique_lock lock(mu_);
            // A silent service keeps the connection open without answering until the destructor
            // sets ending_ or 10 s pass.
            cv_.wait_for(lock, 10s, [this] { return ending_; });
            return;
          }
          // uuid:sub-1 is the SID that later NOTIFYs must carry to be accepted, and granted_ is
          // the TIMEOUT value.
          test::SendText(c.fd.get(), "HTTP/1.1 200 OK\r\nSID: uuid:sub-1\r\nTIMEOUT: " + granted_ +
                                         "\r\nContent-Length: 0\r\n\r\n");
        },
        std::move(hooks));
    service_->Start();
    port_ = service_->WaitListening(2000);
  }
  ~FakeEventService() {
    {
      std::lock_guard lock(mu_);
      // ending_ is set and signalled before Stop, so silent handlers stop waiting at once instead
      // of after their 10 s.
      ending_ = true;
    }
    cv_.notify_all();
    service_->Stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/evt"; }
  // Waits for the `n`th request (1-based) and returns it.
  std::string Request(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return requests_.size() >= n; });
    // An empty string means fewer than n requests came within 5 s, so callers check for emptiness
    // rather than hang.
    return requests_.size() >= n ? requests_[n - 1] : std::string();
  }

 private:
  const bool silent_;
  const std::string granted_;
  std::unique_ptr<TcpServiceThread> service_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  bool ending_ = false;
};

// Written from the listener and subscription threads; mu guards both vectors.
struct Seen {
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<int> results;
};

std::unique_ptr<RendererEvents> MakeEvents(const std::string& url, Seen& seen,
                                           RendererEvents::Options options = {}) {
  RendererEvents::Hooks hooks;
  hooks.lookup = [url](const std::string& udn) -> std::optional<EventTarget> {
    if (udn != "u1") return std::nullopt;
    EventTarget t;
    t.device.set_name("Fake TV");
    t.device.set_udn("u1");
    t.host = "127.0.0.1";
    t.event_url = url;
    return t;
  };
  hooks.on_state = [&seen](const std::string&, const DeviceData&, const std::string& state) {
    std::lock_guard lock(seen.mu);
    seen.states.push_back(state);
  };
  // The first result tells the test that the subscription was answered and its SID stored.
  hooks.on_result = [&seen](RendererEvents::ResultKind, int result, const DeviceData&) {
    std::lock_guard lock(seen.mu);
    seen.results.push_back(result);
  };
  return std::make_unique<RendererEvents>(std::move(hooks), options);
}

// Sends `request` to the listener from `source` and returns the status code.
int SendNotify(int port, const std::string& request, const char* source = "127.0.0.1") {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  test::SendText(fd.get(), request);
  test::Reply r = test::ParseReply(test::ReadUntilClosed(fd.get(), 3000ms));
  // The code is read after "HTTP/1.1 " (nine characters). A short or missing status line gives 0,
  // and a failed bind or connect gives -1.
  return r.status_line.size() > 12 ? std::atoi(r.status_line.c_str() + 9) : 0;
}

// A well-formed NOTIFY reporting state for instance 0 under the given SID and SEQ.
std::string StateNotify(const char* sid, int seq, const std::string& state) {
  return Notify(std::string("NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: ") + sid +
                    "\r\nSEQ: " + std::to_string(seq) + "\r\n",
                PropertySet(Event("<TransportState val=\"" + state + "\"/>")));
}

TEST(RendererEvents, SubscribesTakesOnlyItsOwnEventsAndUnsubscribes) {
  FakeEventService renderer(false);
  Seen seen;
  auto events = MakeEvents(renderer.url(), seen);
  // Start binds the listener; Want then subscribes in the background, so the request is read back
  // from the fake service.
  ASSERT_TRUE(events->Start("127.0.0.1"));
  events->Want("u1");
  const std::string subscribe = renderer.Request(1);
  EXPECT_EQ(subscribe.rfind("SUBSCRIBE /evt HTTP/1.1\r\n", 0), 0u) << subscribe;
  // The CALLBACK must name the listener's own port and its /events path.
  EXPECT_NE(
      subscribe.find("CALLBACK: <http://127.0.0.1:" + std::to_string(events->port()) + "/events>"),
      std::string::npos)
      << subscribe;
  EXPECT_NE(subscribe.find("NT: upnp:event"), std::string::npos);
  // The SID is known once the answer is read.
  for (int i = 0; i < 250; ++i) {
    {
      std::lock_guard lock(seen.mu);
      // Polls up to 250 × 20 ms = 5 s for the first result; NOTIFYs sent before the SID is known
      // would be refused.
      if (!seen.results.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const int port = events->port();
  EXPECT_EQ(SendNotify(port, StateNotify("uuid:sub-1", 0, "PLAYING")), 200);
  EXPECT_EQ(SendNotify(port, StateNotify("uuid:sub-1", 1, "STOPPED")), 200);
  // A SID other than the one granted is refused with 412, and so is the right SID from another
  // source address.
  EXPECT_EQ(SendNotify(port, StateNotify("uuid:other", 2, "PAUSED_PLAYBACK")), 412);
  EXPECT_EQ(SendNotify(port, StateNotify("uuid:sub-1", 3, "PAUSED_PLAYBACK"), "127.0.0.2"), 412);
  // SEQ 1 was already taken, so a second SEQ 1 is acknowledged with 200 but not applied.
  EXPECT_EQ(SendNotify(port, StateNotify("uuid:sub-1", 1, "PLAYING")),
            200);  // overtaken: no effect
  EXPECT_EQ(SendNotify(port, Notify("NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:sub-1\r\n"
                                    "SEQ: 4\r\n",
                                    "<e:propertyset><broken")),
            400);
  // An announced body over the limit is refused with 413 before any body is sent.
  EXPECT_EQ(SendNotify(port, "NOTIFY / HTTP/1.1\r\nContent-Length: 999999\r\n\r\n"), 413);
  events->Shutdown();
  const std::string unsubscribe = renderer.Request(2);
  // Shutdown unsubscribes with the SID the renderer granted.
  EXPECT_EQ(unsubscribe.rfind("UNSUBSCRIBE /evt HTTP/1.1\r\n", 0), 0u) << unsubscribe;
  EXPECT_NE(unsubscribe.find("SID: uuid:sub-1"), std::string::npos);
  std::lock_guard lock(seen.mu);
  // Only the first two accepted events produce states; the repeated SEQ and the refused requests
  // add none.
  EXPECT_EQ(seen.states, (std::vector<std::string>{"PLAYING", "STOPPED"}));
  EXPECT_EQ(seen.results, (std::vector<int>{0, 0}));
  // events_taken counts only the applied NOTIFYs.
  EXPECT_EQ(events->events_taken(), 2u);
}

TEST(RendererEvents, RenewsBeforeTheGrantedTimeRunsOut) {
  FakeEventService renderer(false, "Second-4");
  Seen seen;
  RendererEvents::Options options;
  // min_s is lowered so the 4 s grant is not clamped up to the default minimum.
  options.min_s = 1;
  auto events = MakeEvents(renderer.url(), seen, options);
  ASSERT_TRUE(events->Start("127.0.0.1"));
  const auto t0 = std::chrono::steady_clock::now();
  events->Want("u1");
  ASSERT_FALSE(renderer.Request(1).empty());
  // The second request must be a renewal: a SUBSCRIBE with the SID and no CALLBACK, sent before
  // the 4 s grant runs out.
  const std::string renewal = renderer.Request(2);
  const auto after = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(renewal.rfind("SUBSCRIBE /evt HTTP/1.1\r\n", 0), 0u) << renewal;
  EXPECT_NE(renewal.find("SID: uuid:sub-1"), std::string::npos) << renewal;
  EXPECT_EQ(renewal.find("CALLBACK:"), std::string::npos) << renewal;
  EXPECT_LT(after, 4s);  // within the 4 s granted
}

TEST(RendererEvents, ARendererThatNeverAnswersHoldsTheEndBriefly) {
  FakeEventService renderer(true);
  Seen seen;
  auto events = MakeEvents(renderer.url(), seen);
  ASSERT_TRUE(events->Start("127.0.0.1"));
  events->Want("u1");
  ASSERT_FALSE(renderer.Request(1).empty());  // the subscription is under way
  // The subscription request is still unanswered when the timer starts.
  const auto t0 = std::chrono::steady_clock::now();
  events->Shutdown();
  // Shutdown must not wait on the unanswered subscription for more than 2.5 s, and no state may be
  // reported.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(seen.states.empty());
}

}  // namespace
}  // namespace kv::upnpdmc
