#include "core/text_utils.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace kv {
namespace {

TEST(TextUtils, SameSubnet) {
  struct Case {
    const char* own;
    const char* other;  // null: none
    int expected;
  } cases[] = {
      {"", "10.0.0.1", 1},
      {"0.0.0.0", "10.0.0.1", 1},
      {"192.168.1.5", nullptr, 1},
      {"192.168.1.5", "192.168.1.200", 1},
      {"192.168.1.5", "192.168.2.5", 0},
      {"10.77.0.1", "10.77.0.2", 1},
      {"10.77.0.1", "garbage", 0},
      {"garbage", "192.168.0.9", 1},  // own fields keep 192.168.0
      {"192.168", "192.168.0.1", 1},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> other;
    if (c.other) other = c.other;
    EXPECT_EQ(SameSubnet(c.own, other), c.expected) << c.own << " vs " << (c.other ? c.other : "-");
  }
}

TEST(TextUtils, DoubleByteText) {
  std::string gbk_valid = Utf8ToCodePage("\xE4\xB8\xAD\xE6\x96\x87", 936);  // 中文 in GBK
  std::string utf8_name = "\xE5\xAE\xA2\xE5\x8E\x85 TV";                     // 客厅 TV in UTF-8
  struct Case {
    std::string text;
    int expected;
  } cases[] = {
      {"", 0},
      {"Living Room TV", 0},  // no pair at all
      {gbk_valid, 0},         // all pairs valid
      // 19 valid pairs and one invalid (trailing lone lead byte): 95 % > 90 %
      {std::string(38, '\xB0') + "\x81", 1},
      // 9 valid, 1 invalid: exactly 90 %, not above
      {std::string(18, '\xB0') + "\x81", 0},
      {utf8_name, 0},  // UTF-8 mixes valid and invalid pairs far below 90 %
      {"\x80\x40", 0},  // a single invalid pair
  };
  for (const auto& c : cases) EXPECT_EQ(IsDoubleByteText(c.text), c.expected) << c.text;
}

TEST(TextUtils, FixupsOnlyForChineseCodePages) {
  const std::string utf8 = "\xE5\xAE\xA2\xE5\x8E\x85";  // 客厅
  EXPECT_EQ(TextConv(65001).Utf8ToAnsiFixup(utf8), utf8);
  EXPECT_EQ(TextConv(1252).Utf8ToAnsiFixup(utf8), utf8);
  const std::string gbk = TextConv(936).Utf8ToAnsiFixup(utf8);
  EXPECT_EQ(gbk, "\xBF\xCD\xCC\xFC");
  EXPECT_EQ(TextConv(936).AnsiToUtf8Fixup(gbk), utf8);
  EXPECT_EQ(TextConv(936).AnsiToWide(gbk), u"\u5ba2\u5385");
  EXPECT_EQ(TextConv(950).WideToAnsi(u"\u5ba2\u5ef3"), Utf8ToCodePage("\xE5\xAE\xA2\xE5\xBB\xB3", 950));
}

TEST(TextUtils, SimplifiedToTraditionalGbkToBig5) {
  auto conv = MakeChineseTextConverter();
  std::string gbk = Utf8ToCodePage("\xE5\xAE\xA2\xE5\x8E\x85", 936);  // 客厅
  std::string big5 = TextConv::SimplifiedToTraditional(gbk, *conv);
  EXPECT_EQ(CodePageToUtf8(big5, 950), "\xE5\xAE\xA2\xE5\xBB\xB3");  // 客廳
  EXPECT_EQ(IsTraditionalChinese(1028, 950), 1);
  EXPECT_EQ(IsTraditionalChinese(2052, 936), 0);
  EXPECT_EQ(IsTraditionalChinese(1033, 950), 0);
}

TEST(TextUtils, DisplayScaleFactor) {
  EXPECT_FLOAT_EQ(DisplayScaleFactor(1, 192), 1.0f);
  EXPECT_FLOAT_EQ(DisplayScaleFactor(2, 96), 1.0f);
  EXPECT_FLOAT_EQ(DisplayScaleFactor(2, 120), 1.0f);  // 1.25 < 1.5 on a new system
  EXPECT_FLOAT_EQ(DisplayScaleFactor(2, 144), 1.5f);
  EXPECT_FLOAT_EQ(DisplayScaleFactor(2, 120, 5), 1.25f);  // older systems scale above 1
}

}  // namespace
}  // namespace kv
