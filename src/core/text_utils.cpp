/*
 * Small text helpers: a dotted-address subnet test, a heuristic for double-byte text, a DPI scale
 * factor, ASCII case-insensitive comparison, and code-page conversions routed through UTF-8.
 */
#include "core/text_utils.h"

#include <cstdio>
#include <string>

#include "platform/codepage.h"
#include "platform/locale_info.h"

namespace kv {

int SameSubnet(std::string_view own, std::optional<std::string_view> other) {
  if (own.empty() || own[0] == '0') return 1;
  int a[4] = {192, 168, 0, 0};
  std::string own_s(own);
  // sscanf stops at the first field it cannot parse, so the remaining fields keep their defaults;
  // only the first three numbers are compared below.
  std::sscanf(own_s.c_str(), "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]);
  if (!other) return 1;
  int b[4] = {0, 0, 0, 0};
  std::string other_s(*other);
  std::sscanf(other_s.c_str(), "%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3]);
  return (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) ? 1 : 0;
}

int IsDoubleByteText(std::string_view bytes) {
  if (bytes.empty()) return 0;
  long valid = 0, invalid = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The second byte of a pair at the very end is the terminating NUL.
    unsigned char d = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    // A byte of 0x80 or more starts a pair, and its second byte is skipped whether the pair is
    // valid or not.
    if (c >= 0x81 && c <= 0xFE && d >= 0x40 && d <= 0xFE) {
      ++valid;
    } else {
      ++invalid;
    }
    i += 2;
  }
  if (valid == 0 || invalid == 0) return 0;
  // Integer percent: 19 valid and 1 invalid gives 95, accepted; 9 valid and 1 invalid gives
  // exactly 90, rejected.
  return valid * 100 / (valid + invalid) > 90 ? 1 : 0;
}

float DisplayScaleFactor(int mode, double dpi_x, int os_version_code) {
  if (mode != 2) return 1.0f;
  float f = static_cast<float>(dpi_x) / 96.0f;
  // At 120 dpi f is 1.25: it is kept with a version code below 8, but the default code 12 returns
  // 1.0.
  if (os_version_code < 8 && f > 1.0f) return f;
  if (os_version_code >= 8 && f >= 1.5f) return f;
  return 1.0f;
}

std::u16string TextConv::AnsiToWide(std::string_view ansi) const {
  return Utf8ToUtf16(CodePageToUtf8(ansi, code_page_));
}

std::string TextConv::WideToAnsi(std::u16string_view wide) const {
  return Utf8ToCodePage(Utf16ToUtf8(wide), code_page_);
}

std::string TextConv::Utf8ToAnsiFixup(std::string_view text) const {
  // Only the GBK (936) and Big5 (950) code pages are converted here.
  if (code_page_ != 936 && code_page_ != 950) return std::string(text);
  return Utf8ToCodePage(text, code_page_);
}

std::string TextConv::AnsiToUtf8Fixup(std::string_view text) const {
  if (code_page_ != 936 && code_page_ != 950) return std::string(text);
  return CodePageToUtf8(text, code_page_);
}

std::u16string TextConv::GbkToWide(std::string_view gbk) {
  return Utf8ToUtf16(CodePageToUtf8(gbk, 936));
}

std::string TextConv::WideToBig5(std::u16string_view wide) {
  return Utf8ToCodePage(Utf16ToUtf8(wide), 950);
}

std::string TextConv::SimplifiedToTraditional(std::string_view gbk, ChineseTextConverter& conv) {
  // Goes from GBK to UTF-8 for the converter, then through UTF-16 to Big5.
  std::string traditional = conv.SimplifiedToTraditional(CodePageToUtf8(gbk, 936));
  return WideToBig5(Utf8ToUtf16(traditional));
}

int IsTraditionalChinese(uint16_t ui_language, int code_page) {
  return IsChineseUi(ui_language) && code_page == 950 ? 1 : 0;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded; bytes of 0x80 and above must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace kv
