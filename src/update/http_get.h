// One HTTP(S) GET on libcurl for the update checker: bounded time-outs, no
// redirects, certificate checks on, an optional extra CA file, a Range start,
// and a check of the answer's head before any byte of its body is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kv {

struct HttpHead {
  long status = 0;
  int64_t content_length = -1;  // -1 when the answer gave none
  int64_t range_start = -1;     // first byte of a Content-Range, -1 without one
};

struct HttpGetRequest {
  std::string url;
  bool allow_http = false;
  std::string extra_ca_file;
  std::string user_agent;
  int64_t range_from = -1;  // >= 0: "Range: bytes=N-"
  int64_t max_body = -1;    // more bytes than this fail the transfer
  const std::atomic<bool>* stop = nullptr;
  // Called once with the head of the final answer; false ends the transfer
  // before its body.
  std::function<bool(const HttpHead&)> on_head;
  // Called with each piece of the body; false ends the transfer.
  std::function<bool(const char*, size_t)> on_body;
};

struct HttpGetResult {
  bool transport_ok = false;  // the transfer ran to its end
  bool head_seen = false;
  HttpHead head;
  std::string error;
};

HttpGetResult HttpGet(const HttpGetRequest& request);

// Once per process, before any thread uses libcurl.
void HttpGlobalInit();

}  // namespace kv
