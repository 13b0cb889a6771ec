// Who may watch this desktop, and so who may control it: the user's consent
// per host address. A host is agreed when the user pushed mirroring to a
// renderer at that address, or allowed it in a prompt; the loopback network
// is always agreed. Agreement lasts for the program's life unless the user
// forgets it (tray menu). An explicit Deny is kept the same way, so a refused
// host cannot raise the prompt again and again; a prompt that ran out without
// an answer keeps its host quiet (refused without a prompt) for a while.
//
// Threads: Decide() runs on a mirror server thread and may wait (bounded) for
// the user's answer; the asker it calls must only post the prompt to the main
// thread and return. Answer() comes from the main thread (the prompt);
// AgreePushed() from whichever thread pushes; the rest from any thread.
// Locks: mu_ is a leaf; the asker and the name lookup are called without it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kv {

class ViewerConsent {
 public:
  // Shows the question "may <host> (<name>) watch?" and returns at once; the
  // answer comes through Answer(host, ...). `name` is the renderer's name at
  // that address, empty when none is known (already made safe to show).
  using Asker = std::function<void(const std::string& host, const std::string& name)>;
  // The friendly name of a known renderer at a dotted address, or empty.
  using NameLookup = std::function<std::string(const std::string& host)>;
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Longest wait for an answer; the prompt itself answers Deny after 30 s,
    // this is its limit plus a margin for the main thread.
    int answer_wait_ms = 32000;
    // After a prompt ran out unanswered, its host is refused without a
    // prompt for this long.
    int quiet_ms = 60000;
  };

  ViewerConsent() : ViewerConsent(Options{}) {}
  explicit ViewerConsent(Options options) : options_(options) {}
  ViewerConsent(const ViewerConsent&) = delete;
  ViewerConsent& operator=(const ViewerConsent&) = delete;

  // Without an asker every host that is not agreed is refused at once.
  void SetAsker(Asker asker);
  void SetNameLookup(NameLookup lookup);

  // The user pushed mirroring to a renderer at this dotted address.
  void AgreePushed(const std::string& host);
  // Agreed: loopback, pushed to or allowed, and not forgotten since.
  bool IsAgreed(in_addr host) const;
  // May this host watch? Agreed hosts: true at once; denied or quiet hosts:
  // false at once. Otherwise the user is asked: one prompt at a time, and
  // requests from the same host share it; while another host's prompt is
  // open the request is refused without asking. Waits at most
  // answer_wait_ms, and returns false early once `stopping` says so
  // (checked every 100 ms).
  bool Decide(in_addr host, const std::function<bool()>& stopping);
  // The user's answer to the prompt about `host` (kNoAnswer: the prompt ran
  // out); a host that is not being asked about is left alone.
  enum class Reply { kAllow, kDeny, kNoAnswer };
  void Answer(const std::string& host, Reply reply);

  // Hosts the user agreed to (pushed or allowed), sorted as text, and the
  // ones denied.
  std::vector<std::string> AllowedHosts() const;
  std::vector<std::string> DeniedHosts() const;
  // Forgets every agreement and refusal: the next request of any host but
  // loopback asks again. A running session is not ended.
  void ForgetAll();

  // The question of the prompt: `format` holds "%1" for the address and
  // "%2" for the name part; a known name shows as " (<name>)", cut to 64
  // characters with control characters replaced by '?'.
  static std::string PromptText(const std::string& format, const std::string& host,
                                const std::string& name);

 private:
  void CloseUnanswered(const std::string& host);  // mu_ held


  const Options options_;
  Asker asker_;
  NameLookup lookup_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> allowed_;
  std::set<std::string> denied_;
  std::map<std::string, Clock::time_point> quiet_until_;
  std::optional<std::string> prompt_host_;  // host of the one open prompt
  uint64_t prompt_serial_ = 0;  // counts prompts, so a waiter knows its own
};

}  // namespace kv
