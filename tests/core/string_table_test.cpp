#include "core/string_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/chinese_converter.h"
#include "platform/codepage.h"

namespace kv {
namespace {

// The KV_TEXT and KV_MAKER entries of every text file the table includes.
size_t CountTextEntries() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(KV_SOURCE_DIR "/src/core")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("string_texts", 0) != 0 || e.path().extension() != ".inc") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("KV_TEXT(", 0) == 0 || line.rfind("KV_MAKER(", 0) == 0) ++n;
    }
  }
  return n;
}

const char* kZhExit = "\xE9\x80\x80\xE5\x87\xBA";  // 退出
const char* kTwSetting = "\xE8\xA8\xAD\xE7\xBD\xAE\xE5\xB0\x87";  // 設置將 (Traditional)

TEST(StringTable, ChoiceByLanguageAndCodePage) {
  auto conv = MakeChineseTextConverter();
  ChineseConverter to_t = [&](const std::string& s) { return conv->SimplifiedToTraditional(s); };
  struct Case {
    uint16_t lang;
    int cp;
    std::string exit_text;  // IDS_EXIT, UTF-8
  } cases[] = {
      {2052, 936, kZhExit},  // Simplified, stored text
      {1028, 950, kZhExit},  // 退出 is the same in Traditional
      {3076, 950, kZhExit},
      {2052, 1252, "Exit"},  // Chinese UI without a Chinese code page: English
      {1033, 936, "Exit"},   // English UI on a GBK system: English
      {1031, 1252, "Exit"},
      {2052, 65001, kZhExit},  // UTF-8 can show Chinese
      {1028, 65001, kZhExit},
      {2052, 20127, "Exit"},
  };
  for (const auto& c : cases) {
    StringTable t;
    t.Build(c.lang, c.cp, to_t);
    EXPECT_EQ(t.Get("IDS_EXIT"), c.exit_text) << c.lang << "/" << c.cp;
    EXPECT_EQ(t.Get("IDS_BUILDID"), "1.0.0_R160101_B0001") << c.lang << "/" << c.cp;
  }
}

TEST(StringTable, TraditionalComesFromOpenCCThroughBig5) {
  auto conv = MakeChineseTextConverter();
  ChineseConverter to_t = [&](const std::string& s) { return conv->SimplifiedToTraditional(s); };
  for (int cp : {950, 65001}) {
    StringTable t;
    t.Build(1028, cp, to_t);
    // 设置将在下次播放时生效 -> 設置將在下次播放時生效
    EXPECT_EQ(t.Get("IDS_SETTINGTIP").rfind(kTwSetting, 0), 0u) << cp << ": " << t.Get("IDS_SETTINGTIP");
  }
  // The Big5 bytes themselves, as a Big5 system would show them.
  std::string big5 = StringTable::ChooseText(1028, 950, "\xE8\xAE\xBE\xE7\xBD\xAE", "Setting", to_t);
  EXPECT_EQ(big5, Utf8ToCodePage("\xE8\xA8\xAD\xE7\xBD\xAE", 950));
  EXPECT_EQ(StringTable::ChooseText(2052, 936, "\xE8\xAE\xBE", "x", to_t),
            Utf8ToCodePage("\xE8\xAE\xBE", 936));  // GBK bytes
}

TEST(StringTable, EveryKeyHasBothTextsAndUnknownKeysAreEmpty) {
  StringTable en, zh;
  en.Build(1033, 65001);
  zh.Build(2052, 936);
  // Every entry of the text files is in the table, once.
  EXPECT_EQ(en.size(), CountTextEntries());
  EXPECT_GE(en.size(), 44u);
  EXPECT_EQ(en.Get("IDS_NOTIFYTEXT"),
            "(*) Right click on media files in your computer or workgroup for DLNA streaming\n"
            "(*) Right click here for Screen Mirroring\n"
            "(*) If the network connection changes, please restart this program");
  EXPECT_EQ(en.Get("IDS_MSGBINDFIALURE"), "Server port is occupyed, please try again later...");
  EXPECT_EQ(en.Get("IDS_FILEFILTER2"), "All Media files(*.*)|*.*||");
  EXPECT_EQ(en.Get("IDS_NO_SUCH_KEY"), "");
  EXPECT_EQ(en.Get("IDS_PASSWORDREQUIRED"), "Password Required");
  for (const char* key : {"IDS_MIRRORPRO", "IDS_EXIT", "IDS_SETTINGTIP", "IDS_WAVEINFAIL",
                          "IDS_URLPLAYBACK", "IDS_URLLABEL", "IDS_PASSWORDREQUIRED",
                          "IDS_PASSWORDLABEL", "IDS_CONFIRM", "IDS_CANCEL",
                          "IDS_PUSHREFUSED", "IDS_UPNPERROR"}) {
    EXPECT_FALSE(zh.Get(key).empty()) << key;
    EXPECT_NE(zh.Get(key), en.Get(key)) << key;
  }
  EXPECT_EQ(zh.Get("IDS_DEVINFOID"), en.Get("IDS_DEVINFOID"));
}

}  // namespace
}  // namespace kv
