#include "platform/locale_info.h"

#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>

namespace kv {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct LangRow {
  const char* name;  // "ll_CC" or "ll"
  uint16_t id;
};

// Country-specific rows first; a language-only row is the fallback.
constexpr LangRow kLangs[] = {
    {"zh_cn", 2052}, {"zh_sg", 2052}, {"zh_tw", 1028}, {"zh_hk", 3076}, {"zh_mo", 3076},
    {"zh", 2052},    {"en_us", 1033}, {"en_gb", 2057}, {"en_au", 3081}, {"en_ca", 4105},
    {"en", 1033},    {"de_at", 3079}, {"de_ch", 2055}, {"de", 1031},    {"fr_ca", 3084},
    {"fr_be", 2060}, {"fr_ch", 4108}, {"fr", 1036},    {"es_mx", 2058}, {"es", 3082},
    {"it", 1040},    {"ja", 1041},    {"ko", 1042},    {"ru", 1049},    {"pt_br", 1046},
    {"pt", 2070},    {"nl_be", 2067}, {"nl", 1043},    {"pl", 1045},    {"sv", 1053},
    {"da", 1030},    {"fi", 1035},    {"nb", 1044},    {"no", 1044},    {"cs", 1029},
    {"hu", 1038},    {"tr", 1055},    {"el", 1032},    {"he", 1037},    {"ar", 1025},
    {"th", 1054},    {"vi", 1066},    {"uk", 1058},    {"ro", 1048},    {"id", 1057},
};

struct CodePageRow {
  int code_page;
  const char* name;
};

constexpr CodePageRow kCodePageNames[] = {
    {936, "936   (ANSI/OEM - Simplified Chinese GBK)"},
    {950, "950   (ANSI/OEM - Traditional Chinese Big5)"},
    {54936, "54936 (GB18030 Simplified Chinese)"},
    {65001, "65001 (UTF-8)"},
    {20127, "20127 (US-ASCII)"},
    {1252, "1252  (ANSI - Latin I)"},
    {932, "932   (ANSI/OEM - Japanese Shift-JIS)"},
    {949, "949   (ANSI/OEM - Korean)"},
    {20932, "20932 (JIS X 0208-1990 & 0212-1990)"},
    {51949, "51949 (EUC-Korean)"},
    {20866, "20866 (Russian - KOI8)"},
    {28591, "28591 (ISO 8859-1 Latin I)"},
    {28592, "28592 (ISO 8859-2 Central Europe)"},
    {28595, "28595 (ISO 8859-5 Cyrillic)"},
    {28597, "28597 (ISO 8859-7 Greek)"},
    {28605, "28605 (ISO 8859-15 Latin 9)"},
};

}  // namespace

bool IsChineseUi(uint16_t id) { return id == 1028 || id == 2052 || id == 3076; }

uint16_t LangIdFromLocaleName(std::string_view locale_name) {
  std::string n = Lower(locale_name);
  n = n.substr(0, n.find_first_of(".@"));  // drop codeset and modifier
  std::replace(n.begin(), n.end(), '-', '_');
  if (n.empty() || n == "c" || n == "posix") return 1033;
  for (const LangRow& r : kLangs) {
    if (n == r.name) return r.id;
  }
  std::string lang = n.substr(0, n.find('_'));
  for (const LangRow& r : kLangs) {
    if (lang == r.name) return r.id;
  }
  return 1033;
}

int CodePageFromCodeset(std::string_view codeset) {
  std::string c = Lower(codeset);
  c.erase(std::remove_if(c.begin(), c.end(), [](char ch) { return ch == '-' || ch == '_'; }),
          c.end());
  // GB18030 is a superset of GBK: a GB18030 desktop shows GBK text, so it
  // counts as the Simplified Chinese code page and a Chinese UI stays Chinese.
  if (c == "gbk" || c == "gb2312" || c == "euccn" || c == "cp936" || c == "gb18030") return 936;
  if (c == "big5" || c == "big5hkscs" || c == "cp950") return 950;
  if (c == "utf8") return 65001;
  if (c == "ansix3.41968" || c == "ascii" || c == "usascii") return 20127;
  if (c == "eucjp") return 20932;
  if (c == "euckr") return 51949;
  if (c == "sjis" || c == "shiftjis" || c == "cp932") return 932;
  if (c == "koi8r") return 20866;
  if (c.rfind("iso8859", 0) == 0) {
    int part = std::atoi(c.c_str() + 7);
    if (part >= 1 && part <= 16) return 28590 + part;
  }
  if (c.rfind("cp", 0) == 0 || c.rfind("windows", 0) == 0) {
    int n = std::atoi(c.c_str() + (c[0] == 'c' ? 2 : 7));
    if (n > 0) return n;
  }
  return 20127;
}

std::string CodePageName(int code_page) {
  for (const CodePageRow& r : kCodePageNames) {
    if (r.code_page == code_page) return r.name;
  }
  return {};
}

LocaleInfo ReadLocale() {
  LocaleInfo info;
  const char* name = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      name = v;
      break;
    }
  }
  info.ui_language = LangIdFromLocaleName(name ? name : "");
  // The codeset comes from the character-type category of the environment.
  // A locale that is not installed still names its codeset ("zh_CN.GBK");
  // without one, ASCII.
  if (std::setlocale(LC_CTYPE, "")) {
    info.code_page = CodePageFromCodeset(nl_langinfo(CODESET));
  } else {
    std::string_view n = name ? name : "";
    size_t dot = n.find('.');
    std::string_view set = dot == std::string_view::npos ? "ANSI_X3.4-1968" : n.substr(dot + 1);
    info.code_page = CodePageFromCodeset(set.substr(0, set.find('@')));
  }
  return info;
}

}  // namespace kv
