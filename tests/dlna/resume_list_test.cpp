/*
 * Tests ResumeList, which keeps a resume position per media path and stores the list as UTF-16LE
 * text lines of the form path*seconds. Each test works in its own temporary folder, so tests never
 * share a file. SaveStep updates the list in memory and writes the file, Load replaces the list
 * with what a file holds, and Lookup gives 0 for a path with no entry. The cases cover the
 * thirty-second keep rules, the fifty-entry cap, updates in place, corrupt input, odd or missing
 * files and failed writes.
 */
#include "dlna/resume_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/codepage.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class ResumeListTest : public ::testing::Test {
 protected:
  ResumeListTest() {
    // The folder name joins the process id and the current test's name, so separate tests and
    // concurrent test processes each start from an empty folder.
    dir_ = fs::temp_directory_path() /
           ("kv_resume_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = (dir_ / "playlist.bin").string();
  }
  ~ResumeListTest() override {
    std::error_code ec;
    // Owner permissions come back first because one test leaves the folder read-only, and
    // remove_all could then fail; errors go into ec so the destructor never throws.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Bytes() const {
    // Reads the file as raw bytes so tests can compare the exact encoding on disk.
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteUtf16(const std::u16string& text) const {
    // Writes hand-made text in the same little-endian UTF-16 bytes the list itself writes, so
    // corrupt content can be fed to Load.
    std::ofstream(file_, std::ios::binary) << Utf16ToLeBytes(text);
  }
  fs::path dir_;
  std::string file_;
};

TEST_F(ResumeListTest, ThirtySecondRulesOfAHundredMinuteFilm) {
  struct Case {
    int64_t position, duration;
    int stored;  // 0: no entry
  } cases[] = {
      {600, 6000, 600},                   // minute 10
      {5985, 6000, 0},                    // minute 99:45, within the last 30 s
      {5970, 6000, 0},                    // exactly 30 s before the end
      {5969, 6000, 5969}, {30, 6000, 0},  // not past the first 30 s
      {31, 6000, 31},     {40, 30, 0},    // a clip of 30 s or less is never kept
      {0, 0, 0},                          // nothing known
  };
  // Each case first saves 600 of 6000, so a stored value of 0 shows the earlier entry was removed
  // and not merely never added. Worked: 5970 leaves exactly 30 s and drops the entry, while 5969
  // leaves 31 s and keeps it.
  for (const Case& c : cases) {
    ResumeList list;
    list.SaveStep(file_, "/films/long.mkv", 600, 6000);  // an earlier entry
    list.SaveStep(file_, "/films/long.mkv", c.position, c.duration);
    EXPECT_EQ(list.Lookup("/films/long.mkv"), c.stored) << c.position << "/" << c.duration;
    ResumeList reloaded;
    reloaded.Load(file_);
    // The reload is checked only for kept entries: a removal writes nothing, so the file still
    // holds the earlier 600.
    if (c.stored != 0) {
      EXPECT_EQ(reloaded.Lookup("/films/long.mkv"), c.stored) << c.position;
    }
  }
}

TEST_F(ResumeListTest, FileIsUtf16LinesWithoutMarkAndEntriesKeepTheirPlace) {
  ResumeList list;
  // A non-ASCII path checks the UTF-8 to UTF-16 conversion on the way to disk.
  list.SaveStep(file_, "/m/影片 1.mp4", 600, 6000);
  list.SaveStep(file_, "/m/b.mp4", 100, 6000);
  list.SaveStep(file_, "/m/影片 1.mp4", 700, 6000);  // updated in place, stays first
  // Every line, the last included, ends in CRLF, and no byte order mark comes before the first.
  EXPECT_EQ(Bytes(), Utf16ToLeBytes(u"/m/影片 1.mp4*700\r\n/m/b.mp4*100\r\n"));
  EXPECT_EQ(list.Lookup("/m/B.mp4"), 0);  // exact compare
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ResumeListTest, TheFiftyFirstFileDropsTheOldest) {
  ResumeList list;
  for (int i = 0; i < 51; ++i)
    list.SaveStep(file_, "/m/" + std::to_string(i) + ".mp4", 100 + i, 6000);
  // Paths 0 to 50 are saved in order; the cap of fifty drops the oldest, 0.mp4, so the list runs
  // from 1.mp4 to 50.mp4.
  auto e = list.entries();
  ASSERT_EQ(e.size(), 50u);
  EXPECT_EQ(e.front().path, "/m/1.mp4");
  EXPECT_EQ(e.back().path, "/m/50.mp4");
  EXPECT_EQ(list.Lookup("/m/0.mp4"), 0);
  ResumeList reloaded;
  reloaded.Load(file_);
  // The reloaded list matches in content and order, so the file keeps both the eviction and the
  // order.
  EXPECT_EQ(reloaded.entries(), e);
}

TEST_F(ResumeListTest, RemovingTheOnlyEntryLeavesTheFileSoItComesBack) {
  ResumeList list;
  list.SaveStep(file_, "/m/a.mp4", 600, 6000);
  const std::string before = Bytes();
  // 5990 of 6000 lies within the last 30 s, so the entry is removed, SaveStep returns false and
  // the file keeps its old bytes; a restart still resumes at 600.
  EXPECT_FALSE(list.SaveStep(file_, "/m/a.mp4", 5990, 6000));  // removed: nothing written
  EXPECT_TRUE(list.entries().empty());
  EXPECT_EQ(Bytes(), before);
  ResumeList restarted;
  restarted.Load(file_);
  EXPECT_EQ(restarted.Lookup("/m/a.mp4"), 600);
}

TEST_F(ResumeListTest, StarsInPathsSurviveTheRoundTrip) {
  ResumeList list;
  list.SaveStep(file_, "/m/a*b/c*d.mp4", 95, 6000);
  ResumeList reloaded;
  reloaded.Load(file_);
  EXPECT_EQ(reloaded.Lookup("/m/a*b/c*d.mp4"), 95);
}

TEST_F(ResumeListTest, CorruptLinesAreSkippedAndLoadingStopsAtFifty) {
  std::u16string text =
      u"\r\n"
      u"abc\r\n"  // 5 code units with its line end
      u"/m/no-number.mp4*\r\n"
      u"*120\r\n"  // no path
      u"/m/no-star.mp4 120\r\n"
      u"/m/word.mp4*abc\r\n"
      u"/m/huge.mp4*99999999999\r\n"
      u"/m/a.mp4* 120 trailing\r\n"              // blanks before and text after the number
      u"/m/b.mp4*-5\n"                           // LF alone, negative
      + std::u16string(5000, u'x') + u"*1\r\n";  // longer than any path
  // Sixty valid lines follow the corrupt block, but loading stops at fifty entries: after a.mp4
  // and b.mp4 only 0 to 47 fit, and last.mp4 is never reached.
  for (int i = 0; i < 60; ++i) text += u"/m/" + Utf8ToUtf16(std::to_string(i)) + u".mp4*40\r\n";
  text += u"/m/last.mp4*40";  // no line end
  WriteUtf16(text);
  ResumeList list;
  list.Load(file_);
  auto e = list.entries();
  ASSERT_EQ(e.size(), 50u);
  // The number may have blanks before it and text after it, and a negative value is kept as it is.
  EXPECT_EQ(e[0], (ResumeList::Entry{"/m/a.mp4", 120}));
  EXPECT_EQ(e[1], (ResumeList::Entry{"/m/b.mp4", -5}));
  EXPECT_EQ(e[2].path, "/m/0.mp4");
  EXPECT_EQ(e[49].path, "/m/47.mp4");
}

TEST_F(ResumeListTest, MissingOddOrUnreadableFilesGiveAnEmptyList) {
  ResumeList list;
  list.Load(file_);  // absent
  EXPECT_TRUE(list.entries().empty());
  // One stray byte after whole UTF-16 units is ignored, and the lines before it still load.
  std::ofstream(file_, std::ios::binary) << Utf16ToLeBytes(u"/m/a.mp4*40\r\n") << 'x';  // odd size
  list.Load(file_);
  EXPECT_EQ(list.Lookup("/m/a.mp4"), 40);
  fs::remove(file_);
  fs::create_directory(file_);  // a folder where the file should be
  list.Load(file_);
  EXPECT_TRUE(list.entries().empty());
}

TEST_F(ResumeListTest, AFailedWriteKeepsTheOldFileAndTheList) {
  ResumeList list;
  list.SaveStep(file_, "/m/a.mp4", 100, 6000);
  const std::string before = Bytes();
  // The superuser is not held back by folder permissions, so the read-only-folder part runs only
  // for other users.
  if (::geteuid() != 0) {
    // Without write permission on the folder the write fails; the entry still goes into the list,
    // but the file keeps its previous bytes.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(list.SaveStep(file_, "/m/b.mp4", 200, 6000));
    EXPECT_EQ(list.Lookup("/m/b.mp4"), 200);  // the list in memory has it
    EXPECT_EQ(Bytes(), before);
  }
  // A file that cannot be replaced (its name is a non-empty folder).
  const std::string blocked = (dir_ / "blocked").string();
  fs::create_directories(dir_ / "blocked" / "x");
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_FALSE(list.Save(blocked));
  // Only the list file and the blocked folder remain, so a failed Save leaves no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(ResumeListTest, PathsThatCannotBeStoredAreNotStored) {
  ResumeList list;
  for (std::string bad : {std::string("/m/line\nbreak.mp4"), std::string("/m/\xFF\xFE.mp4"),
                          "/" + std::string(5000, 'd') + ".mp4"}) {
    // A line break, bytes that are not valid UTF-8 and an overlong path are each refused: nothing
    // is added, and the file is never created.
    list.SaveStep(file_, bad, 100, 6000);
    EXPECT_EQ(list.Lookup(bad), 0);
  }
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
}  // namespace kv
