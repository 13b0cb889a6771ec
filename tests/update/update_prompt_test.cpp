/*
 * Checks the offer text chosen by language and code page, and the dialog template filled from the
 * English string table. The cases show the Chinese prefix and notes only for 2052 with 936 or
 * 65001 and for 1028 with 950. 2052 with 1252 and 1031 with 936 fall back to English, so both
 * values decide the text.
 */
#include "update/update_prompt.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(UpdatePrompt, NotesFollowTheLanguageAndTheDialogCarriesItsTexts) {
  UpdateOffer offer{"1.0.0_R160201_B0001", "/opt/k/p.7z", "更快的镜像", "Faster mirroring"};
  struct Case {
    uint16_t lang;
    int code_page;
    const char* text;
  } cases[] = {
      {1033, 65001, "Version: 1.0.0_R160201_B0001\nFaster mirroring"},
      {2052, 936, "版本：1.0.0_R160201_B0001\n更快的镜像"},
      {2052, 65001, "版本：1.0.0_R160201_B0001\n更快的镜像"},
      {1028, 950, "版本：1.0.0_R160201_B0001\n更快的镜像"},
      {2052, 1252, "Version: 1.0.0_R160201_B0001\nFaster mirroring"},
      {1031, 936, "Version: 1.0.0_R160201_B0001\nFaster mirroring"},
  };
  for (const Case& c : cases) {
    StringTable strings;
    strings.Build(c.lang, c.code_page);
    // The same pair builds the table and picks the text, so table and notes agree.
    EXPECT_EQ(UpdateOfferText(strings, c.lang, c.code_page, offer), c.text)
        << c.lang << "/" << c.code_page;
  }
  StringTable en;
  en.Build(1033, 65001);
  // The given text goes unchanged into the kUpdateNotesId control. The other texts come from the
  // string table, and OK is the default button.
  PromptTemplate t = UpdatePromptTemplate(en, "Version: x\nnotes");
  EXPECT_EQ(t.template_id, 115);
  EXPECT_EQ(t.caption, "Upgrade KorvelPcSender");
  ASSERT_NE(t.Find(kUpdateNotesId), nullptr);
  EXPECT_EQ(t.Find(kUpdateNotesId)->text, "Version: x\nnotes");
  EXPECT_EQ(t.Find(kUpdateQuestionId)->text, "Would you like to exit and upgrade it now?");
  EXPECT_EQ(t.Find(kUpdateOkButton)->text, "OK");
  EXPECT_TRUE(t.Find(kUpdateOkButton)->default_button);
  EXPECT_EQ(t.Find(kUpdateCancelButton)->text, "Cancel");
}

}  // namespace
}  // namespace kv
