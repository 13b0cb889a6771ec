/*
 * Keeps per-host consent sets behind one mutex and turns watch requests into at most one open
 * prompt at a time. Decide checks loopback and the allowed, denied and quiet records. It then
 * either opens a prompt through the asker or joins the one already open for the same host, and
 * waits on cv_. Answer, or the time-out through CloseUnanswered, ends the prompt by clearing
 * prompt_host_ and waking the waiters. Hosts are keyed by their dotted IPv4 text.
 */
#include "mirror/viewer_consent.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/log.h"
#include "platform/socket_util.h"

namespace kv {
namespace {

constexpr size_t kShownNameMax = 64;

bool IsLoopback(in_addr host) {
  return (ntohl(host.s_addr) >> 24) == 127;
}

// At most kShownNameMax characters of UTF-8 text, control characters
// replaced; a cut never splits a character.
std::string ShownName(const std::string& name) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < name.size() && chars < kShownNameMax; ++chars) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The length comes from the lead byte, so "é" (0xC3 0xA9) is copied as one two-byte character.
    // A stray continuation byte or an invalid lead byte counts as one character and becomes '?',
    // as do control characters. A sequence cut off by the end of the string is shortened.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > name.size()) len = name.size() - i;
    if (c < 0x20 || c == 0x7f || (len == 1 && c >= 0x80)) {
      out.push_back('?');
    } else {
      out.append(name, i, len);
    }
    i += len;
  }
  return out;
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

void ViewerConsent::SetAsker(Asker asker) {
  std::lock_guard<std::mutex> g(mu_);
  asker_ = std::move(asker);
}

void ViewerConsent::SetNameLookup(NameLookup lookup) {
  std::lock_guard<std::mutex> g(mu_);
  lookup_ = std::move(lookup);
}

void ViewerConsent::AgreePushed(const std::string& host) {
  in_addr a{};
  // Only valid dotted IPv4 text is recorded, and loopback needs no entry. A push also lifts an
  // earlier Deny or quiet period.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1 || IsLoopback(a)) return;
  std::lock_guard<std::mutex> g(mu_);
  allowed_.insert(Ipv4Text(a));
  denied_.erase(Ipv4Text(a));
  quiet_until_.erase(Ipv4Text(a));
  KV_LOG(0, "viewer %s agreed by a push\n", Ipv4Text(a).c_str());
}

bool ViewerConsent::IsAgreed(in_addr host) const {
  if (IsLoopback(host)) return true;
  std::lock_guard<std::mutex> g(mu_);
  return allowed_.count(Ipv4Text(host)) != 0;
}

bool ViewerConsent::Decide(in_addr host, const std::function<bool()>& stopping) {
  if (IsLoopback(host)) return true;
  const std::string h = Ipv4Text(host);
  std::unique_lock<std::mutex> g(mu_);
  if (allowed_.count(h) != 0) return true;
  if (denied_.count(h) != 0) return false;
  if (auto q = quiet_until_.find(h); q != quiet_until_.end()) {
    if (Clock::now() < q->second) return false;
    quiet_until_.erase(q);
  }
  if (prompt_host_) {
    // Requests of the host being asked about wait for the same answer; any
    // other host is refused while that prompt is open.
    if (*prompt_host_ != h) return false;
  } else {
    if (!asker_) return false;
    prompt_host_ = h;
    ++prompt_serial_;
    Asker asker = asker_;
    NameLookup lookup = lookup_;
    // mu_ is released while the asker and the name lookup run, so Answer may arrive before the
    // asker returns.
    g.unlock();
    KV_LOG(0, "viewer %s asks to watch: the user is asked\n", h.c_str());
    asker(h, lookup ? ShownName(lookup(h)) : std::string());
    g.lock();
  }
  // A request that joined an open prompt takes its serial too. The wait ends when that prompt
  // closes or a newer one starts, and the result is then read from allowed_.
  const uint64_t serial = prompt_serial_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.answer_wait_ms);
  while (prompt_host_ && prompt_serial_ == serial) {
    if (stopping && stopping()) return false;
    const auto now = Clock::now();
    if (now >= deadline) {
      CloseUnanswered(h);
      break;
    }
    // Waits in slices of at most 100 ms, so `stopping` is polled even when no notification comes.
    cv_.wait_for(g, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  return allowed_.count(h) != 0;
}

void ViewerConsent::CloseUnanswered(const std::string& host) {
  quiet_until_[host] = Clock::now() + std::chrono::milliseconds(options_.quiet_ms);
  prompt_host_.reset();
  cv_.notify_all();
}

void ViewerConsent::Answer(const std::string& host, Reply reply) {
  std::lock_guard<std::mutex> g(mu_);
  // An answer about a host that is no longer being asked about is ignored.
  if (!prompt_host_ || *prompt_host_ != host) return;
  switch (reply) {
    case Reply::kAllow:
      allowed_.insert(host);
      break;
    case Reply::kDeny:
      denied_.insert(host);
      break;
    case Reply::kNoAnswer:
      CloseUnanswered(host);
      break;
  }
  KV_LOG(0, "viewer %s %s\n", host.c_str(),
         reply == Reply::kAllow ? "allowed" : reply == Reply::kDeny ? "denied" : "not answered");
  prompt_host_.reset();
  cv_.notify_all();
}

std::vector<std::string> ViewerConsent::AllowedHosts() const {
  std::lock_guard<std::mutex> g(mu_);
  return {allowed_.begin(), allowed_.end()};
}

std::vector<std::string> ViewerConsent::DeniedHosts() const {
  std::lock_guard<std::mutex> g(mu_);
  return {denied_.begin(), denied_.end()};
}

void ViewerConsent::ForgetAll() {
  std::lock_guard<std::mutex> g(mu_);
  allowed_.clear();
  denied_.clear();
  quiet_until_.clear();
  KV_LOG(0, "viewer agreements forgotten\n");
}

std::string ViewerConsent::PromptText(const std::string& format, const std::string& host,
                                      const std::string& name) {
  const std::string shown = ShownName(name);
  return ReplaceAll(ReplaceAll(format, "%1", host), "%2",
                    shown.empty() ? std::string() : " (" + shown + ")");
}

}  // namespace kv
