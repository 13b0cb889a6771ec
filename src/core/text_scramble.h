// The text scrambling routine shared by the player descriptor of the mirror
// server, the renderer passwords and the built-in update endpoint: a byte
// transformation that is its own inverse, and the hexadecimal text the
// descriptor travels in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Scrambles (or unscrambles) n bytes in place. The byte at p = n/2 - 1 (or
// n - 1 when that is not above 0) stays; it seeds k, and every other byte i is
// XORed with k after k = 4k + 1 (mod 256) has run for i.
void ScrambleText(uint8_t* bytes, size_t n);
inline void ScrambleText(std::string* text) {
  ScrambleText(reinterpret_cast<uint8_t*>(text->data()), text->size());
}

// Hexadecimal text to bytes: each pair of digits is one byte, high nibble
// first; 0-9, a-f, A-F, any other character counts as 0; an odd last digit
// is ignored.
std::string HexToBytes(std::string_view hex);
// Bytes to hexadecimal text, two digits a byte, no separators; lower-case
// unless `upper`.
std::string BytesToHex(std::string_view bytes, bool upper = false);

}  // namespace kv
