/*
 * Tests FolderPlaylist, NaturalLess and FolderOf: how names are ordered, which directory entries
 * count as media, how Next and Previous step with wrap-around, and what happens with no folder or
 * a huge one. Each fixture test gets its own directory under the temp path and removes it
 * afterwards. Rebuild takes the full path of one file and lists the media files in that file's
 * folder. Entries come back as full paths; Names strips the folder prefix so expectations stay
 * short.
 */
#include "dlna/folder_playlist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kv {
namespace {

namespace fs = std::filesystem;

// Each pair is checked in both directions, so the order must also be strict. Digit runs compare by
// value (ep2 before ep10), case is ignored first, equal values put the shorter run first (ep1
// before ep01), and 20-digit runs compare correctly.
TEST(FolderPlaylist, NameOrderAsAFileManagerShowsIt) {
  struct Case {
    const char* a;
    const char* b;  // a comes before b
  } cases[] = {
      {"ep2.mp4", "ep10.mp4"},
      {"Ep2.mp4", "ep10.mp4"},
      {"a.mp4", "B.mp4"},
      {"ep9.mp4", "ep09a.mp4"},
      {"ep1.mp4", "ep01.mp4"},
      {"x.mp4", "x1.mp4"},
      {"1.mp4", "a.mp4"},
      {"2 - b.mp4", "10 - a.mp4"},
      {"ep99999999999999999998.mp4", "ep99999999999999999999.mp4"},
      {"A.mp4", "a.mp4"},  // equal without case: byte order decides
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(NaturalLess(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(NaturalLess(c.b, c.a)) << c.b << " !< " << c.a;
  }
  EXPECT_FALSE(NaturalLess("same.mp4", "same.mp4"));
}

class FolderPlaylistTest : public ::testing::Test {
 protected:
  FolderPlaylistTest() {
    // The process id and the test name go into the directory name, so parallel runs and separate
    // tests never share files.
    dir_ = fs::temp_directory_path() /
           ("kv_folder_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    folder_ = dir_.string() + "/";
  }
  ~FolderPlaylistTest() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  void Make(std::initializer_list<const char*> names) {
    for (const char* n : names) std::ofstream(dir_ / n) << "x";
  }
  std::vector<std::string> Names(const FolderPlaylist& p) {
    std::vector<std::string> out;
    for (const std::string& e : p.entries()) {
      // rfind with position 0 is a prefix test: every entry must start with the folder, which is
      // then cut off.
      EXPECT_EQ(e.rfind(folder_, 0), 0u) << e;
      out.push_back(e.substr(folder_.size()));
    }
    return out;
  }
  fs::path dir_;
  std::string folder_;
};

TEST_F(FolderPlaylistTest, MediaFilesOfTheFolderInNameOrder) {
  Make({"ep10.mp4", "ep2.mp4", "Ep1.MKV", "notes.txt", "song.mp3", "pic.jpg", "noext", ".mp4"});
  fs::create_directory(dir_ / "folder.mp4");                      // a folder is no file
  fs::create_symlink(dir_ / "ep2.mp4", dir_ / "link.mp4");        // a link to a file is
  fs::create_symlink(dir_ / "missing.mp4", dir_ / "broken.mp4");  // a dangling one is not
  FolderPlaylist p;
  p.Rebuild(folder_ + "ep2.mp4");
  // The expected list drops notes.txt, noext, the bare ".mp4", the folder and the dangling link.
  // Extensions match in any case, and Ep1.MKV sorts first because case is ignored.
  EXPECT_EQ(Names(p), (std::vector<std::string>{"Ep1.MKV", "ep2.mp4", "ep10.mp4", "link.mp4",
                                                "pic.jpg", "song.mp3"}));
}

TEST_F(FolderPlaylistTest, NextAndPreviousWrapAndMatchWholeNames) {
  Make({"ab.mp4", "b.mp4", "c.mp4"});
  FolderPlaylist p;
  p.Rebuild(folder_ + "b.mp4");
  struct Case {
    const char* name;
    bool forward;
    std::optional<std::string> want;
  } cases[] = {
      {"ab.mp4", true, folder_ + "b.mp4"},
      {"b.mp4", true, folder_ + "c.mp4"},    // not the entry after "ab.mp4"
      {"c.mp4", true, folder_ + "ab.mp4"},   // the last wraps to the first
      {"ab.mp4", false, folder_ + "c.mp4"},  // the first wraps to the last
      {"b.mp4", false, folder_ + "ab.mp4"},
      {"x.mp4", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Next and Previous take a bare file name and return a full path, or nullopt when the whole
    // name is not listed.
    EXPECT_EQ(c.forward ? p.Next(c.name) : p.Previous(c.name), c.want) << c.name << c.forward;
  }
}

TEST_F(FolderPlaylistTest, NoFolderOrAnUnreadableOneGivesAnEmptyList) {
  Make({"a.mp4"});
  FolderPlaylist p;
  p.Rebuild(folder_ + "a.mp4");
  EXPECT_EQ(p.size(), 1u);
  EXPECT_EQ(p.Next("a.mp4"), folder_ + "a.mp4");  // one file: itself
  // A path without a slash has no folder, and FolderOf gives "" for it, so the list empties.
  p.Rebuild("a.mp4");                             // no folder
  EXPECT_TRUE(p.empty());
  p.Rebuild(folder_ + "gone/a.mp4");
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(FolderOf("/a/b.mp4"), "/a/");
  EXPECT_EQ(FolderOf("b.mp4"), "");
}

TEST_F(FolderPlaylistTest, AHugeFolderKeepsTheFirstNamesOnly) {
  const size_t n = FolderPlaylist::kMaxEntries + 5;
  for (size_t i = 0; i < n; ++i) std::ofstream(dir_ / ("f" + std::to_string(i) + ".mp3"));
  FolderPlaylist p;
  p.Rebuild(folder_ + "f0.mp3");
  auto names = Names(p);
  // Five names are dropped. The kept ones are f0 through f(kMaxEntries-1), the lowest by natural
  // order.
  ASSERT_EQ(names.size(), FolderPlaylist::kMaxEntries);
  EXPECT_EQ(names.front(), "f0.mp3");
  EXPECT_EQ(names.back(), "f" + std::to_string(FolderPlaylist::kMaxEntries - 1) + ".mp3");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), NaturalLess));
}

}  // namespace
}  // namespace kv
