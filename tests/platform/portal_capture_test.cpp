// The portal grabber's decisions around the portal: what it says when the
// portal is missing or refuses, how often it asks, the X fallback, and the
// restore token's way from the file to the portal and back. Frames
// themselves are covered end to end under a headless compositor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/portal_screen_grabber.h"

namespace kv {
namespace {

// Shared between the test and ScriptedPortal: the test keeps ownership and the portal only holds a
// pointer to it, so the script has to outlive the capture built on it.
struct PortalScript {
  ScreenCastOutcome outcome = ScreenCastOutcome::kNoPortal;
  std::string new_token;           // handed out with kStarted
  std::vector<std::string> asked;  // restore tokens it was given
  int stops = 0;
};

// Answers every Start with the scripted outcome and records what it was asked. Stop only counts
// calls, which lets a test check that a started portal session is closed again.
class ScriptedPortal : public ScreenCastPortal {
 public:
  explicit ScriptedPortal(PortalScript* s) : s_(s) {}
  ScreenCastOutcome Start(const std::string& token, ScreenCastStream* stream,
                          std::string* detail) override {
    s_->asked.push_back(token);
    *detail = "scripted";
    // A grant whose PipeWire connection hangs up at once.
    int fds[2];
    // Closing the peer end at once leaves a descriptor whose other side has already hung up. If
    // socketpair fails, pipewire_fd is left unset and the outcome is still returned.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      close(fds[1]);
      stream->pipewire_fd = UniqueFd(fds[0]);
    }
    stream->node_id = 42;
    stream->restore_token = s_->new_token;
    return s_->outcome;
  }
  void Stop() override { ++s_->stops; }

 private:
  PortalScript* s_;
};

// Always succeeds with a 2x2 picture, so a test can tell the fallback's pictures apart from the
// portal's failures.
class FixedGrabber : public ScreenGrabber {
 public:
  bool Grab(ScreenPicture* out) override {
    *out = ScreenPicture{pixels_.data(), 2, 2, 8};
    return true;
  }

 private:
  // 16 bytes are two rows of stride 8, that is 2 pixels of 4 bytes each, all set to 7.
  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(16, 7);
};

class FixedInfo : public ScreenInfo {
 public:
  Rect PrimaryRect() override { return Rect{0, 0, 2, 2}; }
  double DpiX() override { return 96; }
  double DpiY() override { return 96; }
};

struct Reports {
  std::vector<ScreenCastOutcome> outcomes;
};

// The default retry of 60000 ms is far longer than any test here, so unless a test passes a
// shorter value, the portal is asked at most once.
PortalCapture Make(PortalScript* script, Reports* reports, int retry_after_ms = 60000) {
  PortalCaptureOptions o;
  o.portal = std::make_unique<ScriptedPortal>(script);
  // The lambda copies the Reports pointer, so the Reports object must outlive the capture.
  o.on_unavailable = [reports](ScreenCastOutcome out, const std::string&) {
    reports->outcomes.push_back(out);
  };
  o.retry_after_ms = retry_after_ms;
  return MakePortalScreenCapture(std::move(o));
}

// Runs once for each of the three outcomes that are not kStarted, each with a fresh script and
// capture.
TEST(PortalCapture, MissingOrRefusedPortalIsSaidOncePerAttemptAndTheSessionEnds) {
  for (ScreenCastOutcome outcome :
       {ScreenCastOutcome::kNoPortal, ScreenCastOutcome::kRefused, ScreenCastOutcome::kFailed}) {
    PortalScript script;
    script.outcome = outcome;
    Reports reports;
    PortalCapture c = Make(&script, &reports);
    // A session's start: the size, then pictures; only the first asks.
    EXPECT_EQ(c.info->PrimaryRect().width, 0);
    ScreenPicture pic;
    // A failed grab leaves no picture behind: pixels comes back as nullptr.
    EXPECT_FALSE(c.grabber->Grab(&pic));
    EXPECT_EQ(pic.pixels, nullptr);
    EXPECT_FALSE(c.grabber->Grab(&pic));
    // PrimaryRect and both Grab calls together produced one Start, because they all fall inside
    // the single 60 s retry window.
    EXPECT_EQ(script.asked.size(), 1u);
    ASSERT_EQ(reports.outcomes.size(), 1u);
    EXPECT_EQ(reports.outcomes[0], outcome);
  }
}

TEST(PortalCapture, ALaterSessionAsksAgain) {
  PortalScript script;
  script.outcome = ScreenCastOutcome::kRefused;
  Reports reports;
  PortalCapture c = Make(&script, &reports, /*retry_after_ms=*/50);
  ScreenPicture pic;
  EXPECT_FALSE(c.grabber->Grab(&pic));
  // 120 ms passes the 50 ms retry window with margin, so the next Grab is a new attempt and
  // produces a second report.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(c.grabber->Grab(&pic));
  EXPECT_EQ(script.asked.size(), 2u);
  EXPECT_EQ(reports.outcomes.size(), 2u);
}

TEST(PortalCapture, WithoutAPortalTheXDisplayIsUsedForGood) {
  PortalScript script;
  Reports reports;
  PortalCaptureOptions o;
  o.portal = std::make_unique<ScriptedPortal>(&script);
  o.on_unavailable = [&](ScreenCastOutcome out, const std::string&) {
    reports.outcomes.push_back(out);
  };
  o.fallback_grabber = std::make_unique<FixedGrabber>();
  o.fallback_info = std::make_unique<FixedInfo>();
  // Even with no retry delay, the portal is asked only once below: after kNoPortal the fallback
  // grabber stays in use.
  o.retry_after_ms = 0;
  PortalCapture c = MakePortalScreenCapture(std::move(o));
  ScreenPicture pic;
  ASSERT_TRUE(c.grabber->Grab(&pic));
  EXPECT_EQ(pic.width, 2);
  EXPECT_EQ(pic.pixels[0], 7);
  EXPECT_EQ(c.info->PrimaryRect().width, 2);
  ASSERT_TRUE(c.grabber->Grab(&pic));
  EXPECT_EQ(script.asked.size(), 1u);
  EXPECT_EQ(reports.outcomes, std::vector<ScreenCastOutcome>{ScreenCastOutcome::kNoPortal});
}

// Each test gets its own directory from mkdtemp. TearDown unlinks the file first, because rmdir
// only removes an empty directory.
class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-token.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/screencast-token";
  }
  void TearDown() override {
    // The return value is ignored, so a test may already have removed the file.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(TokenFile, TheKeptTokenGoesToThePortalAndItsNewOneIsKept) {
  ASSERT_TRUE(WriteRestoreToken(path_, "first-token"));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask keeps only the permission bits: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PortalScript script;
  script.outcome = ScreenCastOutcome::kStarted;
  script.new_token = "second-token";
  Reports reports;
  PortalCaptureOptions o;
  o.portal = std::make_unique<ScriptedPortal>(&script);
  o.token_file = path_;
  o.on_unavailable = [&](ScreenCastOutcome out, const std::string&) {
    reports.outcomes.push_back(out);
  };
  PortalCapture c = MakePortalScreenCapture(std::move(o));
  ScreenPicture pic;
  // The grant's PipeWire connection is no PipeWire: the session fails
  // cleanly, the portal session is closed, and the new token is kept.
  EXPECT_FALSE(c.grabber->Grab(&pic));
  ASSERT_EQ(script.asked.size(), 1u);
  EXPECT_EQ(script.asked[0], "first-token");
  // The kept token is replaced by the one the portal handed out with kStarted, even though the
  // session that followed failed.
  EXPECT_EQ(ReadRestoreToken(path_), "second-token");
  EXPECT_EQ(script.stops, 1);
  EXPECT_EQ(reports.outcomes, std::vector<ScreenCastOutcome>{ScreenCastOutcome::kFailed});
}

TEST_F(TokenFile, DamagedFilesGiveNoToken) {
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"control characters", std::string("abc\x01"
                                         "def\n")},
      {"overlong", std::string(600, 'a') + "\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    // A temporary stream truncates the file and is closed at the end of the statement, so the
    // contents are on disk before the read.
    std::ofstream(path_, std::ios::trunc) << c.content;
    EXPECT_EQ(ReadRestoreToken(path_), "") << c.what;
  }
  unlink(path_.c_str());
  EXPECT_EQ(ReadRestoreToken(path_), "") << "missing";
  // Writing fails when the parent directory does not exist.
  EXPECT_FALSE(WriteRestoreToken(dir_ + "/no/such/dir/token", "x"));
}

}  // namespace
}  // namespace kv
