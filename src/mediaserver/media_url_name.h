// The media URL name: how a pushed file's name appears in the URL a renderer
// fetches from the media file server. Every UTF-16 code unit of the name's
// stem (the part before its last ".") becomes its two bytes, low byte first,
// each written as "_" and two upper-case hexadecimal digits; the extension
// (the last "." and what follows) is appended as it is. So "a.mp4" becomes
// "_61_00.mp4" and the Chinese stem U+7535 U+5F71 with ".mkv" becomes
// "_35_75_71_5F.mkv". Names are UTF-8 on this side.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The encoded name fits a buffer of 1024 bytes with its terminator, the
// decoded name one of 1025 UTF-16 code units with its terminator.
constexpr size_t kMaxMediaUrlNameBytes = 1023;
constexpr size_t kMaxDecodedNameUnits = 1024;

// Encodes a file name (UTF-8, without directory). nullopt when the name is
// not valid UTF-8 or its encoding would be longer than kMaxMediaUrlNameBytes.
std::optional<std::string> EncodeMediaUrlName(std::string_view file_name);

// EncodeMediaUrlName of the file name of a full path (the text after its
// last "/").
std::optional<std::string> EncodeMediaUrlNameOfPath(std::string_view path);

// Decodes a media URL name into UTF-16 code units. Each "_" takes the two
// characters after it as hexadecimal digits (either case) and yields one
// byte; a first digit that is not hexadecimal counts as 0, a second one adds
// nothing. Every other character yields its UTF-16 code unit(s). nullopt when
// a "_" lacks two characters after it, the bytes do not pair up into code
// units, a literal character is not valid UTF-8, or the result would be
// longer than kMaxDecodedNameUnits.
std::optional<std::u16string> DecodeMediaUrlNameUnits(std::string_view encoded);

// DecodeMediaUrlNameUnits as UTF-8; nullopt also for unpaired surrogates.
std::optional<std::string> DecodeMediaUrlName(std::string_view encoded);

// "http://%s:%d/%s" of a host address, a port and an encoded name.
std::string FormatMediaUrl(std::string_view host, int port, std::string_view encoded_name);

// Strict conversions (no replacement characters): nullopt on invalid input.
std::optional<std::u16string> StrictUtf8ToUtf16(std::string_view utf8);
std::optional<std::string> StrictUtf16ToUtf8(std::u16string_view utf16);

}  // namespace kv
