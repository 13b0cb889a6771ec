// The offer dialog "Upgrade KorvelPcSender" as data: the version and notes
// text (static control 1041), the fixed question, OK and Cancel; positions in
// dialog units. widgets/update_dialog draws it.
#pragma once

#include <string>

#include "audio/sound_card_prompts.h"
#include "core/string_table.h"
#include "update/update_checker.h"

namespace kv {

inline constexpr int kUpdatePromptTemplate = 115;
inline constexpr int kUpdateNotesId = 1041;
inline constexpr int kUpdateQuestionId = 1042;
inline constexpr int kUpdateOkButton = 1;
inline constexpr int kUpdateCancelButton = 2;

// The dialog text: "Version: " and the server version, a line break, then
// the Chinese notes for a Chinese UI whose code page shows Chinese (936, 950,
// UTF-8), the English notes otherwise. UTF-8.
std::string UpdateOfferText(const StringTable& strings, uint16_t ui_language, int code_page,
                            const UpdateOffer& offer);

PromptTemplate UpdatePromptTemplate(const StringTable& strings, const std::string& text);

}  // namespace kv
