// The user's UI language (as a Windows LANGID) and ANSI code page, read from
// the POSIX locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

struct LocaleInfo {
  uint16_t ui_language = 1033;
  int code_page = 65001;
};

// "zh_CN.UTF-8" -> 2052, "zh_TW" -> 1028, "zh_HK" -> 3076, "de_DE" -> 1031 ...
// "C", "POSIX", empty and unknown names give 1033.
uint16_t LangIdFromLocaleName(std::string_view locale_name);

// nl_langinfo(CODESET) text -> code page: GBK/GB2312/GB18030 -> 936,
// BIG5 -> 950, UTF-8 -> 65001, ISO-8859-n -> 2859n, others their number;
// unknown -> 20127 (ASCII).
int CodePageFromCodeset(std::string_view codeset);

// Display name of a code page for the start-up log, e.g.
// "936  (ANSI/OEM - Simplified Chinese GBK)". Empty for unknown pages.
std::string CodePageName(int code_page);

// Reads LC_ALL, LC_MESSAGES, LANG (first one set) and the codeset of the
// environment's locale. Calls setlocale(LC_CTYPE, "") once on the calling
// thread; call it at start-up before other threads exist.
LocaleInfo ReadLocale();

bool IsChineseUi(uint16_t ui_language);

}  // namespace kv
