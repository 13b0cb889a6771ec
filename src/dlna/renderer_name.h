// How renderer names are compared and shown: the UTF-8 to ANSI rule and the
// 255-byte selected-name limit.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Longest selected renderer name, in bytes.
constexpr size_t kSelectedNameMax = 255;

// A friendly name (UTF-8) in the ANSI code page: with code page 936 or 950,
// and when the name does not already read as double-byte text, converted from
// UTF-8; otherwise unchanged.
std::string RendererNameToAnsi(std::string_view utf8_name, int code_page);

// The name rule: `friendly` (a record's name) matches `wanted` when the two
// are byte-equal or the ANSI form of `friendly` equals `wanted`. A name longer
// than the selected-name limit also matches its stored form, its first 255
// bytes, since that is all a selection can hold.
bool RendererNameMatches(std::string_view friendly, std::string_view wanted, int code_page);

// The selected-name store rule: at most the first 255 bytes.
std::string SelectedNameFrom(std::string_view name);

}  // namespace kv
