/*
 * Builds SOAP requests and checks the text that comes back from a renderer, without any UPnP
 * stack. BuildSoapEnvelope and SoapActionHeader turn one action and its arguments into the request
 * body and its header, with XmlEscape applied to the values. ParseUpnpTime, FormatUpnpTime and
 * IsValidSeekTarget convert between seconds and the "H:MM:SS" text UPnP uses. XmlShapeWithin is a
 * cheap tag scan that bounds depth and element count before any parser sees the text. The
 * anonymous helpers are only called after the caller has checked that the text is all digits or
 * that the offset lies inside the string.
 */
#include "upnpdmc/upnpdmc_text.h"

#include <cctype>
#include <cstdio>

namespace kv::upnpdmc {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Callers pass only text that AllDigits accepted and that has at most 9 digits, so the result
// stays far below the uint64 limit.
uint64_t ToNumber(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// Only called with `at` pointing at a '<' that was found, so `s.size() - at` cannot wrap below
// zero.
bool StartsWith(std::string_view s, size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && s.substr(at, prefix.size()) == prefix;
}

}  // namespace

std::string XmlEscape(std::string_view text) {
  std::string out;
  // The one-eighth extra is room for a few entities, so most inputs never need a second
  // allocation.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string BuildSoapEnvelope(std::string_view service_type, std::string_view action,
                              const SoapArgs& args) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  // The action and the argument names are written as given, so callers must pass valid element
  // names; only the service type and the values are escaped.
  out.append(action);
  out += " xmlns:u=\"";
  out += XmlEscape(service_type);
  out += "\">";
  for (const auto& [name, value] : args) {
    out += '<';
    out += name;
    out += '>';
    out += XmlEscape(value);
    out += "</";
    out += name;
    out += '>';
  }
  out += "</u:";
  out.append(action);
  out += "></s:Body></s:Envelope>";
  return out;
}

std::string SoapActionHeader(std::string_view service_type, std::string_view action) {
  std::string out = "\"";
  out.append(service_type);
  out += '#';
  out.append(action);
  out += '"';
  return out;
}

// The fraction is only checked, never added, so the result is whole seconds: "1:02:03.5" gives
// 3600 + 120 + 3 = 3723. "NOT_IMPLEMENTED" and empty text have no ':' and so yield nullopt.
std::optional<uint64_t> ParseUpnpTime(std::string_view text) {
  // Leading/trailing blanks are tolerated; a sign is not.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  size_t dot = text.find('.');
  std::string_view hms = text.substr(0, dot);
  if (dot != std::string_view::npos) {
    std::string_view frac = text.substr(dot + 1);
    size_t slash = frac.find('/');
    if (slash == std::string_view::npos) {
      if (!AllDigits(frac)) return std::nullopt;
    } else if (!AllDigits(frac.substr(0, slash)) || !AllDigits(frac.substr(slash + 1))) {
      return std::nullopt;
    }
  }
  size_t c1 = hms.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  size_t c2 = hms.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  std::string_view h = hms.substr(0, c1), m = hms.substr(c1 + 1, c2 - c1 - 1),
                   s = hms.substr(c2 + 1);
  // Hours are capped at 9 digits to keep the later multiplication from overflowing. Minutes and
  // seconds may be a single digit, as in "0:5:7".
  if (!AllDigits(h) || h.size() > 9 || !AllDigits(m) || m.size() > 2 || !AllDigits(s) ||
      s.size() > 2) {
    return std::nullopt;
  }
  uint64_t mm = ToNumber(m), ss = ToNumber(s);
  if (mm > 59 || ss > 59) return std::nullopt;
  return ToNumber(h) * 3600 + mm * 60 + ss;
}

std::string FormatUpnpTime(uint64_t seconds) {
  char buf[40];
  // Seconds 3723 give "01:02:03". Hours are not taken modulo anything, so 360000 seconds give
  // "100:00:00".
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60));
  return buf;
}

bool IsValidSeekTarget(std::string_view text) {
  size_t c1 = text.find(':');
  // A colon at 0 means no hours, and a colon past index 6 means more than 6 hour digits.
  // "123:04:05" passes, but ":04:05" and "1:4:05" fail because the part after the first colon must
  // be exactly "MM:SS".
  if (c1 == std::string_view::npos || c1 == 0 || c1 > 6) return false;
  std::string_view rest = text.substr(c1 + 1);
  if (rest.size() != 5 || rest[2] != ':') return false;
  std::string_view h = text.substr(0, c1), m = rest.substr(0, 2), s = rest.substr(3);
  if (!AllDigits(h) || !AllDigits(m) || !AllDigits(s)) return false;
  return ToNumber(m) < 60 && ToNumber(s) < 60;
}

// For example, "<a><b/></a>" counts 2 elements and reaches depth 1, because a self-closing tag
// counts as an element but adds no depth.
bool XmlShapeWithin(std::string_view xml, int max_depth, int max_elements) {
  int depth = 0;
  int elements = 0;
  size_t i = 0;
  const size_t n = xml.size();
  while (i < n) {
    size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos) break;
    if (StartsWith(xml, lt, "<!--")) {
      size_t end = xml.find("-->", lt + 4);
      if (end == std::string_view::npos) return true;  // the parser rejects it
      i = end + 3;
      continue;
    }
    if (StartsWith(xml, lt, "<![CDATA[")) {
      size_t end = xml.find("]]>", lt + 9);
      if (end == std::string_view::npos) return true;
      i = end + 3;
      continue;
    }
    if (StartsWith(xml, lt, "<?") || StartsWith(xml, lt, "<!")) {
      size_t end = xml.find('>', lt + 2);
      if (end == std::string_view::npos) return true;
      i = end + 1;
      continue;
    }
    // An element tag; find its end outside quoted attribute values.
    size_t j = lt + 1;
    char quote = 0;
    // Quotes are tracked so that a '>' inside an attribute value does not end the tag early.
    for (; j < n; ++j) {
      char c = xml[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (j >= n) return true;  // unterminated tag: the parser rejects it
    if (lt + 1 < n && xml[lt + 1] == '/') {
      // A closing tag seen at depth 0 is ignored, so an unbalanced "</x>" cannot push depth below
      // zero and allow more nesting later.
      if (depth > 0) --depth;
    } else {
      if (++elements > max_elements) return false;
      if (xml[j - 1] != '/' && ++depth > max_depth) return false;
    }
    i = j + 1;
  }
  return true;
}

std::string CutUtf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t n = max_bytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

std::string StripUuidScheme(std::string_view udn) {
  if (udn.size() >= 5 && std::tolower(static_cast<unsigned char>(udn[0])) == 'u' &&
      std::tolower(static_cast<unsigned char>(udn[1])) == 'u' &&
      std::tolower(static_cast<unsigned char>(udn[2])) == 'i' &&
      std::tolower(static_cast<unsigned char>(udn[3])) == 'd' && udn[4] == ':') {
    udn.remove_prefix(5);
  }
  return std::string(udn);
}

}  // namespace kv::upnpdmc
