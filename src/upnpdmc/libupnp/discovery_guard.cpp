/*
 * Keeps the per-host bookkeeping in two maps. fetches_ counts the description fetches that
 * MayFetch let through until FetchEnded releases them. failed_ maps each refused location to the
 * time of refusal, and Refused checks that time against failed_hold. MayLog keys its rate limiter
 * on the host and the reason joined by '|'.
 */
#include "upnpdmc/libupnp/discovery_guard.h"

#include <algorithm>

namespace kv::upnpdmc {

bool DiscoveryGuard::MayFetch(const std::string& host, const std::string& location,
                              size_t devices_of_host, bool known, Clock::time_point now) {
  if (Refused(location, now)) return false;
  if (!known && !MayAddDevice(devices_of_host)) return false;
  // operator[] creates a zero entry for a new host; when max_fetches_per_host is 0 the refusal
  // path erases it again, so fetches_ holds only hosts with fetches counted.
  size_t& running = fetches_[host];
  if (running >= limits_.max_fetches_per_host) {
    if (running == 0) fetches_.erase(host);
    return false;
  }
  ++running;
  return true;
}

void DiscoveryGuard::FetchEnded(const std::string& host) {
  auto it = fetches_.find(host);
  if (it == fetches_.end()) return;
  // A host whose count drops to zero is removed, so the map holds only hosts with fetches under
  // way.
  if (--it->second == 0) fetches_.erase(it);
}

size_t DiscoveryGuard::FetchesOf(const std::string& host) const {
  auto it = fetches_.find(host);
  return it == fetches_.end() ? 0 : it->second;
}

void DiscoveryGuard::Refuse(const std::string& location, Clock::time_point now) {
  // Refusing a listed location again only renews its time; a new one first sweeps out expired
  // entries and, if the map is still full, the oldest.
  if (failed_.size() >= limits_.max_failed_locations && !failed_.contains(location)) {
    std::erase_if(failed_, [&](const auto& e) { return now - e.second >= limits_.failed_hold; });
    if (failed_.size() >= limits_.max_failed_locations) {
      // Still full: the oldest entry goes.
      auto oldest = std::min_element(failed_.begin(), failed_.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      });
      failed_.erase(oldest);
    }
  }
  failed_[location] = now;
}

bool DiscoveryGuard::Refused(const std::string& location, Clock::time_point now) const {
  auto it = failed_.find(location);
  return it != failed_.end() && now - it->second < limits_.failed_hold;
}

bool DiscoveryGuard::MayLog(std::string_view host, std::string_view reason, size_t* suppressed) {
  std::string key(host);
  key += '|';
  key += reason;
  return log_limiter_.Allow(key, Clock::now(), suppressed);
}

}  // namespace kv::upnpdmc
