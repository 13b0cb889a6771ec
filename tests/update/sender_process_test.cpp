#include "update/sender_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "platform/process.h"
#include "support/child_process.h"
#include "update/update_test_support.h"

namespace kv {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// A stand-in sender: a copy of sh under the sender's name (in capitals, as
// the name comparison ignores case), that may ignore SIGTERM.
pid_t StartFake(const std::string& dir, bool ignore_term) {
  fs::create_directories(dir);
  const std::string exe = dir + "/KORVELPCSENDER";
  fs::copy_file("/bin/sh", exe, fs::copy_options::overwrite_existing);
  ChildProcess c = Spawn(
      exe, {"-c", ignore_term ? "trap '' TERM; sleep 30 & wait; sleep 30" : "sleep 30 & wait"}, dir,
      true);
  return c.pid();
}

TEST(SenderProcess, FindsOnlyTheSenderOfItsOwnFolderAndEndsIt) {
  TempDir a, b;
  pid_t other = StartFake(a / "elsewhere", false);
  pid_t mine = StartFake(b / "install", false);
  ASSERT_GT(other, 0);
  ASSERT_GT(mine, 0);
  // Give both time to exec.
  for (int i = 0; i < 100 && FindProcessByExeName("KorvelPcSender", b / "install/") != mine; ++i) {
    usleep(20000);
  }
  EXPECT_EQ(FindProcessByExeName("KorvelPcSender", b / "install/"), mine);
  EXPECT_EQ(FindProcessByExeName("korvelpcsender", a / "elsewhere/"), other);
  EXPECT_EQ(FindProcessByExeName("KorvelPcSenderX", b / "install/"), -1);
  // Another installation's sender is not this updater's to end.
  EXPECT_EQ(FindProcessByExeName("KorvelPcSender", b / "third/"), -1);

  // It ends on SIGTERM within the grace time (a zombie counts as ended).
  EXPECT_EQ(EndProcess(mine, 5000), EndResult::kExited);
  waitpid(mine, nullptr, 0);
  test::EndChild(&other);
}

TEST(SenderProcess, OneThatIgnoresTermIsKilledAfterTheGraceTime) {
  TempDir a;
  pid_t stubborn = StartFake(a / "install", true);
  ASSERT_GT(stubborn, 0);
  usleep(200000);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(EndProcess(stubborn, 500), EndResult::kKilled);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  int status = 0;
  ASSERT_EQ(waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace kv
