#include "upnpdmc/libupnp/renderer_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upnpdmc/libupnp/xml_reader.h"

namespace kv::upnpdmc {
namespace {

// A property set whose LastChange carries `event` escaped, as renderers send it.
std::string PropertySet(const std::string& event) {
  std::string escaped;
  for (char c : event) {
    if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else if (c == '&') escaped += "&amp;";
    else if (c == '"') escaped += "&quot;";
    else escaped += c;
  }
  return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
         "<e:property><LastChange>" + escaped + "</LastChange></e:property></e:propertyset>";
}

std::string Event(const std::string& instance_inner, const char* id = "0") {
  return std::string("<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"") +
         id + "\">" + instance_inner + "</InstanceID></Event>";
}

TEST(TransportEventReading, Table) {
  const std::string deep = std::string(200, '<') ;  // not XML at all
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "<a>";
  for (int i = 0; i < 100; ++i) nested += "</a>";
  struct Row {
    const char* what;
    std::string body;
    std::optional<std::string> want;
  } rows[] = {
      {"a state among other values",
       PropertySet(Event("<TransportState val=\"STOPPED\"/><CurrentTrackMetaData val=\"&lt;DIDL-Lite/&gt;\"/>")),
       "STOPPED"},
      {"LastChange as CDATA",
       "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange><![CDATA[" +
           Event("<TransportState val=\"PLAYING\"/>") + "]]></LastChange></e:property></e:propertyset>",
       "PLAYING"},
      {"a change without the state", PropertySet(Event("<Volume val=\"20\"/>")), ""},
      {"another instance only", PropertySet(Event("<TransportState val=\"PLAYING\"/>", "1")), ""},
      {"no LastChange",
       "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><Other>1</Other>"
       "</e:property></e:propertyset>",
       ""},
      {"not a state word", PropertySet(Event("<TransportState val=\"PLAYING\r\nX\"/>")), ""},
      {"lower case", PropertySet(Event("<TransportState val=\"playing\"/>")), ""},
      {"an overlong word", PropertySet(Event("<TransportState val=\"" + std::string(40, 'A') + "\"/>")),
       ""},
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
    EXPECT_EQ(ParseTransportEvent(r.body, XmlLimits{}, &error), r.want) << r.what;
  }
}

TEST(TransportStateMerge, AChangeIsToldOnceWhicheverWayComesFirst) {
  TransportStateMerge m;
  // Polling alone: every answer is delivered as it is.
  auto t = m.PollSent("a");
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
  EXPECT_EQ(m.OnPoll("a", t, "PLAYING"), "STOPPED");
  // The next poll tells what the renderer says again.
  t = m.PollSent("a");
  EXPECT_EQ(m.OnPoll("a", t, "PLAYING"), "PLAYING");
  EXPECT_EQ(m.OnEvent("a", "STOPPED"), "STOPPED");
  // Renderers do not mix.
  t = m.PollSent("b");
  EXPECT_EQ(m.OnEvent("a", "PLAYING"), "PLAYING");
  EXPECT_EQ(m.OnPoll("b", t, "PAUSED_PLAYBACK"), "PAUSED_PLAYBACK");
}

std::string Notify(const std::string& headers, const std::string& body) {
  return "NOTIFY /events HTTP/1.1\r\nHOST: 10.77.0.1:4000\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(NotifyRequests, Table) {
  const std::string ok = "NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:1-2\r\nSEQ: 7\r\n";
  struct Row {
    const char* what;
    std::string request;
    int status;  // 0: accepted
  } rows[] = {
      {"an event", Notify(ok, "<x/>"), 0},
      {"header names in any case",
       Notify("nt: upnp:event\r\nnts: upnp:propchange\r\nsid:  uuid:1-2 \r\nseq: 7\r\n", "<x/>"), 0},
      {"no SID", Notify("NT: upnp:event\r\nNTS: upnp:propchange\r\n", "<x/>"), 412},
      {"a SID with a control character",
       Notify("NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:\x01\r\n", ""), 412},
      {"another NTS", Notify("NT: upnp:event\r\nNTS: upnp:other\r\nSID: uuid:1\r\n", ""), 412},
      {"another method", "GET /events HTTP/1.1\r\n\r\n", 405},
      {"SEQ not a number", Notify("NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:1\r\nSEQ: -1\r\n", ""),
       400},
      {"chunked", Notify(ok + "Transfer-Encoding: chunked\r\n", ""), 400},
      {"Content-Length not a number", "NOTIFY / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"body shorter than announced", "NOTIFY / HTTP/1.1\r\n" + ok + "Content-Length: 10\r\n\r\nabc", 400},
      {"too large", "NOTIFY / HTTP/1.1\r\n" + ok + "Content-Length: 70000\r\n\r\n", 413},
      {"no request line version", "NOTIFY\r\n\r\n", 400},
      {"head without end", "NOTIFY / HTTP/1.1\r\nSID: x", 400},
  };
  for (const Row& r : rows) {
    auto parsed = ParseNotifyRequest(r.request, 64 * 1024);
    if (r.status == 0) {
      ASSERT_TRUE(std::holds_alternative<NotifyRequest>(parsed)) << r.what;
      const auto& n = std::get<NotifyRequest>(parsed);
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
  EXPECT_FALSE(NotifyRequestComplete(full.substr(0, 20), 1024));
  EXPECT_FALSE(NotifyRequestComplete(full.substr(0, full.size() - 1), 1024));
  EXPECT_TRUE(NotifyRequestComplete(full, 1024));
  // Announcing more than may come is complete enough to be refused at once.
  EXPECT_TRUE(NotifyRequestComplete("NOTIFY / HTTP/1.1\r\nContent-Length: 9999\r\n\r\n", 1024));
  EXPECT_TRUE(NotifyRequestComplete(std::string(9000, 'a'), 1024));
}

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
