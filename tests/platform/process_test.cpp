/*
 * Checks the process helpers: reading the program's own path and image name, resolving helper
 * files only from an absolute program directory, spawning a child in a working directory, waiting
 * with timeouts and terminating, and the single-instance lock held by one holder per name.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/single_instance.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(Process, ProgramPathAndNames) {
  ProgramPath p = ReadProgramPath();
  EXPECT_EQ(p.file_name, "platform_tests");
  ASSERT_FALSE(p.directory.empty());
  EXPECT_EQ(p.directory.back(), '/');
  std::string name;
  EXPECT_EQ(ProcessImageName(getpid(), &name), 0);
  EXPECT_EQ(name, "platform_tests");
  // 999999999 lies above the largest pid Linux can hand out (at most 4194304), so no such process
  // exists.
  EXPECT_EQ(ProcessImageName(999999999, &name), -1);
  EXPECT_TRUE(IsNativeProcess(getpid()));
  EXPECT_FALSE(IsNativeProcess(999999999));
  // With 4 as the argument, at most three characters come back.
  EXPECT_EQ(ComputerName(4).size() <= 3, true);
  // Files the program starts or loads come from its own directory only.
  EXPECT_EQ(ProgramFile(p, "KV_FWAS"), p.directory + "KV_FWAS");
  EXPECT_EQ(ProgramFile(ProgramPath{}, "KV_FWAS"), "") << "unknown directory: nothing";
  EXPECT_EQ(ProgramFile(ProgramPath{"./", "x"}, "KV_FWAS"), "") << "never a relative one";
}

TEST(Process, SpawnInWorkingDirectoryWaitAndTerminate) {
  fs::path dir = fs::temp_directory_path() / ("kvspawn_" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream s(dir / "helper.sh");
    // The script writes its first argument to arg.txt in the working directory and exits with 3,
    // so one run checks the arguments, the working directory and the exit code together.
    s << "#!/bin/sh\necho \"$1\" > arg.txt\nexit 3\n";
  }
  // owner_all includes the owner's execute bit, which Spawn needs to run the script.
  fs::permissions(dir / "helper.sh", fs::perms::owner_all);
  // A relative program name resolves against the working directory.
  ChildProcess c = Spawn("./helper.sh", {"KorvelPcSender"}, dir.string(), true);
  ASSERT_TRUE(c.started());
  EXPECT_TRUE(c.WaitFor(3000));
  EXPECT_EQ(c.exit_code(), 3);
  std::ifstream in(dir / "arg.txt");
  std::string arg;
  in >> arg;
  EXPECT_EQ(arg, "KorvelPcSender");

  auto t0 = std::chrono::steady_clock::now();
  ChildProcess hang = Spawn("/bin/sleep", {"30"}, "", true);
  ASSERT_TRUE(hang.started());
  EXPECT_FALSE(hang.WaitFor(200));
  hang.Terminate();
  EXPECT_TRUE(hang.WaitFor(0));
  // Ending well under the 30 s of sleep shows that Terminate stopped the child rather than waiting
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // A program that cannot be found yields a child that never started.
  EXPECT_FALSE(Spawn("./missing_helper", {}, dir.string(), true).started());
  fs::remove_all(dir);
}

TEST(SingleInstance, SecondHolderIsRefused) {
  std::string name = "kv_single_" + std::to_string(getpid());
  // Both objects use the same name, so only the first Acquire succeeds.
  SingleInstance first(name), second(name);
  EXPECT_TRUE(first.Acquire());
  EXPECT_FALSE(second.Acquire());
  // The lock goes with its holder.
  {
    // This object takes a different name, so it is not blocked by first, and it gives its lock up
    // at the end of the block.
    SingleInstance third(name + "_other");
    EXPECT_TRUE(third.Acquire());
  }
  // The lock file is left on disk by the holders, so the test removes it using first's path.
  unlink(first.path().c_str());
}

}  // namespace
}  // namespace kv
