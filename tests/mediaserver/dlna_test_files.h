// The first bytes of media files as DLNA profile detection reads them.
#pragma once

#include <cstdint>
#include <string>

namespace kv::test {

// A JPEG header: SOI, an APP1 block of `app_bytes`, a frame header with the
// given marker, size and components, then the start of scan.
inline std::string Jpeg(int width, int height, int sof = 0xC0, int components = 3,
                        int app_bytes = 16) {
  std::string out = "\xFF\xD8";
  int left = app_bytes;
  while (left > 0) {  // APP1 blocks hold at most 65533 bytes each
    int n = left > 65533 ? 65533 : left;
    out += "\xFF\xE1";
    out += static_cast<char>((n + 2) >> 8);
    out += static_cast<char>((n + 2) & 0xFF);
    out += std::string(static_cast<size_t>(n), 'e');
    left -= n;
  }
  const int length = 8 + 3 * components;
  out += '\xFF';
  out += static_cast<char>(sof);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xFF);
  out += '\x08';
  out += static_cast<char>(height >> 8);
  out += static_cast<char>(height & 0xFF);
  out += static_cast<char>(width >> 8);
  out += static_cast<char>(width & 0xFF);
  out += static_cast<char>(components);
  for (int i = 0; i < components; ++i) out += std::string("\x01\x11\x00", 3);
  out += std::string("\xFF\xDA\x00\x02", 4);
  return out;
}

// Three MPEG audio Layer III frames of 128 kbit/s at 44.1 kHz (MPEG-1) or
// 22.05 kHz (MPEG-2), after an ID3v2 tag when asked.
inline std::string Mp3(bool id3, int mpeg_version) {
  std::string out;
  if (id3) out += std::string("ID3\x03\x00\x00\x00\x00\x01\x00", 10) + std::string(128, '\0');
  const bool v1 = mpeg_version == 1;
  const size_t frame = 417;  // 144 * 128000 / 44100 (MPEG-1 at 128 kbit/s)
  for (int i = 0; i < 3; ++i) {
    std::string f(frame, '\0');
    f[0] = '\xFF';
    f[1] = v1 ? '\xFB' : '\xF3';  // MPEG-1 or MPEG-2, Layer III, no CRC
    f[2] = v1 ? '\x90' : '\x80';  // 128 kbit/s (v1) / 64 kbit/s (v2), first rate
    f[3] = '\x44';
    out += f;
  }
  return out;
}

// The head of an MP4 audio file: ftyp, then an mp4a sample entry whose esds
// carries the given MPEG-4 audio object type (2 = AAC LC, 5 = HE-AAC).
inline std::string AacM4a(int object_type) {
  std::string out =
      std::string("\x00\x00\x00\x18", 4) + "ftypM4A " + std::string(4, '\0') + "M4A isom";
  out += std::string("\x00\x00\x00\x20", 4) + "moov" + std::string(8, 'm');
  out += std::string("\x00\x00\x00\x30", 4) + "mp4a" + std::string(28, '\0');
  out += std::string("\x00\x00\x00\x27", 4) + "esds" + std::string(4, '\0');
  out += std::string("\x03\x19\x00\x01\x00", 5);              // ES descriptor, ES id 1, no flags
  out += std::string("\x04\x11\x40\x15\x00\x00\x00", 7);      // decoder config: MPEG-4 audio
  out += std::string("\x00\x01\xf4\x00\x00\x01\xf4\x00", 8);  // bit rates
  out += "\x05\x02";                                          // decoder specific info
  out += static_cast<char>(object_type << 3);
  out += '\x10';
  out += std::string("\x06\x01\x02", 3);
  return out;
}

}  // namespace kv::test
