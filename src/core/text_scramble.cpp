/*
 * A self-inverse byte scrambler seeded by one untouched byte, plus conversion between bytes and
 * hexadecimal text.
 */
#include "core/text_scramble.h"

namespace kv {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

void ScrambleText(uint8_t* bytes, size_t n) {
  if (n == 0) return;
  // For n = 6, p = 2; for n = 3, p = n - 1 = 2; for n = 1, p = 0 and nothing changes.
  const size_t p = (n / 2 >= 2) ? n / 2 - 1 : n - 1;
  uint8_t k = bytes[p];
  for (size_t i = 0; i < n; ++i) {
    // k advances even at p, so scrambling twice yields the same stream and restores the text.
    k = static_cast<uint8_t>(4 * k + 1);
    if (i != p) bytes[i] ^= k;
  }
}

std::string HexToBytes(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
  }
  return out;
}

std::string BytesToHex(std::string_view bytes, bool upper) {
  const char* kDigits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace kv
