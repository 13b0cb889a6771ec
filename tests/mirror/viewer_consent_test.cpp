// The viewer consent: who may watch without a prompt, how the prompt's
// answer is shared and kept, and that no wait outlasts its limits.
#include "mirror/viewer_consent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;

in_addr Addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

// Records the prompts it is asked to show.
struct PromptLog {
  std::mutex mu;
  std::vector<std::string> asked;  // "host|name"
  void Install(ViewerConsent& c) {
    c.SetAsker([this](const std::string& host, const std::string& name) {
      std::lock_guard<std::mutex> g(mu);
      asked.push_back(host + "|" + name);
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return asked.size();
  }
  bool WaitFor(size_t n) {
    for (int i = 0; i < 500 && count() < n; ++i) std::this_thread::sleep_for(10ms);
    return count() >= n;
  }
};

const auto kNever = [] { return false; };

TEST(ViewerConsentTest, WhoWatchesWithoutAPrompt) {
  ViewerConsent c;
  PromptLog prompts;
  prompts.Install(c);
  EXPECT_TRUE(c.Decide(Addr("127.0.0.1"), kNever));
  EXPECT_TRUE(c.Decide(Addr("127.3.2.1"), kNever)) << "the whole loopback network";
  c.AgreePushed("10.77.0.2");
  EXPECT_TRUE(c.Decide(Addr("10.77.0.2"), kNever));
  EXPECT_TRUE(c.IsAgreed(Addr("10.77.0.2")));
  EXPECT_FALSE(c.IsAgreed(Addr("10.77.0.3")));
  c.AgreePushed("not an address");
  c.AgreePushed("127.0.0.1");  // always agreed anyway, not listed
  EXPECT_EQ(c.AllowedHosts(), std::vector<std::string>{"10.77.0.2"});
  EXPECT_EQ(prompts.count(), 0u);

  // Without an asker nobody else is let in.
  ViewerConsent silent;
  EXPECT_FALSE(silent.Decide(Addr("10.77.0.3"), kNever));
}

TEST(ViewerConsentTest, AnswersAreKeptAndRequestsOfOneHostShareOnePrompt) {
  ViewerConsent c;
  PromptLog prompts;
  prompts.Install(c);
  c.SetNameLookup([](const std::string& host) {
    return host == "10.0.0.5" ? std::string("Living\x01Room") : std::string();
  });
  // Three requests of one host while the user thinks: one prompt.
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return c.Decide(Addr("10.0.0.5"), kNever); }));
  }
  ASSERT_TRUE(prompts.WaitFor(1));
  // Another host is refused at once while that prompt is open.
  EXPECT_FALSE(c.Decide(Addr("10.0.0.6"), kNever));
  c.Answer("10.0.0.9", ViewerConsent::Reply::kAllow);  // not being asked: ignored
  c.Answer("10.0.0.5", ViewerConsent::Reply::kAllow);
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  EXPECT_EQ(prompts.asked, std::vector<std::string>{"10.0.0.5|Living?Room"});
  EXPECT_TRUE(c.Decide(Addr("10.0.0.5"), kNever)) << "allowed stays allowed";
  EXPECT_TRUE(c.IsAgreed(Addr("10.0.0.5")));

  // Deny is kept as well: no second prompt.
  auto denied = std::async(std::launch::async, [&] { return c.Decide(Addr("10.0.0.6"), kNever); });
  ASSERT_TRUE(prompts.WaitFor(2));
  c.Answer("10.0.0.6", ViewerConsent::Reply::kDeny);
  EXPECT_FALSE(denied.get());
  EXPECT_FALSE(c.Decide(Addr("10.0.0.6"), kNever));
  EXPECT_EQ(prompts.count(), 2u);
  EXPECT_EQ(c.DeniedHosts(), std::vector<std::string>{"10.0.0.6"});

  // Forgetting asks again, for both.
  c.ForgetAll();
  EXPECT_TRUE(c.AllowedHosts().empty());
  EXPECT_TRUE(c.DeniedHosts().empty());
  auto again = std::async(std::launch::async, [&] { return c.Decide(Addr("10.0.0.6"), kNever); });
  ASSERT_TRUE(prompts.WaitFor(3));
  c.Answer("10.0.0.6", ViewerConsent::Reply::kAllow);
  EXPECT_TRUE(again.get());
  // A push agrees to a denied host too.
  auto refused = std::async(std::launch::async, [&] { return c.Decide(Addr("10.0.0.10"), kNever); });
  ASSERT_TRUE(prompts.WaitFor(4));
  c.Answer("10.0.0.10", ViewerConsent::Reply::kDeny);
  EXPECT_FALSE(refused.get());
  c.AgreePushed("10.0.0.10");
  EXPECT_TRUE(c.Decide(Addr("10.0.0.10"), kNever));
  EXPECT_TRUE(c.DeniedHosts().empty());
}

TEST(ViewerConsentTest, NoWaitOutlastsItsLimits) {
  ViewerConsent::Options o;
  o.answer_wait_ms = 300;
  o.quiet_ms = 60000;
  ViewerConsent c(o);
  PromptLog prompts;
  prompts.Install(c);
  // Nobody answers: refused after the wait, and quiet afterwards.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Decide(Addr("10.0.0.7"), kNever));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(c.Decide(Addr("10.0.0.7"), kNever));
  EXPECT_EQ(prompts.count(), 1u) << "no new prompt while the host is quiet";
  // A prompt that ran out on screen counts the same; a late answer is ignored.
  auto unanswered = std::async(std::launch::async, [&] { return c.Decide(Addr("10.0.0.8"), kNever); });
  ASSERT_TRUE(prompts.WaitFor(2));
  c.Answer("10.0.0.8", ViewerConsent::Reply::kNoAnswer);
  EXPECT_FALSE(unanswered.get());
  c.Answer("10.0.0.8", ViewerConsent::Reply::kAllow);
  EXPECT_FALSE(c.Decide(Addr("10.0.0.8"), kNever));
  EXPECT_TRUE(c.DeniedHosts().empty()) << "not answering is no Deny";

  // A stopping server stops waiting at once.
  ViewerConsent slow;
  PromptLog p2;
  p2.Install(slow);
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] {
    return slow.Decide(Addr("10.0.0.9"), [&] { return stop.load(); });
  });
  ASSERT_TRUE(p2.WaitFor(1));
  start = std::chrono::steady_clock::now();
  stop = true;
  EXPECT_FALSE(waiting.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ViewerConsentTest, PromptTextShowsTheNameSafely) {
  const std::string format = "%1%2 wants to show this screen.";
  EXPECT_EQ(ViewerConsent::PromptText(format, "10.0.0.5", ""),
            "10.0.0.5 wants to show this screen.");
  EXPECT_EQ(ViewerConsent::PromptText(format, "10.0.0.5", "TV\r\n%1"),
            "10.0.0.5 (TV??%1) wants to show this screen.");
  const std::string chinese = "\xE5\xAE\xA2\xE5\x8E\x85";  // two characters
  EXPECT_EQ(ViewerConsent::PromptText("%1%2", "h", chinese), "h (" + chinese + ")");
  std::string longname;
  for (int i = 0; i < 40; ++i) longname += chinese;
  const std::string shown = ViewerConsent::PromptText("%2", "h", longname);
  EXPECT_EQ(shown.size(), 2 + 64 * 3 + 1u) << "cut at 64 whole characters";
}

}  // namespace
}  // namespace kv
