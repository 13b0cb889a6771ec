/*
 * Tests three parts of the media-controller library's parsing: reading a UPnP device description
 * into renderer fields, reading a SOAP answer into values or a fault code, and resolving and
 * checking URLs. Descriptions are assembled from the Description helper and the shared kServices
 * list, so each case changes only the part it probes. Every hostile description must fail and
 * leave a non-empty error.
 */
#include "upnpdmc/libupnp/xml_reader.h"

#include <gtest/gtest.h>

#include "upnpdmc/libupnp/http_client.h"

namespace kv::upnpdmc {
namespace {

// Wraps the given device content in a description root. The URLBase element is added only when
// url_base is non-empty, so most cases carry no base at all.
std::string Description(const std::string& device_inner, const std::string& url_base = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>0</minor></specVersion>" +
         (url_base.empty() ? "" : "<URLBase>" + url_base + "</URLBase>") + "<device>" +
         device_inner + "</device></root>";
}

// Lists three services, with control URLs in three forms: a short absolute path, a longer absolute
// path and the relative "rc". The tests below expect each form back exactly as written, with no
// resolution against a base.
const char* kServices =
    "<serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<controlURL>/cm</controlURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<controlURL>/upnp/control/rendertransport1</controlURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
    "<controlURL>rc</controlURL></service></serviceList>";

TEST(DescriptionReading, RootRendererWithServices) {
  std::string xml =
      Description(std::string("<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
                              "<friendlyName>Living &amp; Room</friendlyName>"
                              "<UDN>uuid:5c1e07a2-9b4d-e3f1-7a08-000000000001</UDN>") +
                      kServices,
                  "http://10.77.0.2:49494/");
  std::string error;
  auto d = ParseRendererDescription(xml, {}, &error);
  ASSERT_TRUE(d) << error;
  // The &amp; entity in the friendly name comes back decoded.
  EXPECT_EQ(d->friendly_name, "Living & Room");
  EXPECT_EQ(d->udn, "uuid:5c1e07a2-9b4d-e3f1-7a08-000000000001");
  // URLBase is returned verbatim, trailing slash included.
  EXPECT_EQ(d->url_base, "http://10.77.0.2:49494/");
  EXPECT_EQ(d->avtransport_type, "urn:schemas-upnp-org:service:AVTransport:1");
  EXPECT_EQ(d->avtransport_control, "/upnp/control/rendertransport1");
  EXPECT_EQ(d->rendering_control, "rc");
  EXPECT_EQ(d->connection_type, "urn:schemas-upnp-org:service:ConnectionManager:1");
  EXPECT_EQ(d->connection_control, "/cm");
}

// The root device is not a renderer; the MediaRenderer:2 device sits in its deviceList. The name
// and UDN read back are the inner device's, which shows the reader descends into embedded devices
// and also accepts version 2 of the device type.
TEST(DescriptionReading, EmbeddedRendererIsFound) {
  std::string xml =
      Description(std::string("<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
                              "<UDN>uuid:root</UDN><deviceList><device>"
                              "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:2</deviceType>"
                              "<friendlyName>Inner</friendlyName><UDN>uuid:inner</UDN>") +
                  kServices + "</device></deviceList>");
  std::string error;
  auto d = ParseRendererDescription(xml, {}, &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->friendly_name, "Inner");
  EXPECT_EQ(d->udn, "uuid:inner");
}

// Each case must be refused with a non-empty error. Some are well formed but lack something the
// reader needs; others are not well-formed XML.
TEST(DescriptionReading, HostileDescriptionsAreRefused) {
  const std::string renderer =
      "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
      "<friendlyName>X</friendlyName>";
  std::string deep = "<a>";
  // Appends 5001 unclosed nested elements after otherwise valid content.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  // The NUL case passes an explicit length of 15, so the string keeps the embedded NUL and the
  // literal's terminator instead of ending at the NUL (6 + 1 + 7 characters plus 1).
  struct Case {
    const char* what;
    std::string xml;
  } cases[] = {
      {"no services", Description(renderer + "<UDN>uuid:x</UDN>")},
      {"no UDN", Description(renderer + kServices)},
      {"not a renderer",
       Description("<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                   "<UDN>uuid:x</UDN>" +
                   std::string(kServices))},
      {"deeply nested", Description(renderer + "<UDN>uuid:x</UDN>" + kServices + deep)},
      {"malformed", "<root><device><deviceType>"},
      // Text or a second element after the root: the reader once leaked the
      // nodes it had built for these (LeakSanitizer fails the test then).
      {"text after the root", Description(renderer + "<UDN>uuid:x</UDN>" + kServices) + "y"},
      {"second root", "<root></root><root></root>"},
      {"mismatched end tag", "<root><device>x</devise></root>"},
      {"undefined entity", "<root>&bad;</root>"},
      {"not XML", "\x01\x02garbage"},
      {"NUL inside", std::string("<root>\0</root>", 15)},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseRendererDescription(c.xml, {}, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(SoapReading, ValuesAndFaults) {
  std::string ok =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
      "<Track>1</Track><TrackDuration>0:01:00</TrackDuration><RelTime>0:00:21</RelTime>"
      "</u:GetPositionInfoResponse></s:Body></s:Envelope>";
  // A null error pointer is accepted.
  auto a = ParseSoapAnswer(ok, {}, nullptr);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->fault);
  // Values are keyed by each child element's name under the response element.
  EXPECT_EQ(a->values["TrackDuration"], "0:01:00");
  EXPECT_EQ(a->values["RelTime"], "0:00:21");

  // Builds a SOAP fault whose UPnPError detail carries the given errorCode text.
  auto fault = [](const std::string& code) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           code + "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  };
  // Only a plain non-negative number becomes the error code; "abc", "-5" and an empty code all
  // give 0.
  struct Case {
    std::string code;
    int expected;
  } cases[] = {{"701", 701}, {"714", 714}, {"abc", 0}, {"-5", 0}, {"", 0}};
  for (const Case& c : cases) {
    auto f = ParseSoapAnswer(fault(c.code), {}, nullptr);
    // A fault is still a successful parse, reported through the fault flag rather than an empty
    // result.
    ASSERT_TRUE(f) << c.code;
    EXPECT_TRUE(f->fault);
    EXPECT_EQ(f->error_code, c.expected) << c.code;
  }
  // A document that is not a SOAP envelope yields no answer at all.
  EXPECT_FALSE(ParseSoapAnswer("<html>401</html>", {}, nullptr));
}

// An absolute path keeps the base's scheme, host and port; a relative reference replaces the last
// path segment; a full URL is returned as is, even for another host.
TEST(Urls, ResolveAndHost) {
  struct Case {
    const char* base;
    const char* ref;
    const char* resolved;
  } cases[] = {
      {"http://10.77.0.2:49494/description.xml", "/upnp/control/x",
       "http://10.77.0.2:49494/upnp/control/x"},
      {"http://10.77.0.2:49494/dev/desc.xml", "ctl", "http://10.77.0.2:49494/dev/ctl"},
      {"http://10.77.0.2:49494/", "http://10.77.0.1:9/evil", "http://10.77.0.1:9/evil"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveUrl(c.base, c.ref), c.resolved) << c.ref;
  // HttpUrlHost returns only the host, without port, and only for http URLs; https, file and
  // non-URLs give nullopt.
  EXPECT_EQ(HttpUrlHost("http://10.77.0.2:49494/x"), "10.77.0.2");
  EXPECT_EQ(HttpUrlHost("https://10.77.0.2/x"), std::nullopt);
  EXPECT_EQ(HttpUrlHost("file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(HttpUrlHost("not a url"), std::nullopt);
}

}  // namespace
}  // namespace kv::upnpdmc
