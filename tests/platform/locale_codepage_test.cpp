/*
 * Checks how locale names map to numeric language ids, how codeset names map to code page numbers
 * and names, and how text converts between UTF-8, UTF-16, little-endian bytes and code pages,
 * including the fallbacks for unknown or malformed input.
 */
#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/locale_info.h"

namespace kv {
namespace {

// The country decides the id: zh_SG shares zh_CN's id and zh_MO shares zh_HK's, while de_AT
// differs from de_DE. C, POSIX, the empty name and unknown names all give 1033, the same as en_US.
TEST(Locale, LanguageIds) {
  struct Case {
    const char* name;
    uint16_t id;
  } cases[] = {
      {"zh_CN.UTF-8", 2052}, {"zh_SG.GBK", 2052}, {"zh_TW.BIG5", 1028}, {"zh_HK.UTF-8", 3076},
      {"zh_MO", 3076},       {"en_US.UTF-8", 1033}, {"de_DE.UTF-8", 1031}, {"de_AT@euro", 3079},
      {"fr_FR", 1036},       {"ja_JP.eucJP", 1041}, {"C", 1033},          {"POSIX", 1033},
      {"", 1033},            {"xx_YY", 1033},       {"C.UTF-8", 1033},    {"pt_BR.UTF-8", 1046},
  };
  for (const auto& c : cases) EXPECT_EQ(LangIdFromLocaleName(c.name), c.id) << c.name;
}

// Unknown codesets fall back to 20127, the value also given for ANSI_X3.4-1968.
TEST(Locale, CodePages) {
  struct Case {
    const char* codeset;
    int cp;
  } cases[] = {
      {"GBK", 936},       {"GB2312", 936},       {"gb18030", 936}, {"BIG5", 950},
      {"BIG5-HKSCS", 950}, {"UTF-8", 65001},     {"utf8", 65001},    {"ANSI_X3.4-1968", 20127},
      {"ISO-8859-1", 28591}, {"ISO-8859-15", 28605}, {"CP1252", 1252}, {"KOI8-R", 20866},
      {"nonsense", 20127},
  };
  for (const auto& c : cases) EXPECT_EQ(CodePageFromCodeset(c.codeset), c.cp) << c.codeset;
  EXPECT_NE(CodePageName(936).find("GBK"), std::string::npos);
  EXPECT_EQ(CodePageName(12345), "");
}

TEST(Codepage, RoundTripsAndBadInput) {
  const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(zh)), zh);
  EXPECT_EQ(Utf8ToUtf16(zh), u"\u4e2d\u6587");
  EXPECT_EQ(Utf16ToLeBytes(u"A\u4e2d"), std::string("A\0\x2d\x4e", 4));
  EXPECT_EQ(LeBytesToUtf16(std::string("A\0\x2d\x4e\x99", 5)), u"A\u4e2d");  // odd byte dropped
  EXPECT_EQ(CodePageToUtf8(Utf8ToCodePage(zh, 936), 936), zh);
  EXPECT_EQ(CodePageToUtf8(Utf8ToCodePage(zh, 950), 950), zh);
  // Invalid UTF-8 never throws or stops: bad bytes become '?'.
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("a\xFF" "b")), "a?b");
  EXPECT_EQ(IconvNameForCodePage(99999), "");
  // An unknown code page leaves this ASCII input as it is.
  EXPECT_EQ(CodePageToUtf8("abc", 99999), "abc");
}

}  // namespace
}  // namespace kv
