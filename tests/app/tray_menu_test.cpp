/*
 * Tests the tray menu builder, which turns TrayMenuInputs and a string table into a tree of
 * MenuEntry values plus a snapshot of renderer names. It also tests the two functions that
 * interpret a chosen id: ApplySettingCommand updates ProgramState settings, and
 * ResolveRendererCommand maps an id back to a snapshot name. Flatten renders the tree as text, so
 * each test compares the whole menu as one string. Ids seen here: settings 2000–2006, autostart
 * 2100, and renderer entries 5000, 6000 and 7000 plus the index.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace kv {
namespace {

// The menu flattened to one line per entry: "text(id)[*]" with "-" for a
// separator, "~" before a disabled entry and two spaces of indent per level.
std::string Flatten(const std::vector<MenuEntry>& entries, int depth = 0) {
  std::string out;
  for (const auto& e : entries) {
    out += std::string(depth * 2, ' ');
    // A disabled separator would come out as "~-".
    if (!e.enabled) out += "~";
    if (e.kind == MenuEntry::Kind::kSeparator) {
      out += "-\n";
      continue;
    }
    out += e.text;
    // Only plain items show an id; a submenu shows its text and then its children one level
    // deeper.
    if (e.kind == MenuEntry::Kind::kItem) out += "(" + std::to_string(e.id) + ")";
    if (e.checked) out += "*";
    out += "\n";
    if (e.kind == MenuEntry::Kind::kSubmenu) out += Flatten(e.children, depth + 1);
  }
  return out;
}

class TrayMenuTest : public ::testing::Test {
 protected:
  // With these arguments the table holds the English texts that the expectations below spell out.
  void SetUp() override { strings_.Build(1033, 65001); }
  StringTable strings_;
  TextConv conv_{65001};
};

TEST_F(TrayMenuTest, NoRendererShowsThreeGreyedSearchingEntriesAndDefaults) {
  TrayMenuInputs in;  // no controller, default settings
  TrayMenu m = BuildTrayMenu(in, strings_, conv_);
  // The defaults check High Quality, Audio Enabled and Graphic Mode.
  EXPECT_EQ(Flatten(m.entries),
            "~Searching receivers\n~Searching receivers\n~Searching receivers\n-\n"
            "Encode Setting\n  High Quality(2000)*\n  Standard(2001)\n  High Speed(2002)\n  -\n"
            "  Audio Enabled(2003)*\n  Audio Disabled(2004)\n  -\n"
            "  Graphic Mode(Default)(2005)*\n  Game Mode(Experimental)(2006)\n"
            "-\nAllowed viewers...(1090)\nAbout and Help(1026)\n-\nExit(2)\n");
  in.renderer_names = std::vector<std::string>{};  // a controller with an empty list
  // The first 20 characters are exactly the first entry with its disabled mark, so an empty list
  // looks the same as no controller.
  EXPECT_EQ(Flatten(BuildTrayMenu(in, strings_, conv_).entries).substr(0, 20), "~Searching receivers");
}

TEST_F(TrayMenuTest, TwoRenderersAndPlayerEntry) {
  TrayMenuInputs in;
  in.renderer_names = std::vector<std::string>{"A", "\xE5\xAE\xA2\xE5\x8E\x85"};  // A, 客厅
  // The encode setting n checks item 1999+n, so 3 checks High Speed(2002); audio 0 checks Disabled
  // and capture mode 2 checks Game Mode.
  in.encode_setting = 3;
  in.audio_enabled = 0;
  in.capture_mode = 2;
  in.player_exists = true;
  in.player_visible = true;
  TrayMenu m = BuildTrayMenu(in, strings_, conv_);
  EXPECT_EQ(Flatten(m.entries),
            "Mirror screen to\n  A(5000)\n  \xE5\xAE\xA2\xE5\x8E\x85(5001)\n"
            "Stream media to\n  A(6000)\n  \xE5\xAE\xA2\xE5\x8E\x85(6001)\n"
            "Paste media URL to\n  A(7000)\n  \xE5\xAE\xA2\xE5\x8E\x85(7001)\n-\n"
            "Encode Setting\n  High Quality(2000)\n  Standard(2001)\n  High Speed(2002)*\n  -\n"
            "  Audio Enabled(2003)\n  Audio Disabled(2004)*\n  -\n"
            "  Graphic Mode(Default)(2005)\n  Game Mode(Experimental)(2006)*\n"
            "-\nHide Play Controller(1031)\n-\nAllowed viewers...(1090)\nAbout and Help(1026)\n-\nExit(2)\n");
  // The snapshot keeps the names in menu order, so id 5001 refers to snapshot[1].
  EXPECT_EQ(m.snapshot, (std::vector<std::string>{"A", "\xE5\xAE\xA2\xE5\x8E\x85"}));

  in.player_visible = false;
  // Only settings 1 to 3 have a checked item; 7 removes the whole encode group.
  in.encode_setting = 7;  // no encode items for an unknown setting
  std::string flat = Flatten(BuildTrayMenu(in, strings_, conv_).entries);
  EXPECT_NE(flat.find("Show Play Controller(1031)"), std::string::npos);
  EXPECT_EQ(flat.find("High Quality"), std::string::npos);
}

TEST_F(TrayMenuTest, StartAtLoginSitsBesideTheSettingsWhenOffered) {
  TrayMenuInputs in;
  for (bool on : {false, true}) {
    in.autostart = on;
    std::string flat = Flatten(BuildTrayMenu(in, strings_, conv_).entries);
    // The entry sits right after Game Mode and before a separator, with a check mark when
    // autostart is on.
    const std::string item = std::string("Start at Login(2100)") + (on ? "*" : "") + "\n";
    EXPECT_NE(flat.find("Game Mode(Experimental)(2006)\n" + item + "-\n"),
              std::string::npos)
        << flat;
  }
  StringTable zh;
  // A table for another language gives a translated label, matched here by its UTF-8 bytes.
  zh.Build(2052, 65001);
  in.autostart = false;
  EXPECT_NE(Flatten(BuildTrayMenu(in, zh, conv_).entries).find("\xE7\x99\xBB\xE5\xBD\x95"),
            std::string::npos);  // 登录
}

TEST_F(TrayMenuTest, RendererNamesFollowTheAnsiRuleOnGbkSystems) {
  TextConv gbk(936);
  TrayMenuInputs in;
  in.renderer_names = std::vector<std::string>{"\xE5\xAE\xA2\xE5\x8E\x85"};  // UTF-8 客厅
  // With a code page 936 converter, the snapshot holds names converted to that code page, while
  // the menu entries keep UTF-8 for display.
  TrayMenu m = BuildTrayMenu(in, strings_, gbk);
  EXPECT_EQ(m.snapshot[0], "\xBF\xCD\xCC\xFC");  // fixed up to GBK
  EXPECT_EQ(m.entries[0].children[0].text, "\xE5\xAE\xA2\xE5\x8E\x85");  // shown correctly
}

// changed is true only when a setting really moves from its current value; the tip also needs
// play_state 1 with media_push 0. Id 1026 is not a setting.
TEST(TrayCommands, SettingsAndTheSettingTip) {
  struct Case {
    int play_state, media_push, id;
    bool changed, tip;
  } cases[] = {
      {1, 0, 2001, true, true},    // Standard while the mirroring stream plays
      {1, 0, 2000, false, false},  // already High Quality
      {1, 0, 2006, false, false},  // capture mode never counts as changed
      {1, 1, 2001, true, false},   // a media file plays
      {0, 0, 2004, true, false},   // nothing plays
      {1, 0, 2004, true, true},
      {1, 0, 2003, false, false},
      {1, 0, 1026, false, false},
  };
  for (const auto& c : cases) {
    ProgramState st;
    st.play_state = c.play_state;
    st.media_push = c.media_push;
    SettingResult r = ApplySettingCommand(c.id, st);
    EXPECT_EQ(r.changed, c.changed) << c.id;
    EXPECT_EQ(r.show_setting_tip, c.tip) << c.id;
  }
  ProgramState st;
  // The three calls write into st.settings even for 2006, which reports no change: 2002 gives 3,
  // 2004 gives 0 and 2006 gives 2.
  ApplySettingCommand(2002, st);
  ApplySettingCommand(2004, st);
  ApplySettingCommand(2006, st);
  EXPECT_EQ(st.settings.encode_setting, 3);
  EXPECT_EQ(st.settings.audio_enabled, 0);
  EXPECT_EQ(st.settings.capture_mode, 2);
}

TEST(TrayCommands, RendererCommandsReferToTheSnapshot) {
  // id/1000 picks the kind (5 mirror, 6 stream, 7 paste) and id%1000 the index. 5003 is past the
  // three names and 4999 is below every range, so both give kNone; the 300-character name comes
  // back cut to 255.
  std::vector<std::string> snap = {"A", "B", std::string(300, 'x')};
  struct Case {
    int id;
    RendererCommand::Kind kind;
    std::string name;
  } cases[] = {
      {5000, RendererCommand::Kind::kMirrorTo, "A"},
      {6001, RendererCommand::Kind::kStreamTo, "B"},
      {7002, RendererCommand::Kind::kPasteUrlTo, std::string(255, 'x')},
      {5003, RendererCommand::Kind::kNone, ""},  // beyond the snapshot
      {4999, RendererCommand::Kind::kNone, ""},
  };
  for (const auto& c : cases) {
    RendererCommand r = ResolveRendererCommand(c.id, snap);
    EXPECT_EQ(r.kind, c.kind) << c.id;
    EXPECT_EQ(r.renderer, c.name) << c.id;
  }
}

}  // namespace
}  // namespace kv
