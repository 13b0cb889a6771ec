// The library's HTTP exchanges with renderers (device descriptions and SOAP
// actions), on libcurl: plain HTTP only, no proxy, no redirects, bounded
// connect and answer time-outs, bounded answer size, abortable.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::upnpdmc {

struct HttpRequest {
  std::string url;
  bool post = false;
  std::string method;                // another method without a body (SUBSCRIBE, ...); empty: GET/POST
  std::string body;                  // POST body
  std::vector<std::string> headers;  // "Name: value"
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 20000;            // whole exchange, connect included
  size_t max_bytes = 64 * 1024;             // a longer answer fails with kUpnpDmcBadAnswer
  const std::atomic<bool>* stop = nullptr;  // set: the exchange is abandoned
};

struct HttpResponse {
  int error = 0;    // 0, or a negative UpnpDmcError
  long status = 0;  // HTTP status when an answer arrived
  std::string body;
  std::string detail;  // curl's message for the log
  // The answer's header lines, "Name: value" as sent without the line end;
  // at most kMaxHeaderLines lines, each cut to kMaxHeaderLine bytes.
  std::vector<std::string> headers;
  static constexpr size_t kMaxHeaderLines = 64;
  static constexpr size_t kMaxHeaderLine = 1024;
};

// The value of header `name` (letter case ignored) in `headers`, trimmed;
// nullopt when absent.
std::optional<std::string> HeaderValue(const std::vector<std::string>& headers,
                                       std::string_view name);

// Blocking; runs on the calling (library) thread.
HttpResponse HttpExchange(const HttpRequest& request);

// The host part of an absolute "http://" URL; nullopt for other schemes or
// unparsable text.
std::optional<std::string> HttpUrlHost(const std::string& url);

// `reference` resolved against `base` (RFC 3986); nullopt when either fails.
std::optional<std::string> ResolveUrl(const std::string& base, const std::string& reference);

// Once per process before the first exchange (thread-safe, idempotent).
void HttpGlobalInit();

}  // namespace kv::upnpdmc
