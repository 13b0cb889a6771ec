// The X keysym that types a Unicode character (X11 and the desktop portal's
// remote input both take keysyms).
#pragma once

#include <cstdint>

namespace kv {

inline constexpr uint32_t kNoKeysym = 0;

// The control characters a keyboard has keys for (BackSpace, Tab, Return
// for CR and LF, Escape, Delete), Latin-1 as itself, everything else as its
// Unicode keysym; kNoKeysym for other control characters, surrogates and
// values past U+10FFFF.
constexpr uint32_t KeysymOf(char32_t c) {
  switch (c) {
    case 0x08:
      return 0xff08;  // BackSpace
    case 0x09:
      return 0xff09;  // Tab
    case 0x0a:
    case 0x0d:
      return 0xff0d;  // Return
    case 0x1b:
      return 0xff1b;  // Escape
    case 0x7f:
      return 0xffff;  // Delete
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return kNoKeysym;
  if (c >= 0xd800 && c <= 0xdfff) return kNoKeysym;
  if (c > 0x10ffff) return kNoKeysym;
  if (c <= 0xff) return c;
  return 0x01000000u | c;
}

}  // namespace kv
