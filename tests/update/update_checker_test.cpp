/*
 * Tests UpdateChecker against a private nginx instance. It covers the rules for versions, retry
 * delays, package names and endpoints, single Attempt calls under many server states, and the
 * background thread. Channel puts a config and a 5000-byte package into a server folder ending in
 * "_TeKavo". Options points a checker at that folder with short waits and a connection test that
 * always says yes. Each Attempt returns kEnd, kRetry or kOffer and leaves pkg.7z, pkg.7z.part and
 * the connection in a state the cases check. The server's access log, one line per request with
 * URI, status and Range header, shows which requests were made.
 */
#include "update/update_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "update/md5.h"
#include "update/update_test_support.h"

namespace kv {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

constexpr char kOwn[] = "1.0.0_R160101_B0001";
constexpr char kNewer[] = "1.0.0_R160201_B0001";

std::string Package() {
  std::string p(5000, '\0');
  // Bytes are computed from the index alone, so every call yields the same 5000 bytes and an MD5
  // taken once matches what the server sends.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 7919) >> 3);
  return p;
}

std::string Md5Of(const std::string& data) {
  TempDir d;
  WriteFile(d / "f", data);
  // FileMd5 works on files, so the data passes through a temporary file. The hash is computed
  // before d is destroyed and removes it.
  return FileMd5(d / "f");
}

std::string Config(const std::string& version, const std::string& name, const std::string& size,
                   const std::string& md5, const std::string& en = "Faster mirroring") {
  // The lines, each ended by CRLF, are: project identifier, version, package name, decimal size,
  // MD5, Chinese notes, English notes.
  return std::string(kProjectIdentifier) + "\r\n" + version + "\r\n" + name + "\r\n" + size +
         "\r\n" + md5 + "\r\n" + "更快的镜像\r\n" + en + "\r\n";
}

TEST(UpdateRules, VersionDelayAndNames) {
  // 1 only when the server version is newer. An older version gives 0 like an equal one, and a
  // version string one character shorter gives -1.
  EXPECT_EQ(CompareUpdateVersion(kOwn, kNewer), 1);
  EXPECT_EQ(CompareUpdateVersion(kOwn, kOwn), 0);
  EXPECT_EQ(CompareUpdateVersion(kOwn, "1.0.0_R151231_B0001"), 0);
  EXPECT_EQ(CompareUpdateVersion(kOwn, "1.0.0_R160201_B001"), -1);  // one shorter

  int64_t d = 60000;
  for (int i = 0; i < 100; ++i) d = NextUpdateDelay(d);
  EXPECT_EQ(d, kMaxUpdateDelayMs);
  // 60000 becomes 120000. One below the cap lands exactly on kMaxUpdateDelayMs, and a hundred
  // steps from 60000 settle at the cap without passing it.
  EXPECT_EQ(NextUpdateDelay(60000), 120000);
  EXPECT_EQ(NextUpdateDelay(kMaxUpdateDelayMs - 1), kMaxUpdateDelayMs);

  EXPECT_TRUE(IsValidPackageName("KorvelPcSender_2.7z"));
  // Path separators, a leading dot, a missing ".7z" ending, a trailing control character and the
  // empty name are each refused.
  for (const char* bad : {"../x.7z", "a/b.7z", ".hidden.7z", "KorvelPcSender", "x.7z\x01", ""}) {
    EXPECT_FALSE(IsValidPackageName(bad)) << bad;
  }

  const std::string builtin = BuiltInUpdateEndpoint();
  EXPECT_EQ(builtin.size(), 42u);
  EXPECT_EQ(builtin.rfind("https://", 0), 0u) << builtin;
  UpdateEndpoint e = ChooseUpdateEndpoint(nullptr, nullptr);
  // With no overrides, the built-in https address plus "_TeKavo" is used and plain http stays off.
  // An http override turns allow_http on and keeps the extra CA file.
  EXPECT_EQ(e.base_url, builtin + "_TeKavo");
  EXPECT_FALSE(e.allow_http);
  e = ChooseUpdateEndpoint("http://tv:8080/kps", "/ca.pem");
  EXPECT_EQ(e.base_url, "http://tv:8080/kps_TeKavo");
  EXPECT_TRUE(e.allow_http);
  EXPECT_EQ(e.extra_ca_file, "/ca.pem");
}

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << "nginx is needed (package nginx-light)";
  }
  // A channel folder on the server; returns the endpoint (without suffix).
  std::string Channel(const std::string& name, const std::string* config) {
    const std::string folder = www_ / (name + "_TeKavo");
    fs::create_directories(folder);
    // A null config leaves the folder without one, so requesting it gets a 404.
    if (config) WriteFile(folder + "/config", *config);
    WriteFile(folder + "/pkg.7z", Package());
    return server_.url() + "/" + name;
  }
  UpdateChecker::Options Options(const std::string& endpoint, bool allow_http = true) {
    UpdateChecker::Options o;
    // The suffix is added here, so requests reach the "_TeKavo" folder that Channel creates.
    o.endpoint.base_url = endpoint + kUpdateChannelSuffix;
    o.endpoint.allow_http = allow_http;
    o.program_dir = install_.path() + "/";
    o.own_version = kOwn;
    // No first wait and a 10 ms first delay keep both Attempt and the thread quick.
    o.first_wait_ms = 0;
    o.first_delay_ms = 10;
    // Reporting a connection lets requests go out; the offline test replaces this.
    o.connected = [] { return true; };
    return o;
  }
  TempDir www_, install_;
  test::TestNginx server_{www_.path()};
};

TEST_F(CheckerTest, RefusalsAndResumption) {
  const std::string pkg = Package();
  const std::string md5 = Md5Of(pkg);
  const std::string good = Config(kNewer, "pkg.7z", "5000", md5);
  struct Case {
    const char* channel;  // starting with "nr": the server ignores Range
    std::string config;   // empty: no configuration (404)
    std::string partial;  // bytes already in "pkg.7z.part"
    std::string stale;    // bytes already in "pkg.7z"
    bool allow_http;
    // kEnd when there is nothing to offer, as with no config or an unchanged version. kOffer in
    // the three cases that end with a complete package. kRetry for the other refusals and failed
    // downloads.
    UpdateChecker::Outcome outcome;
    bool package_after;  // pkg.7z complete afterwards
    bool part_after;     // pkg.7z.part still there
    // Only "cid", whose config starts with a foreign identifier, keeps the connection open; every
    // other case closes it, even a 404.
    bool open_after;     // the connection may still be used
    const char* logged;  // a line of the server's log, or ""
  } cases[] = {
      {"c404", "", "", "", true, UpdateChecker::Outcome::kEnd, false, false, false, "config 404"},
      {"clen", Config("1.0.0_R1602_B1", "pkg.7z", "5000", md5), "", "", true,
       UpdateChecker::Outcome::kRetry, false, false, false, ""},
      {"csame", Config(kOwn, "pkg.7z", "5000", md5), "half", "old package", true,
       UpdateChecker::Outcome::kEnd, false, false, false, ""},
      {"cmd5", Config(kNewer, "pkg.7z", "5000", std::string(32, 'a')), "", "", true,
       UpdateChecker::Outcome::kRetry, false, false, false, "pkg.7z 200"},
      {"nrange", good, pkg.substr(0, 1000), "", true, UpdateChecker::Outcome::kRetry, false, false,
       false, "pkg.7z 200 \"bytes=1000-\""},
      {"cresume", good, pkg.substr(0, 1000), "", true, UpdateChecker::Outcome::kOffer, true, false,
       false, "pkg.7z 206 \"bytes=1000-\""},
      {"cfresh", good, "", "", true, UpdateChecker::Outcome::kOffer, true, false, false,
       "pkg.7z 200 \"-\""},
      {"cdone", good, "", pkg, true, UpdateChecker::Outcome::kOffer, true, false, false, ""},
      {"cbig", Config(kNewer, "pkg.7z", "1073741825", md5), "", "", true,
       UpdateChecker::Outcome::kRetry, false, false, false, ""},
      {"clong", Config(kNewer, "pkg.7z", "5000", md5, std::string(600, 'n')), "", "", true,
       UpdateChecker::Outcome::kRetry, false, false, false, ""},
      {"csamelong", Config(kOwn, "pkg.7z", "5000", md5, std::string(600, 'n')), "", "", true,
       UpdateChecker::Outcome::kEnd, false, false, false, ""},
      {"cid", "OYD:not the project\n" + good, "", "", true, UpdateChecker::Outcome::kRetry, false,
       false, true, ""},
      {"cname", Config(kNewer, "../pkg.7z", "5000", md5), "", "", true,
       UpdateChecker::Outcome::kRetry, false, false, false, ""},
      {"cover", good, pkg + "extra", "", true, UpdateChecker::Outcome::kRetry, false, false, false,
       ""},
      {"chttp", good, "", "", false, UpdateChecker::Outcome::kRetry, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    // Each case starts from an empty install folder, so no file from the previous case can be
    // resumed or offered.
    fs::remove_all(install_.path());
    fs::create_directories(install_.path());
    // "cresume" and "nrange" both start with the first 1000 bytes as a part file. With a 206
    // answer it completes, but with a 200 under "/nr" the attempt ends in kRetry and the part is
    // removed.
    if (!c.partial.empty()) WriteFile(install_ / "pkg.7z.part", c.partial);
    if (!c.stale.empty()) WriteFile(install_ / "pkg.7z", c.stale);
    const std::string endpoint = Channel(c.channel, c.config.empty() ? nullptr : &c.config);
    UpdateChecker checker(Options(endpoint, c.allow_http), nullptr);
    UpdateOffer offer;
    EXPECT_EQ(checker.Attempt(&offer), c.outcome);
    // pkg.7z is either exactly the served package or absent. "csame" shows that a stale package
    // and a part file are both removed when the version is unchanged.
    EXPECT_EQ(fs::exists(install_ / "pkg.7z") && ReadFile(install_ / "pkg.7z") == pkg,
              c.package_after);
    if (!c.package_after) {
      EXPECT_FALSE(fs::exists(install_ / "pkg.7z"));
    }
    EXPECT_EQ(fs::exists(install_ / "pkg.7z.part"), c.part_after);
    EXPECT_EQ(checker.connection_open(), c.open_after);
    // Guards against a package name such as "../pkg.7z" in "cname" placing the download outside
    // install_.
    EXPECT_FALSE(fs::exists(www_.path() + "/pkg.7z")) << "written outside the folder";
    std::string log = server_.access_log();
    if (*c.logged) {
      // nginx writes its access line just after the answer: wait for it.
      const std::string want = "/" + std::string(c.channel) + "_TeKavo/" + c.logged;
      // Polls for up to 200 × 10 ms because the log line may appear after Attempt has returned.
      for (int i = 0; i < 200 && log.find(want) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = server_.access_log();
      }
      EXPECT_NE(log.find(want), std::string::npos) << log;
    }
    if (std::string(c.channel) == "chttp") {
      // With allow_http false, the http endpoint must not be contacted at all.
      EXPECT_EQ(log.find("/chttp_TeKavo/"), std::string::npos) << "plain http was used";
    }
    if (c.outcome == UpdateChecker::Outcome::kOffer) {
      EXPECT_EQ(offer.server_version, kNewer);
      EXPECT_EQ(offer.package_path, install_.path() + "/pkg.7z");
      EXPECT_EQ(offer.notes_en, "Faster mirroring");
      EXPECT_EQ(offer.notes_zh, "更快的镜像");
    }
  }
  // The complete package is offered after the configuration request alone.
  EXPECT_EQ(server_.access_log().find("/cdone_TeKavo/pkg.7z"), std::string::npos);
}

TEST_F(CheckerTest, AfterAFailedRequestEveryAttemptIsOfflineAndOfflineRequestsNothing) {
  // With no config the first request gets a 404, which closes the connection.
  UpdateChecker checker(Options(Channel("cgone", nullptr)), nullptr);
  UpdateOffer offer;
  checker.Attempt(&offer);
  EXPECT_FALSE(checker.connection_open());
  // nginx writes its access line just after the answer: wait for it.
  std::string before;
  for (int i = 0; i < 200 && (before = server_.access_log()).find("cgone") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(before.find("cgone"), std::string::npos);
  // The closed connection makes this second attempt kRetry; the final log comparison shows it made
  // no request.
  EXPECT_EQ(checker.Attempt(&offer), UpdateChecker::Outcome::kRetry);

  UpdateChecker::Options o = Options(Channel("coff", nullptr));
  // An offline checker must not request anything.
  o.connected = [] { return false; };
  UpdateChecker offline(o, nullptr);
  EXPECT_EQ(offline.Attempt(&offer), UpdateChecker::Outcome::kRetry);
  // The pause lets any late log line appear before the log is compared with the copy taken
  // earlier.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a late line would show
  EXPECT_EQ(server_.access_log(), before);
}

TEST_F(CheckerTest, TheThreadOffersOnceAndStopsPromptlyWhileWaiting) {
  const std::string good = Config(kNewer, "pkg.7z", "5000", Md5Of(Package()));
  std::promise<UpdateOffer> offered;
  UpdateChecker checker(Options(Channel("cthread", &good)),
                        [&](const UpdateOffer& o) { offered.set_value(o); });
  checker.Start();
  auto f = offered.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get().server_version, kNewer);
  checker.Stop();

  UpdateChecker::Options o = Options(Channel("cwait", nullptr));
  // Stop must cut short a 60 s first wait and return within 2 s.
  o.first_wait_ms = 60000;
  UpdateChecker waiting(o, nullptr);
  waiting.Start();
  auto t0 = std::chrono::steady_clock::now();
  waiting.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kv
