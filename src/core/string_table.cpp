#include "core/string_table.h"

#include "platform/codepage.h"
#include "platform/locale_info.h"

namespace kv {
namespace {

struct TextPair {
  const char* key;
  const char* zh;  // Simplified Chinese, UTF-8; null for the maker entries
  const char* en;
};

constexpr TextPair kTexts[] = {
#define KV_TEXT(key, zh, en) {key, zh, en},
#define KV_MAKER(key, text) {key, nullptr, text},
#include "core/string_texts.inc"
#include "core/string_texts_consent.inc"
#include "core/string_texts_photo.inc"
#include "core/string_texts_desktop.inc"
#include "core/string_texts_player.inc"
#include "core/string_texts_update.inc"
#include "core/string_texts_mirror.inc"
#undef KV_TEXT
#undef KV_MAKER
};

}  // namespace

std::string StringTable::ChooseText(uint16_t ui_language, int code_page,
                                    const std::string& zh_utf8, const std::string& en,
                                    const ChineseConverter& to_traditional) {
  if (!IsChineseUi(ui_language)) return en;
  switch (code_page) {
    case 936:
      return Utf8ToCodePage(zh_utf8, 936);
    case 950:
      return Utf8ToCodePage(to_traditional ? to_traditional(zh_utf8) : zh_utf8, 950);
    case 65001:
      // UTF-8 shows Chinese too: Traditional for the Traditional UI languages.
      if (ui_language != 2052 && to_traditional) return to_traditional(zh_utf8);
      return zh_utf8;
    default:
      return en;
  }
}

void StringTable::Build(uint16_t ui_language, int code_page,
                        const ChineseConverter& to_traditional) {
  for (const TextPair& t : kTexts) {
    std::string text = t.zh ? ChooseText(ui_language, code_page, t.zh, t.en, to_traditional)
                            : std::string(t.en);
    // The chosen bytes are in the ANSI code page; the table keeps UTF-8.
    if (t.zh) text = CodePageToUtf8(text, code_page);
    table_.emplace(t.key, std::move(text));  // a key present already keeps its first text
  }
}

const std::string& StringTable::Get(std::string_view key) const {
  static const std::string kEmpty;
  auto it = table_.find(key);
  return it == table_.end() ? kEmpty : it->second;
}

}  // namespace kv
