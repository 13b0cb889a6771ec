/*
 * Runs one blocking libcurl GET described by an HttpGetRequest and fills an HttpGetResult. A
 * Transfer record, passed as user data to the header, body and progress callbacks, ties together
 * the request, the handle and the result. OnHeader resets the head at each status line, reads
 * Content-Range, and at the blank line that ends a final head records the status and length and
 * asks on_head. OnBody enforces max_body and feeds on_body, and OnProgress aborts when the stop
 * flag is set. HttpGet calls HttpGlobalInit itself before creating its handle.
 */
#include "update/http_get.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace kv {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// 8 << 20 is 8 MiB, the size limit for each certificate file read.
constexpr int64_t kMaxCaFile = 8 << 20;

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  // Asking for one byte more than the limit shows whether the file is too large: a count of 8 MiB
  // + 1 means it is.
  std::string data(static_cast<size_t>(kMaxCaFile) + 1, '\0');
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  const std::streamsize n = f.gcount();
  // An empty or oversized file is rejected and leaves *out unchanged.
  if (n <= 0 || n > kMaxCaFile) return false;
  data.resize(static_cast<size_t>(n));
  out->append(data);
  // Ends the data with a newline, so the next appended certificate file starts on its own line.
  if (!out->empty() && out->back() != '\n') out->push_back('\n');
  return true;
}

// State shared by all three callbacks of one transfer; it lives on HttpGet's stack for the whole
// of curl_easy_perform.
struct Transfer {
  const HttpGetRequest* req;
  CURL* curl;
  HttpGetResult* result;
  // Running total of body bytes received, compared against max_body.
  int64_t body_bytes = 0;
  // Set when on_head declines, so the error text says so instead of giving curl's write error.
  bool refused = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string line(data, len);
  // Each status line starts a new head, so values from an interim 1xx answer do not carry over
  // into the final one.
  if (line.rfind("HTTP/", 0) == 0) {
    t->result->head = HttpHead{};
  } else if (line.size() > 14 && strncasecmp(line.c_str(), "content-range:", 14) == 0) {
    long long first = -1;
    // Takes the first byte offset: "Content-Range: bytes 100-199/200" gives 100.
    if (std::sscanf(line.c_str() + 14, " bytes %lld-", &first) == 1) {
      t->result->head.range_start = first;
    }
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status / 100 == 1) return len;  // an interim answer; the real one follows
    curl_off_t cl = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    t->result->head.status = status;
    t->result->head.content_length = cl;
    t->result->head_seen = true;
    if (t->req->on_head && !t->req->on_head(t->result->head)) {
      t->refused = true;
      // Returning a count other than len makes curl abort the transfer with a write error.
      return 0;
    }
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->body_bytes += static_cast<int64_t>(len);
  // The total includes this piece, so with max_body 10 a first piece of 12 bytes fails; a max_body
  // of -1 means no limit.
  if (t->req->max_body >= 0 && t->body_bytes > t->req->max_body) return 0;
  if (t->req->on_body && !t->req->on_body(data, len)) return 0;
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return aborts the transfer; with no stop flag it never aborts.
  return (t->req->stop && t->req->stop->load()) ? 1 : 0;
}

}  // namespace

void HttpGlobalInit() {
  static std::once_flag once;
  // call_once runs curl_global_init one time, even when several threads make the first call at
  // once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpGetResult HttpGet(const HttpGetRequest& req) {
  HttpGlobalInit();
  HttpGetResult result;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    result.error = "no curl handle";
    return result;
  }
  CURL* c = curl.get();
  // Aggregate initialization leaves body_bytes at 0 and refused at false.
  Transfer t{&req, c, &result};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Only https is allowed unless allow_http is set; with redirects off, a Location answer is
  // returned as it is.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.allow_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops libcurl from using signals, as needed when it runs on threads other than the main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate name to match the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // No byte for 10 s ends the transfer (the send and receive time-outs).
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit of 1 byte per second, this aborts the transfer after 10 s with no
  // bytes.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 10L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
  if (!req.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  // The fresh copy, never a cache's.
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, "Cache-Control: no-cache"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  std::string range;
  if (req.range_from >= 0) {
    // range_from 500 gives "500-", which curl sends as "Range: bytes=500-".
    range = std::to_string(req.range_from) + "-";
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  }
  std::string ca_blob;
  if (!req.extra_ca_file.empty()) {
    // Added to the system's certificates, not in their place.
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    // The library's built-in CA bundle path, when it has one, is read first, so the extra file is
    // added to it.
    if (v && v->cainfo) ReadSmallFile(v->cainfo, &ca_blob);
    ReadSmallFile(req.extra_ca_file, &ca_blob);
    // When neither file could be read, curl keeps its default CA settings.
    if (!ca_blob.empty()) {
      // CURL_BLOB_NOCOPY makes curl use ca_blob's storage directly, so ca_blob must stay alive
      // until curl_easy_perform returns.
      curl_blob blob{ca_blob.data(), ca_blob.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress callbacks are off by default; this turns on OnProgress so the stop flag is seen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  // A head refused by on_head, a body over max_body or a stop request all end here with rc not OK.
  result.transport_ok = rc == CURLE_OK;
  // refused tells on_head's refusal apart from other failures, whose text comes from curl.
  if (rc != CURLE_OK) result.error = t.refused ? "answer refused" : curl_easy_strerror(rc);
  return result;
}

}  // namespace kv
