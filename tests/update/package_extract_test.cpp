/*
 * Exercises ExtractPackage, the 7z extractor behind the updater, together with its path checks
 * IsSafeEntryPath and IsSafeLinkTarget. Ordinary packages are built by 7zz from the folder
 * prepared in PackageTest::SetUp. Hostile packages come from WriteRaw7z, so their entry names and
 * link targets can be anything. Extract wraps one request and collects the return code and the
 * printed text: 0 means success and 1 a refusal or failure. The tests cover the commands x, e, l
 * and t, damaged input, and entries or existing links that would write outside the output folder;
 * those must be refused while the rest still unpacks.
 */
#include "update/package_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "update/update_test_support.h"

namespace kv {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

struct Outcome {
  int result;
  std::string out;
};

// An empty entry means no single-entry restriction, and every request here passes false for the
// last field.
Outcome Extract(const std::string& cmd, const std::string& archive, const std::string& dir,
                const std::string& entry = "") {
  std::ostringstream out;
  ExtractRequest r{cmd, archive, entry, dir, false};
  int res = ExtractPackage(r, &out);
  return {res, out.str()};
}

// A package like a release: the updater at the root, a marker, a sub-folder
// with a file of the same name as a root file, an executable.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(src_ / "KorvelPcUpdate", "#!/bin/sh\necho new updater\n");
    chmod((src_ / "KorvelPcUpdate").c_str(), 0755);
    WriteFile(src_ / "marker.txt", "release 2\n");
    WriteFile(src_ / "sub/KorvelPcUpdate", "not the updater\n");
    WriteFile(src_ / "sub/deeper/data.bin", std::string(300000, 'x'));
    // The failure message names the tool because every PackageTest depends on this archive.
    ASSERT_EQ(test::Pack7zz(src_.path(), pkg_), 0) << "7zz is needed (package 7zip)";
    fs::create_directories(out_.path());
  }
  TempDir src_, out_, work_;
  // work_ is declared before pkg_, so it is already constructed when this initializer runs. Moving
  // pkg_ above it would read an unconstructed TempDir.
  std::string pkg_ = work_ / "package.7z";
};

TEST_F(PackageTest, FullExtractionWritesEveryEntryAndReplacesFilesByRename) {
  WriteFile(out_ / "marker.txt", "release 1\n");
  // A reader of the old file (a running program) keeps the old bytes.
  int old_fd = open((out_ / "marker.txt").c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  Outcome r = Extract("x", pkg_, out_.path());
  EXPECT_EQ(r.result, 0) << r.out;
  EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos);
  EXPECT_EQ(ReadFile(out_ / "marker.txt"), "release 2\n");
  EXPECT_EQ(ReadFile(out_ / "sub/deeper/data.bin"), std::string(300000, 'x'));
  EXPECT_EQ(ReadFile(out_ / "sub/KorvelPcUpdate"), "not the updater\n");
  struct stat st {};
  ASSERT_EQ(stat((out_ / "KorvelPcUpdate").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the program stays executable";
  char buf[16] = {};
  // "release 1\n" is 10 bytes, so a full read of the old inode returns exactly 10. A file
  // truncated in place would return fewer bytes or different ones.
  EXPECT_EQ(pread(old_fd, buf, sizeof buf, 0), 10);
  EXPECT_STREQ(buf, "release 1\n") << "the old file was truncated in place";
  close(old_fd);
  // No temporary file is left.
  for (const auto& e : fs::recursive_directory_iterator(out_.path())) {
    // rfind at position 0 is a prefix test: any name starting with ".kvx-" is a leftover temporary
    // file.
    EXPECT_EQ(e.path().filename().string().rfind(".kvx-", 0), std::string::npos) << e.path();
  }
}

TEST_F(PackageTest, SingleEntryModeTakesOnlyTheRootEntryOfThatName) {
  // Given an entry name, "l" also writes that entry. The match ignores case and looks only at the
  // root, so sub/KorvelPcUpdate stays unwritten.
  Outcome r = Extract("l", pkg_, out_.path(), "korvelpcupdate");  // any case
  EXPECT_EQ(r.result, 0) << r.out;
  EXPECT_EQ(ReadFile(out_ / "KorvelPcUpdate"), "#!/bin/sh\necho new updater\n");
  EXPECT_FALSE(fs::exists(out_ / "marker.txt"));
  EXPECT_FALSE(fs::exists(out_ / "sub"));
  // The listing names every file entry with its size.
  EXPECT_NE(r.out.find("sub/deeper/data.bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    300000  "), std::string::npos) << r.out;

  // Plain "l" lists and writes nothing.
  TempDir other;
  r = Extract("l", pkg_, other.path());
  EXPECT_EQ(r.result, 0);
  // Without an entry name the output folder must stay empty.
  EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST_F(PackageTest, CommandsTestAndExtractWithoutPaths) {
  Outcome t = Extract("t", pkg_, out_.path());
  EXPECT_EQ(t.result, 0) << t.out;
  EXPECT_NE(t.out.find("Testing    marker.txt"), std::string::npos) << t.out;
  // "t" reads and reports every entry but creates nothing.
  EXPECT_TRUE(fs::is_empty(out_.path()));

  // "e" drops folder paths, so sub/deeper/data.bin lands as data.bin directly in the output
  // folder.
  Outcome e = Extract("e", pkg_, out_.path());
  EXPECT_EQ(e.result, 0) << e.out;
  EXPECT_TRUE(fs::exists(out_ / "data.bin"));
  EXPECT_FALSE(fs::exists(out_ / "sub"));
}

TEST_F(PackageTest, RefusedCommandsAndArchives) {
  struct Case {
    std::string cmd, archive, message;
  } cases[] = {
      {"X", pkg_, "incorrect command"},
      {"x", work_ / "missing.7z", "can not open input file"},
  };
  for (const Case& c : cases) {
    Outcome r = Extract(c.cmd, c.archive, out_.path());
    EXPECT_EQ(r.result, 1) << c.cmd;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // A refusal happens before anything is written.
    EXPECT_TRUE(fs::is_empty(out_.path())) << c.cmd;
  }
}

TEST_F(PackageTest, DamagedPackagesFailWithTheDecoderMessage) {
  const std::string whole = ReadFile(pkg_);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"header only", whole.substr(0, 32)},
      {"flipped byte",
       [&] {
         std::string b = whole;
         // XOR with 0x55 changes the byte a third of the way into the archive and leaves its size
         // unchanged.
         b[b.size() / 3] ^= 0x55;
         return b;
       }()},
      {"not an archive", std::string(4096, 'z')},
  };
  for (const Case& c : cases) {
    // A fresh output folder per case keeps one case's partial output from hiding another's.
    TempDir out;
    WriteFile(work_ / "bad.7z", c.bytes);
    Outcome r = Extract("x", work_ / "bad.7z", out.path());
    EXPECT_EQ(r.result, 1) << c.what;
    const bool decoder_message =
        r.out.find("CRC error") != std::string::npos ||
        r.out.find("decoder doesn't support this archive") != std::string::npos;
    // Every kind of damage must fail with 1 and print one of the two decoder messages; which one
    // appears depends on where the damage lands.
    EXPECT_TRUE(decoder_message) << c.what << ": " << r.out;
  }
}

TEST(PackageSafety, HostileEntriesAreRefusedAndNothingIsWrittenOutside) {
  struct Case {
    const char* what;
    std::vector<test::RawEntry> entries;
    const char* outside;  // relative to the test's root
  } cases[] = {
      {"parent path", {{"../x", "evil"}}, "x"},
      {"parent inside a path", {{"a/../../y", "evil"}}, "y"},
      {"absolute path", {{"@ROOT@/z", "evil"}}, "z"},
      {"link out, then a file through it", {{"l", "", "../"}, {"l/w", "evil"}}, "w"},
      {"absolute link", {{"m", "", "@ROOT@"}, {"m/v", "evil"}}, "v"},
  };
  for (const Case& c : cases) {
    TempDir root;
    const std::string out = root / "install";
    fs::create_directories(out);
    std::vector<test::RawEntry> entries = c.entries;
    for (auto& e : entries) {
      for (std::string* s : {&e.name, &e.link}) {
        size_t at = s->find("@ROOT@");
        // "@ROOT@" is six characters long. It is replaced by the temporary root, so absolute names
        // and link targets point at a real place whose contents can be checked.
        if (at != std::string::npos) s->replace(at, 6, root.path());
      }
    }
    // A harmless entry after the hostile ones shows that refusing an entry does not stop the
    // extraction.
    entries.push_back({"good.txt", "fine"});
    ASSERT_TRUE(test::WriteRaw7z(root / "p.7z", entries)) << c.what;
    Outcome r = Extract("x", root / "p.7z", out);
    EXPECT_EQ(r.result, 1) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find("unsafe entry path"), std::string::npos) << c.what << ": " << r.out;
    EXPECT_FALSE(fs::exists(root / c.outside)) << c.what;
    // Only the "link out" case names "l"; for the other cases this check holds trivially.
    EXPECT_FALSE(fs::is_symlink(out + "/l")) << c.what;
    // The rest of the package is still unpacked.
    EXPECT_EQ(ReadFile(out + "/good.txt"), "fine") << c.what;
  }
}

TEST(PackageSafety, AFolderLinkAlreadyInTheInstallationIsNotFollowed) {
  TempDir root;
  const std::string out = root / "install";
  fs::create_directories(root / "elsewhere");
  fs::create_directories(out);
  // A folder link already present in the installation must not be written through, even though the
  // entry name itself is harmless.
  fs::create_directory_symlink(root / "elsewhere", out + "/plugins");
  ASSERT_TRUE(test::WriteRaw7z(root / "p.7z", {{"plugins/p.so", "x"}}));
  Outcome r = Extract("x", root / "p.7z", out);
  EXPECT_EQ(r.result, 1);
  EXPECT_FALSE(fs::exists(root / "elsewhere/p.so"));
}

TEST(PackageSafety, LinkTargetsAreJudgedByWhereTheLinkSits) {
  struct Case {
    const char* link;
    const char* target;
    bool safe;
  } cases[] = {
      {"a", "b", true},           {"a", "./b/c", true},      {"d/a", "../b", true},
      {"d/a", "../../b", false},  {"a", "..", false},        {"a", "/etc/passwd", false},
      {"d/e/a", "../../x", true}, {"a", "b/../../c", false}, {"a", "", false},
  };
  for (const Case& c : cases) {
    // Targets resolve from the link's own folder. "d/e/a" -> "../../x" ends at "x" inside the
    // root, while "d/a" -> "../../b" climbs above it, and "b/../../c" escapes partway through.
    // Empty and absolute targets are refused.
    EXPECT_EQ(IsSafeLinkTarget(c.link, c.target), c.safe) << c.link << " -> " << c.target;
  }
  EXPECT_TRUE(IsSafeEntryPath("a/b/c"));
  EXPECT_FALSE(IsSafeEntryPath("a/../b"));
  EXPECT_FALSE(IsSafeEntryPath("/a"));
  EXPECT_FALSE(IsSafeEntryPath(".."));
}

}  // namespace
}  // namespace kv
