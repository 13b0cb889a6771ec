/*
 * Converts text between UTF-8, UTF-16 and Windows code page numbers with iconv. A code page is
 * first mapped to an iconv name, which is kept only if iconv can open a converter for it.
 * ConvertEncoding does the actual work. The code page helpers hand back their input unchanged when
 * no converter exists.
 */
#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace kv {
namespace {

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// Takes source then target, the reverse of iconv_open's argument order. A failed open gives an
// empty handle.
IconvHandle OpenIconv(const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return IconvHandle(cd);
}

}  // namespace

std::string IconvNameForCodePage(int code_page) {
  std::string name;
  switch (code_page) {
    case 65001: name = "UTF-8"; break;
    case 936: name = "GBK"; break;
    case 54936: name = "GB18030"; break;
    case 950: name = "BIG5"; break;
    case 932: name = "CP932"; break;
    case 949: name = "CP949"; break;
    case 20127: name = "ASCII"; break;
    case 28591: name = "ISO-8859-1"; break;
    case 20866: name = "KOI8-R"; break;
    default:
      if (code_page >= 28592 && code_page <= 28606) {
        // 28592 to 28606 map to ISO-8859-2 to ISO-8859-16, so 28595 gives ISO-8859-5. Other
        // positive numbers become "CP" plus the number, so 1252 gives CP1252.
        name = "ISO-8859-" + std::to_string(code_page - 28590);
      } else if (code_page > 0) {
        name = "CP" + std::to_string(code_page);
      }
  }
  // The trial converter is closed at once. A name iconv does not know, or a code page of zero or
  // less, yields an empty string.
  if (name.empty() || !OpenIconv("UTF-8", name.c_str())) return {};
  return name;
}

std::optional<std::string> ConvertEncoding(std::string_view in, const char* from, const char* to) {
  IconvHandle cd = OpenIconv(from, to);
  if (!cd) return std::nullopt;
  std::string out;
  // Starts with four output bytes per input byte plus 16; E2BIG below doubles the buffer.
  out.resize(in.size() * 4 + 16);
  char* inp = const_cast<char*>(in.data());
  size_t inleft = in.size();
  size_t used = 0;
  while (inleft > 0) {
    // Recomputed from `used` on each pass, because resizing may move the string's storage.
    char* outp = out.data() + used;
    size_t outleft = out.size() - used;
    size_t r = iconv(static_cast<iconv_t>(cd.get()), &inp, &inleft, &outp, &outleft);
    used = out.size() - outleft;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else {  // EILSEQ or EINVAL: skip one byte, write a replacement
      // A bad or truncated sequence costs one input byte and adds one '?' to the output. The '?'
      // is written as two bytes when the target is UTF-16LE.
      ++inp;
      --inleft;
      std::string repl = "?";
      if (std::string_view(to) == "UTF-16LE") repl = std::string("?\0", 2);
      if (out.size() - used < repl.size() + 16) out.resize(out.size() * 2);
      out.replace(used, repl.size(), repl);
      used += repl.size();
    }
  }
  // Flush any shift state.
  char* outp = out.data() + used;
  size_t outleft = out.size() - used;
  // A null input asks iconv to write the sequence that returns a stateful encoding to its initial
  // state.
  iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, &outp, &outleft);
  used = out.size() - outleft;
  out.resize(used);
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  return LeBytesToUtf16(ConvertEncoding(utf8, "UTF-8", "UTF-16LE").value_or(std::string()));
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  return ConvertEncoding(Utf16ToLeBytes(utf16), "UTF-16LE", "UTF-8").value_or(std::string());
}

std::string Utf16ToLeBytes(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 2);
  for (char16_t c : utf16) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::u16string LeBytesToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // An odd trailing byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return out;
}

std::string CodePageToUtf8(std::string_view bytes, int code_page) {
  std::string name = IconvNameForCodePage(code_page);
  // Unknown code pages, UTF-8 and failed conversions all return the input bytes unchanged.
  if (name.empty() || name == "UTF-8") return std::string(bytes);
  return ConvertEncoding(bytes, name.c_str(), "UTF-8").value_or(std::string(bytes));
}

std::string Utf8ToCodePage(std::string_view utf8, int code_page) {
  std::string name = IconvNameForCodePage(code_page);
  if (name.empty() || name == "UTF-8") return std::string(utf8);
  return ConvertEncoding(utf8, "UTF-8", name.c_str()).value_or(std::string(utf8));
}

}  // namespace kv
