/*
 * Reads three kinds of UPnP XML with pugixml: a device description, a SOAP action answer and an
 * AVTransport event. Each public function first goes through Parse, which checks depth and element
 * count, refuses NUL bytes, refuses text or a second element at the top level, and returns the
 * single top element. Elements are matched by local name only, so any namespace prefix is ignored.
 * Text is read through TextOf, bounded and trimmed, and the event's LastChange text is parsed
 * again as a document of its own.
 */
#include "upnpdmc/libupnp/xml_reader.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <vector>

#include "upnpdmc/upnpdmc_text.h"

namespace kv::upnpdmc {
namespace {

// pugixml owns every node in its document object, on success and on every
// error path alike (libupnp's own ixml parser leaks the nodes it built when
// it gives up part way).
using Node = pugi::xml_node;

// Drops everything up to the last colon, so "s:Envelope" gives "Envelope"; the namespace URI
// itself is never checked.
std::string_view LocalName(Node n) {
  std::string_view v(n.name());
  size_t colon = v.rfind(':');
  return colon == std::string_view::npos ? v : v.substr(colon + 1);
}

bool IsElement(Node n) { return n.type() == pugi::node_element; }

// The concatenated text children of an element, cut to `max`, trimmed.
std::string TextOf(Node el, size_t max) {
  // Only direct text and CDATA children count, so text inside nested elements is left out; reading
  // stops once more than max bytes are gathered. For example, "  PLAYING\n" gives "PLAYING".
  std::string out;
  for (Node c = el.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
    out += c.value();
    if (out.size() > max) break;
  }
  size_t b = out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(" \t\r\n");
  // CutUtf8 shortens the trimmed text to max.
  return CutUtf8(std::string_view(out).substr(b, e - b + 1), max);
}

// Returns the first element child with that local name, or a null node.
Node Child(Node el, std::string_view local) {
  for (Node c = el.first_child(); c; c = c.next_sibling()) {
    if (IsElement(c) && LocalName(c) == local) return c;
  }
  return Node();
}

std::string ChildText(Node el, std::string_view local, size_t max) {
  Node c = Child(el, local);
  return c ? TextOf(c, max) : std::string();
}

// The first element at the top of a parsed document; null on any failure,
// with the reason in `error`.
Node Parse(pugi::xml_document& doc, std::string_view xml, const XmlLimits& limits,
           std::string* error) {
  // Checked on the raw text before pugixml builds any node.
  if (!XmlShapeWithin(xml, limits.max_depth, limits.max_elements)) {
    if (error) *error = "XML nested too deeply or too many elements";
    return Node();
  }
  // A NUL byte anywhere refuses the whole document.
  if (xml.find('\0') != std::string_view::npos) {
    if (error) *error = "XML contains a NUL byte";
    return Node();
  }
  // Entities are the five predefined ones and character references; a
  // DOCTYPE is skipped, never expanded. Parsed as a fragment so that text or
  // a second element beside the root is seen (and refused) below.
  pugi::xml_parse_result r =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_fragment,
                    pugi::encoding_utf8);
  Node root;
  // With default flags pugixml keeps neither the XML declaration, comments nor whitespace-only
  // text, so only real text or a second element trips these checks.
  for (Node c = doc.first_child(); c; c = c.next_sibling()) {
    if (IsElement(c)) {
      if (root) {
        r.status = pugi::status_no_document_element;  // two top-level elements
        break;
      }
      root = c;
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      r.status = pugi::status_no_document_element;  // text outside the root
      break;
    }
  }
  // A pugixml parse error and both top-level refusals give the same message.
  if (!r || !root) {
    if (error) *error = "malformed XML";
    return Node();
  }
  return root;
}

bool IsMediaRendererType(std::string_view type) {
  return type.rfind("urn:schemas-upnp-org:device:MediaRenderer:", 0) == 0;
}

// Depth-first search, without recursion, for the first MediaRenderer device.
Node FindRendererDevice(Node root, size_t max_text) {
  // Pre-order walk in document order: children are pushed in reverse so that the first child is
  // popped next. XmlShapeWithin has already bounded the depth.
  std::vector<Node> stack{root};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    // A device element matches by its deviceType prefix, any version; the root device is tried
    // before its embedded devices.
    if (LocalName(n) == "device" && IsMediaRendererType(ChildText(n, "deviceType", max_text))) {
      return n;
    }
    std::vector<Node> kids;
    for (Node c = n.first_child(); c; c = c.next_sibling()) {
      if (IsElement(c)) kids.push_back(c);
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return Node();
}

}  // namespace

std::optional<RendererDescription> ParseRendererDescription(std::string_view xml,
                                                            const XmlLimits& limits,
                                                            std::string* error) {
  pugi::xml_document doc;
  Node root = Parse(doc, xml, limits, error);
  if (!root) return std::nullopt;
  // The description's top element must be named root.
  if (LocalName(root) != "root") {
    if (error) *error = "no root element";
    return std::nullopt;
  }
  Node dev = FindRendererDevice(root, limits.max_text);
  if (!dev) {
    if (error) *error = "no MediaRenderer device";
    return std::nullopt;
  }
  RendererDescription d;
  d.device_type = ChildText(dev, "deviceType", limits.max_text);
  d.friendly_name = ChildText(dev, "friendlyName", limits.max_text);
  d.udn = ChildText(dev, "UDN", limits.max_text);
  // URLBase is read from root, not from the device, and may be empty.
  d.url_base = ChildText(root, "URLBase", limits.max_text);
  if (Node list = Child(dev, "serviceList")) {
    for (Node s = list.first_child(); s; s = s.next_sibling()) {
      if (!IsElement(s) || LocalName(s) != "service") continue;
      std::string type = ChildText(s, "serviceType", limits.max_text);
      std::string control = ChildText(s, "controlURL", limits.max_text);
      // A service without a controlURL is skipped and never counts as found.
      if (control.empty()) continue;
      // The first service of each kind wins and later ones of the same kind are ignored; only
      // AVTransport also keeps its eventSubURL.
      if (d.avtransport_control.empty() &&
          type.rfind("urn:schemas-upnp-org:service:AVTransport:", 0) == 0) {
        d.avtransport_type = type;
        d.avtransport_control = control;
        d.avtransport_events = ChildText(s, "eventSubURL", limits.max_text);
      } else if (d.rendering_control.empty() &&
                 type.rfind("urn:schemas-upnp-org:service:RenderingControl:", 0) == 0) {
        d.rendering_type = type;
        d.rendering_control = control;
      } else if (d.connection_control.empty() &&
                 type.rfind("urn:schemas-upnp-org:service:ConnectionManager:", 0) == 0) {
        d.connection_type = type;
        d.connection_control = control;
      }
    }
  }
  // UDN and AVTransport are required; RenderingControl and ConnectionManager may stay empty.
  if (d.udn.empty()) {
    if (error) *error = "device without UDN";
    return std::nullopt;
  }
  if (d.avtransport_control.empty()) {
    if (error) *error = "device without AVTransport service";
    return std::nullopt;
  }
  return d;
}

std::optional<SoapAnswer> ParseSoapAnswer(std::string_view xml, const XmlLimits& limits,
                                          std::string* error) {
  pugi::xml_document doc;
  Node env = Parse(doc, xml, limits, error);
  if (!env) return std::nullopt;
  Node body = LocalName(env) == "Envelope" ? Child(env, "Body") : Node();
  if (!body) {
    if (error) *error = "no SOAP body";
    return std::nullopt;
  }
  // The first element inside Body is either a Fault or the action's response element.
  Node first = body.first_child();
  while (first && !IsElement(first)) first = first.next_sibling();
  if (!first) {
    if (error) *error = "empty SOAP body";
    return std::nullopt;
  }
  SoapAnswer a;
  if (LocalName(first) == "Fault") {
    a.fault = true;
    Node detail = Child(first, "detail");
    Node upnp_error = detail ? Child(detail, "UPnPError") : Node();
    // errorCode is read only from detail/UPnPError, cut to 16 bytes.
    std::string code = upnp_error ? ChildText(upnp_error, "errorCode", 16) : std::string();
    char* end = nullptr;
    long v = code.empty() ? 0 : std::strtol(code.c_str(), &end, 10);
    // Only a whole decimal in 1..99999 is kept, otherwise 0: "402" gives 402, while "40x" and an
    // empty code give 0, since end stays null when strtol is not called.
    a.error_code = (end && *end == '\0' && v > 0 && v < 100000) ? static_cast<int>(v) : 0;
    return a;
  }
  for (Node c = first.first_child(); c; c = c.next_sibling()) {
    if (!IsElement(c)) continue;
    // Each element child of the response becomes a value under its local name, holding that
    // child's own text.
    a.values.emplace(std::string(LocalName(c)), TextOf(c, limits.max_text));
  }
  return a;
}

std::optional<std::string> ParseTransportEvent(std::string_view xml, const XmlLimits& limits,
                                               std::string* error) {
  // Longest transport state word accepted.
  constexpr size_t kMaxStateWord = 32;
  pugi::xml_document doc;
  Node set = Parse(doc, xml, limits, error);
  if (!set) return std::nullopt;
  if (LocalName(set) != "propertyset") {
    if (error) *error = "no property set";
    return std::nullopt;
  }
  // The LastChange value: escaped XML (or CDATA) of its own.
  std::string last_change;
  bool found = false;
  for (Node p = set.first_child(); p && !found; p = p.next_sibling()) {
    if (!IsElement(p) || LocalName(p) != "property") continue;
    if (Node lc = Child(p, "LastChange")) {
      // Limited only by the whole message's size, so the escaped inner document is never cut
      // short.
      last_change = TextOf(lc, xml.size());
      found = true;
    }
  }
  // A missing or empty LastChange is a valid event with nothing to tell, so it returns an empty
  // string rather than nullopt.
  if (last_change.empty()) return std::string();
  pugi::xml_document inner;
  // The inner document goes through the same checks and limits as the outer one.
  Node event = Parse(inner, last_change, limits, error);
  if (!event) return std::nullopt;
  if (LocalName(event) != "Event") {
    if (error) *error = "LastChange without Event";
    return std::nullopt;
  }
  for (Node inst = event.first_child(); inst; inst = inst.next_sibling()) {
    if (!IsElement(inst) || LocalName(inst) != "InstanceID") continue;
    // Only instance 0 is read; other instances are skipped.
    if (std::string_view(inst.attribute("val").value()) != "0") continue;
    Node ts = Child(inst, "TransportState");
    if (!ts) return std::string();
    std::string state = ts.attribute("val").value();
    // Only A to Z and underscore, 1 to 32 characters: "PLAYING" and "NO_MEDIA_PRESENT" pass, while
    // "Playing" gives an empty string.
    const bool word = !state.empty() && state.size() <= kMaxStateWord &&
                      state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
    return word ? state : std::string();
  }
  // An Event without instance 0 also yields an empty string.
  return std::string();
}

}  // namespace kv::upnpdmc
