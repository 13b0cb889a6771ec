/*
 * Builds the offer dialog's text and layout from the string table and an offer.
 */
#include "update/update_prompt.h"

#include "platform/locale_info.h"

namespace kv {

std::string UpdateOfferText(const StringTable& strings, uint16_t ui_language, int code_page,
                            const UpdateOffer& offer) {
  // A Chinese UI on any other code page, such as 1252, gets the English notes.
  const bool chinese =
      IsChineseUi(ui_language) && (code_page == 936 || code_page == 950 || code_page == 65001);
  return strings.Get("IDS_BUILD") + offer.server_version + "\n" +
         (chinese ? offer.notes_zh : offer.notes_en);
}

PromptTemplate UpdatePromptTemplate(const StringTable& strings, const std::string& text) {
  // The four controls sit inside a 230 × 96 dialog-unit box, with OK and Cancel side by side at y
  // 74.
  return {kUpdatePromptTemplate,
          1033,
          strings.Get("IDS_UPGRADE_CAPTION"),
          230,
          96,
          {{PromptControl::kText, kUpdateNotesId, 12, 8, 206, 44, text, false},
           {PromptControl::kText, kUpdateQuestionId, 12, 56, 206, 12,
            strings.Get("IDS_UPGRADE_ASK"), false},
           {PromptControl::kButton, kUpdateOkButton, 60, 74, 45, 14, strings.Get("IDS_UPGRADE_OK"),
            true},
           {PromptControl::kButton, kUpdateCancelButton, 125, 74, 45, 14,
            strings.Get("IDS_UPGRADE_CANCEL"), false}}};
}

}  // namespace kv
