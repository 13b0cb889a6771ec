/*
 * Tests the text helpers used to talk to renderers: UPnP time parsing and formatting, seek target
 * checks, SOAP envelope and SOAPACTION building, XML shape bounds, UTF-8 cutting and uuid prefix
 * stripping. Each helper is a pure function, checked against tables of inputs.
 */
#include "upnpdmc/upnpdmc_text.h"

#include <gtest/gtest.h>

namespace kv::upnpdmc {
namespace {

// "01:02:03" is 3600 + 120 + 3 = 3723, and "123:00:01" is 123 × 3600 + 1 = 442801. A fraction
// after the seconds is dropped, whether decimal or a ratio. Spaces around the value are trimmed.
// Minutes or seconds of 60, negative hours, two fields or an overlong hour count are refused.
TEST(UpnpTime, ParseTable) {
  struct Case {
    const char* text;
    std::optional<uint64_t> seconds;
  } cases[] = {
      {"00:00:00", 0},
      {"0:00:05", 5},
      {"01:02:03", 3723},
      {"00:45:10", 2710},
      {"123:00:01", 442801},
      {"00:01:30.500", 90},
      {"00:01:30.1/2", 90},
      {" 00:00:07 ", 7},
      {"NOT_IMPLEMENTED", std::nullopt},
      {"", std::nullopt},
      {"00:60:00", std::nullopt},
      {"00:00:60", std::nullopt},
      {"-1:00:00", std::nullopt},
      {"00:00", std::nullopt},
      {"00:00:00.x", std::nullopt},
      {"1234567890:00:00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUpnpTime(c.text), c.seconds) << c.text;
}

// Hours are padded to two digits but may grow, so 360000 s gives "100:00:00". Seek targets are
// stricter than parsing: minutes and seconds need two digits, no trailing text is allowed, and the
// hour count is bounded.
TEST(UpnpTime, FormatAndSeekTargets) {
  EXPECT_EQ(FormatUpnpTime(0), "00:00:00");
  EXPECT_EQ(FormatUpnpTime(2710), "00:45:10");
  EXPECT_EQ(FormatUpnpTime(3723), "01:02:03");
  EXPECT_EQ(FormatUpnpTime(360000), "100:00:00");
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"00:45:10", true},  {"100:00:00", true},    {"0:00:01", true},
               {"00:60:00", false}, {"00:00:5", false},     {"aa:00:00", false},
               {"", false},         {"00:00:00<x>", false}, {"1234567:00:00", false}};
  for (const Case& c : cases) EXPECT_EQ(IsValidSeekTarget(c.text), c.valid) << c.text;
}

// Each argument is escaped once as it goes into the envelope. The '&' in the URL becomes "&amp;",
// and the DIDL metadata is escaped as text with its quotes and apostrophes. No "&amp;amp;" may
// appear anywhere.
TEST(SoapBuilding, ArgumentsAreEscapedExactlyOnce) {
  const std::string didl =
      "<DIDL-Lite xmlns=\"urn:x\"><item><dc:title>Tom & Jerry's</dc:title></item></DIDL-Lite>";
  std::string env =
      BuildSoapEnvelope("urn:schemas-upnp-org:service:AVTransport:1", "SetAVTransportURI",
                        {{"InstanceID", "0"},
                         {"CurrentURI", "http://10.0.0.1:56789/_61.mp4?a=1&b=2"},
                         {"CurrentURIMetaData", didl}});
  EXPECT_NE(env.find("<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:"
                     "AVTransport:1\"><InstanceID>0</InstanceID>"),
            std::string::npos);
  EXPECT_NE(env.find("<CurrentURI>http://10.0.0.1:56789/_61.mp4?a=1&amp;b=2</CurrentURI>"),
            std::string::npos);
  EXPECT_NE(env.find("<CurrentURIMetaData>&lt;DIDL-Lite xmlns=&quot;urn:x&quot;&gt;&lt;item&gt;"
                     "&lt;dc:title&gt;Tom &amp; Jerry&apos;s&lt;/dc:title&gt;"),
            std::string::npos);
  EXPECT_EQ(env.find("&amp;amp;"), std::string::npos);
  // The SOAPACTION value is the service type, '#' and the action name, all in double quotes.
  EXPECT_EQ(SoapActionHeader("urn:schemas-upnp-org:service:AVTransport:1", "Play"),
            "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
}

TEST(XmlShape, DepthAndElementBounds) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  // The arguments are the text, the largest depth and the largest element count. A hundred nested
  // levels fail at 48 and pass at 100, so a depth equal to the limit is allowed.
  EXPECT_FALSE(XmlShapeWithin(deep, 48, 4096));
  EXPECT_TRUE(XmlShapeWithin(deep, 100, 4096));
  std::string wide = "<r>";
  for (int i = 0; i < 5000; ++i) wide += "<a/>";
  wide += "</r>";
  // "<r>" plus 5000 children is 5001 elements, over 4096 and under 6000.
  EXPECT_FALSE(XmlShapeWithin(wide, 48, 4096));
  EXPECT_TRUE(XmlShapeWithin(wide, 48, 6000));
  // Tags inside comments, CDATA and attribute values do not count.
  EXPECT_TRUE(
      XmlShapeWithin("<?xml version=\"1.0\"?><!-- <a><a><a> --><r x=\"<a><a>\">"
                     "<![CDATA[<a><a><a>]]></r>",
                     1, 10));
}

// CutUtf8 keeps at most n bytes and backs off to a character boundary. The 3-byte character starts
// at byte 2, so a cut at 4 drops it whole and a cut at 5 keeps it. StripUuidScheme removes "uuid:"
// in either case and leaves other text as it is.
TEST(Utf8, CutKeepsWholeCharactersAndUuidSchemeIsStripped) {
  EXPECT_EQ(CutUtf8("abcdef", 4), "abcd");
  EXPECT_EQ(CutUtf8("ab\xE7\x94\xB5", 4), "ab");  // a 3-byte character is not split
  EXPECT_EQ(CutUtf8("ab\xE7\x94\xB5", 5), "ab\xE7\x94\xB5");
  EXPECT_EQ(StripUuidScheme("uuid:5c1e"), "5c1e");
  EXPECT_EQ(StripUuidScheme("UUID:5c1e"), "5c1e");
  EXPECT_EQ(StripUuidScheme("5c1e"), "5c1e");
}

}  // namespace
}  // namespace kv::upnpdmc
