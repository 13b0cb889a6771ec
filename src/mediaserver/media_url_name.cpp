/*
 * Converts file names to and from the media URL name and builds the URL a renderer fetches.
 * Encoding checks that the name is valid UTF-8, turns the stem into UTF-16 code units and writes
 * each unit's bytes as "_" triples, appending the extension unchanged. Decoding reverses this: it
 * gathers bytes, pairs them into code units, and can then convert those strictly back to UTF-8.
 * The strict UTF-8 decoder below is shared by both directions and rejects malformed, overlong and
 * surrogate sequences instead of replacing them.
 */
#include "mediaserver/media_url_name.h"

#include <algorithm>
#include <cstdint>

namespace kv {
namespace {

// Length of the UTF-8 sequence at `s[i]` and its code point, or 0 when the
// bytes there are not a valid, shortest-form sequence of a scalar value.
size_t DecodeUtf8At(std::string_view s, size_t i, char32_t* out) {
  // Reads through unsigned char so that bytes from 0x80 up compare as 128 to 255, not as negative
  // values.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence that runs past the end of the text counts as invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    // Each following byte must have the form 10xxxxxx and adds its low 6 bits.
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms that the lead-byte ranges do not already exclude, for example E0 80 80
  // decoding to 0, as well as values above U+10FFFF and UTF-16 surrogates.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  *out = cp;
  return len;
}

// U+1F600 becomes 0xF600 after the subtraction, which gives the pair D83D DE00.
void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Non-hexadecimal characters give -1; DecodeMediaUrlNameUnits reads that as 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::u16string> StrictUtf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Each UTF-8 sequence gives at most as many code units as it has bytes, so this reservation is
  // always enough.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    size_t len = DecodeUtf8At(utf8, i, &cp);
    if (len == 0) return std::nullopt;
    AppendUtf16(cp, &out);
    i += len;
  }
  return out;
}

std::optional<std::string> StrictUtf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // Each code unit gives at most 3 bytes, and a surrogate pair gives 4 bytes for 2 units.
  out.reserve(utf16.size() * 3);
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // A high surrogate must be followed by a low one; the two combine into one code point.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> EncodeMediaUrlName(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  // Without a ".", substr(0, npos) makes the whole name the stem and the extension is empty; for
  // ".mp4" the stem is empty and the result is ".mp4".
  std::string_view stem = file_name.substr(0, dot);
  std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : file_name.substr(dot);
  std::optional<std::u16string> units = StrictUtf8ToUtf16(stem);
  if (!units) return std::nullopt;
  // The extension travels as it is, but it must be text as well.
  if (!StrictUtf8ToUtf16(extension)) return std::nullopt;
  // Each code unit takes 6 characters, so 170 units plus ".mp4" come to 1024 characters and are
  // rejected.
  if (units->size() * 6 + extension.size() > kMaxMediaUrlNameBytes) return std::nullopt;

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(units->size() * 6 + extension.size());
  for (char16_t unit : *units) {
    // Low byte first: "a", code unit 0x0061, becomes "_61_00".
    for (unsigned byte : {unit & 0xFFu, (unit >> 8) & 0xFFu}) {
      out.push_back('_');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  out.append(extension);
  return out;
}

std::optional<std::string> EncodeMediaUrlNameOfPath(std::string_view path) {
  size_t slash = path.rfind('/');
  return EncodeMediaUrlName(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::u16string> DecodeMediaUrlNameUnits(std::string_view encoded) {
  // The name is gathered as UTF-16LE bytes: a "_" triple adds one byte, any
  // other character the two bytes of each of its code units. The extension
  // (from the last ".") travels as it is in an encoded name, so a "_" there
  // is a literal character: "clip.mp4_1" comes back as itself.
  const size_t extension = std::min(encoded.rfind('.'), encoded.size());
  std::string bytes;
  bytes.reserve(encoded.size() * 2);
  for (size_t i = 0; i < encoded.size();) {
    // Checked before each step so that an over-long name stops early; the check after the loop
    // covers the last step.
    if (bytes.size() > kMaxDecodedNameUnits * 2) return std::nullopt;
    if (encoded[i] == '_' && i < extension) {
      // A "_" needs two characters after it: "_6" at the end of the name gives nullopt.
      if (i + 2 >= encoded.size()) return std::nullopt;
      int high = HexValue(encoded[i + 1]);
      int low = HexValue(encoded[i + 2]);
      // "_G1" gives byte 1 and "_1G" gives byte 16.
      int value = (high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low);
      bytes.push_back(static_cast<char>(value));
      i += 3;
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8At(encoded, i, &cp);
    if (len == 0) return std::nullopt;
    std::u16string units;
    // A literal character adds both bytes of each of its code units, so "_61a" collects 61 61 00;
    // that odd count is rejected below.
    AppendUtf16(cp, &units);
    for (char16_t unit : units) {
      bytes.push_back(static_cast<char>(unit & 0xFF));
      bytes.push_back(static_cast<char>(unit >> 8));
    }
    i += len;
  }
  if (bytes.size() % 2 != 0 || bytes.size() > kMaxDecodedNameUnits * 2) return std::nullopt;
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // Each byte pair becomes one code unit, low byte first, mirroring the encoder.
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return out;
}

std::optional<std::string> DecodeMediaUrlName(std::string_view encoded) {
  std::optional<std::u16string> units = DecodeMediaUrlNameUnits(encoded);
  if (!units) return std::nullopt;
  // Surrogates built from triples, such as "_00_D8" alone, fail here even though the unit step
  // accepted them.
  return StrictUtf16ToUtf8(*units);
}

std::string FormatMediaUrl(std::string_view host, int port, std::string_view encoded_name) {
  std::string url = "http://";
  url.append(host);
  url.push_back(':');
  url.append(std::to_string(port));
  url.push_back('/');
  url.append(encoded_name);
  return url;
}

}  // namespace kv
