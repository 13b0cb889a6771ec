#include "upnpdmc/libupnp/xml_reader.h"

#include <ixml.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "upnpdmc/upnpdmc_text.h"

namespace kv::upnpdmc {
namespace {

struct DocFree {
  void operator()(IXML_Document* d) const { ixmlDocument_free(d); }
};
using DocPtr = std::unique_ptr<IXML_Document, DocFree>;

std::string_view LocalName(IXML_Node* n) {
  const char* name = ixmlNode_getNodeName(n);
  if (!name) return {};
  std::string_view v(name);
  size_t colon = v.rfind(':');
  return colon == std::string_view::npos ? v : v.substr(colon + 1);
}

bool IsElement(IXML_Node* n) {
  return ixmlNode_getNodeType(n) == eELEMENT_NODE;
}

// The concatenated text children of an element, cut to `max`, trimmed.
std::string TextOf(IXML_Node* el, size_t max) {
  std::string out;
  for (IXML_Node* c = ixmlNode_getFirstChild(el); c; c = ixmlNode_getNextSibling(c)) {
    unsigned short t = ixmlNode_getNodeType(c);
    if (t != eTEXT_NODE && t != eCDATA_SECTION_NODE) continue;
    const char* v = ixmlNode_getNodeValue(c);
    if (v) out += v;
    if (out.size() > max) break;
  }
  size_t b = out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(" \t\r\n");
  return CutUtf8(std::string_view(out).substr(b, e - b + 1), max);
}

IXML_Node* Child(IXML_Node* el, std::string_view local) {
  for (IXML_Node* c = ixmlNode_getFirstChild(el); c; c = ixmlNode_getNextSibling(c)) {
    if (IsElement(c) && LocalName(c) == local) return c;
  }
  return nullptr;
}

std::string ChildText(IXML_Node* el, std::string_view local, size_t max) {
  IXML_Node* c = Child(el, local);
  return c ? TextOf(c, max) : std::string();
}

DocPtr Parse(std::string_view xml, const XmlLimits& limits, std::string* error) {
  if (!XmlShapeWithin(xml, limits.max_depth, limits.max_elements)) {
    if (error) *error = "XML nested too deeply or too many elements";
    return nullptr;
  }
  std::string text(xml);  // the parser wants a terminated buffer
  if (text.find('\0') != std::string::npos) {
    if (error) *error = "XML contains a NUL byte";
    return nullptr;
  }
  IXML_Document* doc = nullptr;
  if (ixmlParseBufferEx(text.c_str(), &doc) != IXML_SUCCESS || !doc) {
    if (error) *error = "malformed XML";
    return nullptr;
  }
  return DocPtr(doc);
}

bool IsMediaRendererType(std::string_view type) {
  return type.rfind("urn:schemas-upnp-org:device:MediaRenderer:", 0) == 0;
}

// Depth-first search, without recursion, for the first MediaRenderer device.
IXML_Node* FindRendererDevice(IXML_Node* root, size_t max_text) {
  std::vector<IXML_Node*> stack{root};
  while (!stack.empty()) {
    IXML_Node* n = stack.back();
    stack.pop_back();
    if (LocalName(n) == "device" && IsMediaRendererType(ChildText(n, "deviceType", max_text))) {
      return n;
    }
    std::vector<IXML_Node*> kids;
    for (IXML_Node* c = ixmlNode_getFirstChild(n); c; c = ixmlNode_getNextSibling(c)) {
      if (IsElement(c)) kids.push_back(c);
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return nullptr;
}

}  // namespace

std::optional<RendererDescription> ParseRendererDescription(std::string_view xml,
                                                            const XmlLimits& limits,
                                                            std::string* error) {
  DocPtr doc = Parse(xml, limits, error);
  if (!doc) return std::nullopt;
  IXML_Node* root = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node*>(doc.get()));
  while (root && !IsElement(root)) root = ixmlNode_getNextSibling(root);
  if (!root || LocalName(root) != "root") {
    if (error) *error = "no root element";
    return std::nullopt;
  }
  IXML_Node* dev = FindRendererDevice(root, limits.max_text);
  if (!dev) {
    if (error) *error = "no MediaRenderer device";
    return std::nullopt;
  }
  RendererDescription d;
  d.device_type = ChildText(dev, "deviceType", limits.max_text);
  d.friendly_name = ChildText(dev, "friendlyName", limits.max_text);
  d.udn = ChildText(dev, "UDN", limits.max_text);
  d.url_base = ChildText(root, "URLBase", limits.max_text);
  if (IXML_Node* list = Child(dev, "serviceList")) {
    for (IXML_Node* s = ixmlNode_getFirstChild(list); s; s = ixmlNode_getNextSibling(s)) {
      if (!IsElement(s) || LocalName(s) != "service") continue;
      std::string type = ChildText(s, "serviceType", limits.max_text);
      std::string control = ChildText(s, "controlURL", limits.max_text);
      if (control.empty()) continue;
      if (d.avtransport_control.empty() &&
          type.rfind("urn:schemas-upnp-org:service:AVTransport:", 0) == 0) {
        d.avtransport_type = type;
        d.avtransport_control = control;
      } else if (d.rendering_control.empty() &&
                 type.rfind("urn:schemas-upnp-org:service:RenderingControl:", 0) == 0) {
        d.rendering_type = type;
        d.rendering_control = control;
      }
    }
  }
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
  DocPtr doc = Parse(xml, limits, error);
  if (!doc) return std::nullopt;
  IXML_Node* env = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node*>(doc.get()));
  while (env && !IsElement(env)) env = ixmlNode_getNextSibling(env);
  IXML_Node* body = env && LocalName(env) == "Envelope" ? Child(env, "Body") : nullptr;
  if (!body) {
    if (error) *error = "no SOAP body";
    return std::nullopt;
  }
  IXML_Node* first = ixmlNode_getFirstChild(body);
  while (first && !IsElement(first)) first = ixmlNode_getNextSibling(first);
  if (!first) {
    if (error) *error = "empty SOAP body";
    return std::nullopt;
  }
  SoapAnswer a;
  if (LocalName(first) == "Fault") {
    a.fault = true;
    IXML_Node* detail = Child(first, "detail");
    IXML_Node* upnp_error = detail ? Child(detail, "UPnPError") : nullptr;
    std::string code = upnp_error ? ChildText(upnp_error, "errorCode", 16) : std::string();
    char* end = nullptr;
    long v = code.empty() ? 0 : std::strtol(code.c_str(), &end, 10);
    a.error_code = (end && *end == '\0' && v > 0 && v < 100000) ? static_cast<int>(v) : 0;
    return a;
  }
  for (IXML_Node* c = ixmlNode_getFirstChild(first); c; c = ixmlNode_getNextSibling(c)) {
    if (!IsElement(c)) continue;
    a.values.emplace(std::string(LocalName(c)), TextOf(c, limits.max_text));
  }
  return a;
}

}  // namespace kv::upnpdmc
