/*
 * Wraps libcurl for single blocking HTTP exchanges. HttpExchange builds one easy handle per call
 * and sets protocol, proxy, redirect, time and size bounds. The body is collected through OnData
 * into a Sink, the header lines through OnHeader, and the caller's stop flag is polled through
 * OnProgress. After curl_easy_perform, the libcurl result code is mapped to the library's UpnpDmc
 * error values. HeaderValue, HttpUrlHost and ResolveUrl are stateless helpers over header lines
 * and libcurl's URL parser, and HttpGlobalInit runs curl_global_init once per process.
 */
#include "upnpdmc/libupnp/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include "upnpdmc/upnpdmc.h"

namespace kv::upnpdmc {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CharFree {
  void operator()(char* p) const { curl_free(p); }
};

// Shared by the write and progress callbacks of one exchange; overflow tells the result mapping
// that OnData, not the peer, ended the transfer.
struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
  const std::atomic<bool>* stop;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t n = size * count;
  // The check comes before appending, so body never grows past max: with max 65536 and 65000 bytes
  // held, a 1000-byte chunk is refused.
  if (s->body->size() + n > s->max) {
    s->overflow = true;
    return 0;  // aborts the transfer
  }
  s->body->append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* lines = static_cast<std::vector<std::string>*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Every status line clears what was gathered, so after an interim answer such as 100 Continue
  // only the final answer's headers remain.
  if (line.rfind("HTTP/", 0) == 0) {
    lines->clear();  // a new answer (after an interim one) starts over
  } else if (!line.empty() && lines->size() < HttpResponse::kMaxHeaderLines) {
    lines->emplace_back(line.substr(0, HttpResponse::kMaxHeaderLine));
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which is mapped to
  // kUpnpDmcStopped below.
  return s->stop && s->stop->load() ? 1 : 0;
}

std::once_flag g_curl_once;  // process-wide libcurl initialisation, set once

}  // namespace

void HttpGlobalInit() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResponse HttpExchange(const HttpRequest& req) {
  HttpGlobalInit();
  HttpResponse out;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    out.error = kUpnpDmcUnreachable;
    out.detail = "curl_easy_init failed";
    return out;
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const std::string& h : req.headers) {
    // curl_slist_append returns the list's head; the old pointer is released before reset so the
    // unique_ptr never frees the list it still heads. On a failed append the loop stops with the
    // lines added so far.
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (!l) break;
    (void)headers.release();
    headers.reset(l);
  }
  if (req.post) {
    // libcurl would otherwise send "Expect: 100-continue" for larger bodies.
    curl_slist* l = curl_slist_append(headers.get(), "Expect:");
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  }
  // sink and out must outlive curl_easy_perform, since libcurl holds pointers to them through
  // WRITEDATA, XFERINFODATA and HEADERDATA.
  Sink sink{&out.body, req.max_bytes, false, req.stop};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // "*" exempts every host from proxy use, so proxy settings in the environment are ignored.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL keeps libcurl from using signals for its time-outs, as required when exchanges run on
  // several threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.total_timeout_ms);
  // An announced length above the bound fails at once with CURLE_FILESIZE_EXCEEDED; OnData still
  // bounds answers of unannounced length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Progress reporting must be on for the XFERINFOFUNCTION, and so the stop check, to be called at
  // all.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Linux/1.0 UPnP/1.0 KorvelDMC/1.0");
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  if (!req.method.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy the body, so req.body must stay alive until curl_easy_perform
    // returns, which it does here.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  // The status is read even on failure, so the mapping below and the caller can tell whether an
  // answer had begun.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc == CURLE_OK) return out;
  out.detail = curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      out.error = kUpnpDmcTimeout;
      break;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // A write error caused by OnData's bound, or an announced length over max_bytes, counts as a
      // bad answer; any other write error as unreachable.
      out.error =
          sink.overflow || rc == CURLE_FILESIZE_EXCEEDED ? kUpnpDmcBadAnswer : kUpnpDmcUnreachable;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      out.error = kUpnpDmcStopped;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
      // These count as a bad answer once a status line arrived, else as unreachable: a reset after
      // "HTTP/1.1 200" gives kUpnpDmcBadAnswer.
      out.error = out.status > 0 ? kUpnpDmcBadAnswer : kUpnpDmcUnreachable;
      break;
    default:
      out.error = kUpnpDmcUnreachable;
  }
  return out;
}

std::optional<std::string> HeaderValue(const std::vector<std::string>& headers,
                                       std::string_view name) {
  for (const std::string& h : headers) {
    const size_t colon = h.find(':');
    // The colon must sit right after the name, so "SID" matches "sid: x" but neither "SIDX: x" nor
    // a line without a colon.
    if (colon != name.size() || strncasecmp(h.c_str(), name.data(), name.size()) != 0) continue;
    const size_t b = h.find_first_not_of(" \t", colon + 1);
    // A header with only blanks after the colon yields an empty string, not nullopt.
    if (b == std::string::npos) return std::string();
    const size_t e = h.find_last_not_of(" \t");
    return h.substr(b, e - b + 1);
  }
  return std::nullopt;
}

std::optional<std::string> HttpUrlHost(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CharFree> scheme_owner(scheme);
  // Only http is accepted, so an https or other scheme gives nullopt, in line with the http-only
  // exchanges.
  if (std::string(scheme) != "http") return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CharFree> host_owner(host);
  return std::string(host);
}

std::optional<std::string> ResolveUrl(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // With a base already set, a relative reference is resolved against it.
  if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CharFree> owner(full);
  return std::string(full);
}

}  // namespace kv::upnpdmc
