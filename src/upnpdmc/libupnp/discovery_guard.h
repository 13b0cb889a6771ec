// What keeps one host of the network from filling the renderer table,
// starving the description fetches of other hosts or flooding the log:
//   - at most `max_devices_per_host` devices from one announcing host;
//   - at most `max_fetches_per_host` description fetches of one host queued
//     or running at once;
//   - refused and failed locations are remembered (bounded) and not fetched
//     again for `failed_hold`;
//   - log lines about one host are let through at most once a minute per
//     host and reason.
// Plain logic without the network: the controller calls it under its own
// lock (MediaController::mu_), so it has no lock of its own except the rate
// limiter's, which is a leaf.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/display_text.h"

namespace kv::upnpdmc {

class DiscoveryGuard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t max_devices_per_host = 8;
    size_t max_fetches_per_host = 2;
    size_t max_failed_locations = 256;
    Clock::duration failed_hold = std::chrono::seconds(30);
  };

  DiscoveryGuard() : DiscoveryGuard(Limits{}) {}
  explicit DiscoveryGuard(Limits limits) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // True when a fetch of `location` from `host` may be queued now; it then
  // counts for the host until FetchEnded. `devices_of_host` is the number
  // of devices the table holds from that host, `known` whether the
  // announcement is of one of them.
  bool MayFetch(const std::string& host, const std::string& location, size_t devices_of_host,
                bool known, Clock::time_point now);
  void FetchEnded(const std::string& host);
  size_t FetchesOf(const std::string& host) const;

  // A location that was refused or failed: not fetched again for a while.
  void Refuse(const std::string& location, Clock::time_point now);
  bool Refused(const std::string& location, Clock::time_point now) const;
  size_t RefusedCount() const { return failed_.size(); }

  // True when a new device from a host holding `devices_of_host` may join.
  bool MayAddDevice(size_t devices_of_host) const {
    return devices_of_host < limits_.max_devices_per_host;
  }

  // True when a log line about `host` for `reason` may be written now;
  // `*suppressed` is how many were held back since the last one.
  bool MayLog(std::string_view host, std::string_view reason, size_t* suppressed = nullptr);

 private:
  const Limits limits_;
  std::map<std::string, size_t> fetches_;  // host -> queued or running
  std::map<std::string, Clock::time_point> failed_;
  RateLimiter log_limiter_;
};

}  // namespace kv::upnpdmc
