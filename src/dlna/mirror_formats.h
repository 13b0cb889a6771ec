// Which form of the mirroring stream each renderer gets: the answers of the
// renderers' ConnectionManager (asked once per renderer for the program's
// run) and the one retry with the other form when a renderer refuses the
// first.
//
// Threads: Cached, WaitFor and BeginPush on the pushing thread (push lock
// held); OnAnswer and RetryAfter on the media-controller library's threads.
// Lock: one mutex of its own, a leaf (taken after the push lock, never held
// while anything else is called).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The two forms of the mirroring stream a renderer can be sent.
enum class MirrorFormat { kFlv, kTs };

inline MirrorFormat OtherFormat(MirrorFormat f) {
  return f == MirrorFormat::kFlv ? MirrorFormat::kTs : MirrorFormat::kFlv;
}

class MirrorFormats {
 public:
  // More renderers than the library lists; beyond it answers are not kept.
  static constexpr size_t kMaxRenderers = 256;

  // What a renderer's SetAVTransportURI gets in place of a refused one.
  struct Attempt {
    std::string uri;
    std::string metadata;
  };

  // The form known for the renderer `udn`, if its answer came already.
  std::optional<MirrorFormat> Cached(const std::string& udn) const;
  // Waits at most `limit` for the renderer's answer; nullopt when none came.
  std::optional<MirrorFormat> WaitFor(const std::string& udn, std::chrono::milliseconds limit);
  // A GetProtocolInfo result (library thread). Answers and faults of the
  // renderer are kept for the program's run (a fault, or no ConnectionManager,
  // means FLV); time-outs and failed connections are asked again next time.
  void OnAnswer(const std::string& udn, int result, std::string_view sink);

  // A mirroring push to `udn` goes out; `other` is what a refusal gets.
  void BeginPush(const std::string& udn, Attempt other);
  // A mirroring SetAVTransportURI of `udn` ended with `result` (library
  // thread): the other form's attempt when the renderer refused the first one
  // (any error but 401, which asks for a password), at most once per push.
  std::optional<Attempt> RetryAfter(const std::string& udn, int result);

 private:
  mutable std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, MirrorFormat> known_;
  struct Pending {
    std::string udn;
    Attempt other;
    bool retried = false;
  };
  std::optional<Pending> pending_;
};

}  // namespace kv
