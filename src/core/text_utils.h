// Small program-wide utilities: the subnet test, the double-byte text test,
// conversions between UTF-8, the ANSI code page, UTF-16, GBK and Big5, and
// the display scale factor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/chinese_converter.h"

namespace kv {

// The OS version code the rest of the program compares with 7 ("Vista or
// later"). Always 12 ("unknown, newer") on Linux.
constexpr int kOsVersionCode = 12;

// 1 when `own` is empty or starts with '0', when `other` is absent, or when the
// first three numbers of both dotted addresses are equal; else 0. Unparsed
// fields of `own` keep 192.168.0.0, of `other` 0.
int SameSubnet(std::string_view own, std::optional<std::string_view> other);

// True when both texts are equal apart from the case of ASCII letters.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// 1 when the text looks like double-byte (GBK/Big5) text: at least one valid
// and one invalid pair, and more than 90 % of the pairs valid. Else 0.
int IsDoubleByteText(std::string_view bytes);

// Display scale factor: mode other than 2 gives 1.0; mode 2 gives dpi/96 when
// it is at least 1.5 (or above 1 with an OS version code below 8), else 1.0.
float DisplayScaleFactor(int mode, double dpi_x, int os_version_code = kOsVersionCode);

// Conversions that depend on the ANSI code page.
class TextConv {
 public:
  explicit TextConv(int code_page) : code_page_(code_page) {}
  int code_page() const { return code_page_; }

  std::u16string AnsiToWide(std::string_view ansi) const;
  std::string WideToAnsi(std::u16string_view wide) const;
  // Only with code page 936 or 950: UTF-8 -> ANSI (resp. ANSI -> UTF-8).
  // Otherwise the text is returned unchanged.
  std::string Utf8ToAnsiFixup(std::string_view text) const;
  std::string AnsiToUtf8Fixup(std::string_view text) const;

  static std::u16string GbkToWide(std::string_view gbk);
  static std::string WideToBig5(std::u16string_view wide);
  // GBK bytes in, Big5 bytes out, through the Traditional conversion.
  static std::string SimplifiedToTraditional(std::string_view gbk, ChineseTextConverter& conv);

 private:
  int code_page_;
};

// 1 when the UI language is Chinese and the code page is 950.
int IsTraditionalChinese(uint16_t ui_language, int code_page);

}  // namespace kv
