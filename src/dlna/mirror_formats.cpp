/*
 * Keeps, under one mutex, the stream form learned from each renderer's GetProtocolInfo answer, and
 * the one mirroring push in flight with its fallback attempt. OnAnswer fills the map and wakes
 * WaitFor callers. BeginPush records a push, and RetryAfter may hand its other-form attempt back
 * once.
 */
#include "dlna/mirror_formats.h"

#include "core/log.h"
#include "dlna/media_push.h"
#include "upnpdmc/upnpdmc.h"

namespace kv {

std::optional<MirrorFormat> MirrorFormats::Cached(const std::string& udn) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(udn);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

std::optional<MirrorFormat> MirrorFormats::WaitFor(const std::string& udn,
                                                   std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wake-ups. When the limit passes without an answer, the lookup
  // below finds nothing and returns nullopt.
  answered_.wait_for(lock, limit, [&] { return known_.count(udn) > 0; });
  auto it = known_.find(udn);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void MirrorFormats::OnAnswer(const std::string& udn, int result, std::string_view sink) {
  // Failures of the way there say nothing about the renderer.
  const bool transient = result < 0 && result != kUpnpDmcNoService && result != kUpnpDmcBadAnswer;
  if (transient || result == 401) return;
  const MirrorFormat format = result == 0 ? ChooseMirrorFormat(sink) : MirrorFormat::kFlv;
  {
    std::lock_guard lock(mu_);
    // At kMaxRenderers entries, new renderers are dropped, but renderers already known are still
    // updated.
    if (known_.size() >= kMaxRenderers && known_.count(udn) == 0) return;
    known_[udn] = format;
  }
  answered_.notify_all();
}

void MirrorFormats::BeginPush(const std::string& udn, Attempt other) {
  std::lock_guard lock(mu_);
  pending_ = Pending{udn, std::move(other), false};
}

std::optional<MirrorFormats::Attempt> MirrorFormats::RetryAfter(const std::string& udn,
                                                                int result) {
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->udn != udn) return std::nullopt;
  if (result == 0 || result == 401 || pending_->retried) {
    // A 401 leaves the pending push in place, so a later result for that udn can still trigger the
    // retry. Success or a used retry clears it.
    if (result == 0 || pending_->retried) pending_.reset();
    return std::nullopt;
  }
  pending_->retried = true;
  return pending_->other;
}

}  // namespace kv
