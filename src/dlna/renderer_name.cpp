/*
 * Applies the renderer name rules: a byte-equal or 255-byte-prefix match, retried on the ANSI form
 * under code page 936 or 950.
 */
#include "dlna/renderer_name.h"

#include "core/text_utils.h"

namespace kv {

std::string RendererNameToAnsi(std::string_view utf8_name, int code_page) {
  if ((code_page != 936 && code_page != 950) || IsDoubleByteText(utf8_name) == 1) {
    return std::string(utf8_name);
  }
  return TextConv(code_page).Utf8ToAnsiFixup(utf8_name);
}

bool RendererNameMatches(std::string_view friendly, std::string_view wanted, int code_page) {
  auto same = [&](std::string_view name) {
    if (name == wanted) return true;
    // A 300-byte friendly name matches a selection holding only its first 255 bytes.
    return name.size() > kSelectedNameMax && wanted.size() == kSelectedNameMax &&
           name.substr(0, kSelectedNameMax) == wanted;
  };
  if (same(friendly)) return true;
  // Other code pages never convert, so only the byte compare counts.
  if (code_page != 936 && code_page != 950) return false;
  return same(RendererNameToAnsi(friendly, code_page));
}

std::string SelectedNameFrom(std::string_view name) {
  return std::string(name.substr(0, kSelectedNameMax));
}

}  // namespace kv
