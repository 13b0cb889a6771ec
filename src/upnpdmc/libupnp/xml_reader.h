// Reading the XML a renderer sends: its device description and its SOAP
// answers. Parsed with pugixml after the shape checks of upnpdmc_text.h; no
// parser type leaks out of this header.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv::upnpdmc {

struct XmlLimits {
  int max_depth = 48;
  int max_elements = 4096;
  size_t max_text = 4096;  // longest element text kept
};

// What the library needs from a MediaRenderer device description. URLs are
// as written in the description (resolve them with ResolveUrl).
struct RendererDescription {
  std::string device_type;
  std::string friendly_name;
  std::string udn;  // as written, e.g. "uuid:..."
  std::string url_base;
  std::string avtransport_type;
  std::string avtransport_control;
  std::string avtransport_events;  // eventSubURL; empty when the renderer sends no events
  std::string rendering_type;
  std::string rendering_control;
  std::string connection_type;  // ConnectionManager; both empty when it is missing
  std::string connection_control;
};

// Finds the first MediaRenderer device (the root device or an embedded one)
// and its AVTransport and RenderingControl services. nullopt, with a reason in
// `error`, for malformed or oversized XML, no MediaRenderer device, no UDN, or
// no AVTransport control URL.
std::optional<RendererDescription> ParseRendererDescription(std::string_view xml,
                                                            const XmlLimits& limits,
                                                            std::string* error);

// A SOAP answer: the values of the action's response element (by local
// name), or the UPnP error code of a fault.
struct SoapAnswer {
  bool fault = false;
  int error_code = 0;  // UPnPError/errorCode of a fault; 0 when absent or unreadable
  std::map<std::string, std::string> values;
};
std::optional<SoapAnswer> ParseSoapAnswer(std::string_view xml, const XmlLimits& limits,
                                          std::string* error);

// The transport state a GENA NOTIFY body tells: the TransportState of
// instance 0 in the LastChange of AVTransport's property set. An empty
// string when the event carries no such value (or one that is not a state
// word); nullopt, with a reason in `error`, for a malformed or oversized body
// or LastChange. The LastChange text is XML itself and goes through the same
// limits.
std::optional<std::string> ParseTransportEvent(std::string_view xml, const XmlLimits& limits,
                                               std::string* error);

}  // namespace kv::upnpdmc
