// Text conversions between UTF-8, UTF-16 and Windows code pages, through iconv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// iconv name of a Windows code page number (936 -> "GBK", 950 -> "BIG5",
// 65001 -> "UTF-8", 1252 -> "CP1252" ...). Empty when iconv has no such table.
std::string IconvNameForCodePage(int code_page);

// Converts between two iconv encodings. Invalid input sequences are replaced
// by '?' (one per bad byte); nullopt only when iconv lacks either encoding.
std::optional<std::string> ConvertEncoding(std::string_view in, const char* from, const char* to);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// UTF-16LE bytes (no byte-order mark) of a UTF-16 text, and back.
std::string Utf16ToLeBytes(std::u16string_view utf16);
std::u16string LeBytesToUtf16(std::string_view bytes);

// Code-page bytes <-> UTF-8. An unknown code page passes the bytes unchanged.
std::string CodePageToUtf8(std::string_view bytes, int code_page);
std::string Utf8ToCodePage(std::string_view utf8, int code_page);

}  // namespace kv
