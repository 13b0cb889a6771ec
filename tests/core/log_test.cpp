/*
 * Tests the log file: each WriteLine call adds one timestamped line in UTF-16LE after a byte-order
 * mark, the first successful write of a Log object truncates the file, empty text writes nothing,
 * an unwritable directory makes the call return 0, and two threads writing at once never split a
 * line. The fixture gives each test a fresh directory named by process and test name, and its
 * helpers read the file back raw or as UTF-8.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "platform/codepage.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kvlog_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_.SetDirectory(dir_.string() + "/");
  }
  void TearDown() override {
    // Write permission is restored first, since a test may leave the directory read-only and
    // removal would then fail.
    chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
  }
  std::string Raw() {
    std::ifstream in(dir_ / Log::kFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The file's lines as UTF-8, without the byte-order mark.
  std::string Text() {
    std::string raw = Raw();
    EXPECT_GE(raw.size(), 2u);
    EXPECT_EQ(raw.substr(0, 2), "\xFF\xFE");
    return Utf16ToUtf8(LeBytesToUtf16(raw.substr(2)));
  }
  fs::path dir_;
  Log log_;
};

TEST_F(LogTest, LineFormatAndEndings) {
  struct Case {
    std::u16string text;
    std::string body;
  } cases[] = {
      {u"abc\r\n", "abc"}, {u"abc\n", "abc"},     {u"abc\r", "abc"},
      {u"abc", "abc"},     {u"a\n\n", "a\n"},     {u"\u4e2d\u6587\n", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  std::string expected_bodies;
  for (const auto& c : cases) ASSERT_EQ(log_.WriteLine(7, c.text), 1);
  std::string text = Text();
  // A line is the date and time, the level in brackets, the body and CRLF; one trailing CR, LF or
  // CRLF is dropped before CRLF is added, so a text ending in two LFs keeps one inner LF.
  std::regex line(R"(([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}) \[7\])");
  size_t pos = 0;
  for (const auto& c : cases) {
    std::smatch m;
    std::string rest = text.substr(pos);
    ASSERT_TRUE(std::regex_search(rest, m, line)) << rest;
    // Each line must start exactly where the previous one ended.
    ASSERT_EQ(m.position(0), 0);
    std::string after = rest.substr(m.length(0));
    ASSERT_EQ(after.substr(0, c.body.size() + 2), c.body + "\r\n");
    pos += m.length(0) + c.body.size() + 2;
  }
  // Nothing may follow the last line.
  EXPECT_EQ(pos, text.size());
}

TEST_F(LogTest, EmptyTextWritesNothing) {
  EXPECT_EQ(log_.WriteLine(0, u""), 0);
  // An empty text does not even create the file.
  EXPECT_FALSE(fs::exists(dir_ / Log::kFileName));
}

TEST_F(LogTest, FirstWriteOfRunTruncatesLaterWritesAppend) {
  {
    std::ofstream old(dir_ / Log::kFileName, std::ios::binary);
    old << "previous run's log";
  }
  ASSERT_EQ(log_.WriteLine(0, u"one\n"), 1);
  ASSERT_EQ(log_.WriteLine(-3, u"two\n"), 1);
  std::string text = Text();
  EXPECT_EQ(text.find("previous"), std::string::npos);
  EXPECT_NE(text.find("[0]one\r\n"), std::string::npos);
  EXPECT_NE(text.find("[-3]two\r\n"), std::string::npos);
  // The later append adds no second byte-order mark.
  EXPECT_EQ(Raw().find("\xFF\xFE", 2), std::string::npos);  // one BOM only

  // Truncation belongs to each Log object, so a fresh one starts the file over.
  Log next_run;  // a new run truncates again
  next_run.SetDirectory(dir_.string() + "/");
  ASSERT_EQ(next_run.WriteLine(0, u"three"), 1);
  EXPECT_EQ(Text().find("one"), std::string::npos);
}

TEST_F(LogTest, UnwritableDirectoryReturnsZeroThenRecovers) {
  if (geteuid() == 0) {
    log_.SetDirectory(dir_.string() + "/missing/");  // root ignores permissions
  } else {
    chmod(dir_.c_str(), 0555);
  }
  // The failed write returns 0; the same Log works again once the directory can be written.
  EXPECT_EQ(log_.WriteLine(0, u"lost"), 0);
  chmod(dir_.c_str(), 0755);
  log_.SetDirectory(dir_.string() + "/");
  EXPECT_EQ(log_.WriteLine(0, u"kept"), 1);
  EXPECT_EQ(Raw().substr(0, 2), "\xFF\xFE");  // still the first write: truncation and BOM
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kLines = 200;
  auto writer = [&](char16_t tag) {
    std::u16string t(50, tag);
    for (int i = 0; i < kLines; ++i) log_.WriteLine(0, t + u"\n");
  };
  std::thread a(writer, u'A'), b(writer, u'B');
  a.join();
  b.join();
  std::string text = Text();
  // The 25 characters match the timestamp's fixed width; a line mixing both writers' text or split
  // across CRLFs would fail the match.
  std::regex whole(R"(^.{25} \[0\](A{50}|B{50})$)");
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), whole));
    ++count;
    start = end + 2;
  }
  // Each of the 400 writes ends up as one whole line.
  EXPECT_EQ(count, 2 * kLines);
}

}  // namespace
}  // namespace kv
