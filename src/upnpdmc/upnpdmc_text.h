// Text helpers of the media-controller library that need no UPnP stack:
// SOAP request building, XML escaping, UPnP time values, and the cheap
// checks that run before an answer is handed to the XML parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::upnpdmc {

// Escapes the five XML special characters so the text can stand as element
// content or an attribute value.
std::string XmlEscape(std::string_view text);

using SoapArgs = std::vector<std::pair<std::string, std::string>>;

// The SOAP envelope of one action; every argument value is escaped once.
std::string BuildSoapEnvelope(std::string_view service_type, std::string_view action,
                              const SoapArgs& args);
// The SOAPACTION header value: "\"<service type>#<action>\"".
std::string SoapActionHeader(std::string_view service_type, std::string_view action);

// A UPnP time value "H+:MM:SS" with an optional fraction (".F+" or ".F0/F1")
// in seconds; nullopt for "NOT_IMPLEMENTED", empty or malformed text.
std::optional<uint64_t> ParseUpnpTime(std::string_view text);
// Seconds as "%02d:%02d:%02d" (hours, minutes, seconds); hours grow beyond 99.
std::string FormatUpnpTime(uint64_t seconds);
// True for a seek target the library sends: digits ":" two digits ":" two
// digits, minutes and seconds below 60, at most 6 hour digits.
bool IsValidSeekTarget(std::string_view text);

// True when the XML text nests elements no deeper than `max_depth` and holds
// at most `max_elements` elements. A cheap scan over tags (comments,
// processing instructions and CDATA skipped) run before parsing, so deeply
// nested or huge trees never reach the parser (whose tree walks recurse).
bool XmlShapeWithin(std::string_view xml, int max_depth, int max_elements);

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view text, size_t max_bytes);

// "uuid:abc" -> "abc"; other text unchanged (scheme compared ignoring case).
std::string StripUuidScheme(std::string_view udn);

}  // namespace kv::upnpdmc
