#include "mediaserver/dlna_features.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "mediaserver/media_types.h"

namespace kv::dlna_features {
namespace {

// How far into a file the header search goes.
constexpr size_t kSearchBytes = 1 << 20;

uint8_t At(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

std::string LowerExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The frame header of a JPEG: its marker, size and colour components.
struct JpegFrame {
  uint8_t marker = 0;
  int width = 0, height = 0, components = 0;
};
std::optional<JpegFrame> ReadJpegFrame(const ReadAt& read) {
  std::string head = read(0, kSearchBytes);
  if (head.size() < 4 || At(head, 0) != 0xFF || At(head, 1) != 0xD8) return std::nullopt;
  size_t pos = 2;
  while (pos + 4 <= head.size()) {
    if (At(head, pos) != 0xFF) return std::nullopt;
    uint8_t marker = At(head, pos + 1);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    size_t length = (size_t{At(head, pos + 2)} << 8) | At(head, pos + 3);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (pos + 10 > head.size()) return std::nullopt;
      return JpegFrame{marker, (At(head, pos + 7) << 8) | At(head, pos + 8),
                       (At(head, pos + 5) << 8) | At(head, pos + 6), At(head, pos + 9)};
    }
    // The scan data or the end came before any frame header.
    if (length < 2 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    pos += 2 + length;
  }
  return std::nullopt;
}

std::optional<Profile> JpegProfile(const ReadAt& read) {
  // Only sequential (baseline or extended) JPEGs in grey or YCbCr fit the
  // DLNA picture profiles; a progressive or CMYK one gets no name.
  std::optional<JpegFrame> f = ReadJpegFrame(read);
  if (!f || (f->marker != 0xC0 && f->marker != 0xC1)) return std::nullopt;
  if (f->width <= 0 || f->height <= 0 || (f->components != 1 && f->components != 3)) {
    return std::nullopt;
  }
  const char* pn = f->width <= 640 && f->height <= 480     ? "JPEG_SM"
                   : f->width <= 1024 && f->height <= 768  ? "JPEG_MED"
                   : f->width <= 4096 && f->height <= 4096 ? "JPEG_LRG"
                                                           : nullptr;
  if (!pn) return std::nullopt;
  return Profile{pn, "image/jpeg"};
}

// MPEG-1 Layer III frame header at `p`: its length in bytes, or 0.
size_t Mpeg1Layer3Frame(std::string_view s, size_t p) {
  static constexpr int kKbps[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                    112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr int kRate[4] = {44100, 48000, 32000, 0};
  if (p + 4 > s.size()) return 0;
  uint8_t b1 = At(s, p + 1), b2 = At(s, p + 2);
  if (At(s, p) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
  if (((b1 >> 3) & 3) != 3 || ((b1 >> 1) & 3) != 1) return 0;  // MPEG-1, Layer III
  int kbps = kKbps[b2 >> 4], rate = kRate[(b2 >> 2) & 3];
  if (kbps == 0 || rate == 0) return 0;
  return static_cast<size_t>(144 * kbps * 1000 / rate + ((b2 >> 1) & 1));
}

std::optional<Profile> Mp3Profile(const ReadAt& read) {
  std::string head = read(0, 10);
  int64_t start = 0;
  if (head.size() == 10 && head.compare(0, 3, "ID3") == 0) {
    int64_t size = 0;
    for (int i = 6; i < 10; ++i) {
      if (At(head, i) & 0x80) return std::nullopt;
      size = (size << 7) | At(head, i);
    }
    start = 10 + size + ((At(head, 5) & 0x10) ? 10 : 0);
  }
  // Two frames in a row at the start make it certain.
  std::string frames = read(start, 4096);
  size_t first = Mpeg1Layer3Frame(frames, 0);
  if (first == 0 || Mpeg1Layer3Frame(frames, first) == 0) return std::nullopt;
  return Profile{"MP3", "audio/mpeg"};
}

// The length of an MPEG-4 descriptor at `p` (after its tag), advancing `p`.
std::optional<size_t> DescriptorLength(std::string_view s, size_t& p) {
  size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= s.size()) return std::nullopt;
    uint8_t b = At(s, p++);
    length = (length << 7) | (b & 0x7F);
    if (!(b & 0x80)) return length;
  }
  return std::nullopt;
}

std::optional<Profile> AacIsoProfile(const ReadAt& read) {
  std::string head = read(0, kSearchBytes);
  if (head.size() < 12 || head.compare(4, 4, "ftyp") != 0) return std::nullopt;
  // Exactly one audio track, AAC: one sample entry "mp4a", no video entry.
  size_t mp4a = head.find("mp4a");
  if (mp4a == std::string::npos || head.find("mp4a", mp4a + 4) != std::string::npos ||
      head.find("avc1") != std::string::npos || head.find("hvc1") != std::string::npos) {
    return std::nullopt;
  }
  size_t esds = head.find("esds", mp4a);
  if (esds == std::string::npos) return std::nullopt;
  size_t p = esds + 8;  // box type, version and flags
  if (p >= head.size() || At(head, p++) != 0x03) return std::nullopt;  // ES descriptor
  if (!DescriptorLength(head, p)) return std::nullopt;
  if (p + 3 > head.size()) return std::nullopt;
  uint8_t es_flags = At(head, p + 2);
  p += 3;
  if (es_flags & 0x80) p += 2;  // depends-on ES
  if (es_flags & 0x40) {        // URL
    if (p >= head.size()) return std::nullopt;
    p += 1 + At(head, p);
  }
  if (es_flags & 0x20) p += 2;                                         // OCR ES
  if (p >= head.size() || At(head, p++) != 0x04) return std::nullopt;  // decoder config
  if (!DescriptorLength(head, p) || p + 13 > head.size()) return std::nullopt;
  if (At(head, p) != 0x40) return std::nullopt;  // MPEG-4 audio
  p += 13;
  if (p >= head.size() || At(head, p++) != 0x05) return std::nullopt;  // decoder specific info
  if (!DescriptorLength(head, p) || p >= head.size()) return std::nullopt;
  if ((At(head, p) >> 3) != 2) return std::nullopt;  // AAC LC
  return Profile{"AAC_ISO", "audio/mp4"};
}

}  // namespace

std::optional<std::pair<int, int>> JpegSize(const ReadAt& read) {
  std::optional<JpegFrame> f = ReadJpegFrame(read);
  if (!f) return std::nullopt;
  return std::pair<int, int>{f->width, f->height};
}

std::optional<Profile> ProfileOf(std::string_view name, const ReadAt& read) {
  const std::string ext = LowerExtension(name);
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe") return JpegProfile(read);
  if (ext == "mp3") return Mp3Profile(read);
  if (ext == "m4a") return AacIsoProfile(read);
  // Video profiles (AVC_MP4_...) depend on level, bit rate and audio codec
  // together; no file gets one, so no television refuses a misnamed film.
  return std::nullopt;
}

std::string FourthField(Delivery delivery, const std::optional<Profile>& profile) {
  uint32_t flags = kFlagBackground | kFlagConnectionStall | kFlagDlna15;
  const char* op = "01";  // byte ranges
  switch (delivery) {
    case Delivery::kFile:
      flags |= kFlagStreaming;
      break;
    case Delivery::kPictureFile:
      flags |= kFlagInteractive;
      break;
    case Delivery::kRemote:
      flags |= kFlagStreaming;
      op = "00";
      break;
    case Delivery::kLive:
      flags |= kFlagStreaming | kFlagS0Increase | kFlagSnIncrease;
      op = "00";  // no seeking in a live stream
      break;
  }
  char text[160];
  std::snprintf(text, sizeof text, "%s%s%sDLNA.ORG_OP=%s;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=%08X%024d",
                profile ? "DLNA.ORG_PN=" : "", profile ? profile->name.c_str() : "",
                profile ? ";" : "", op, flags, 0);
  return text;
}

std::string ProtocolInfo(std::string_view mime, std::string_view fourth_field) {
  return "http-get:*:" + std::string(mime) + ":" + std::string(fourth_field);
}

FileFeatures FeaturesOfFile(int fd, std::string_view name, bool picture) {
  ReadAt read = [fd](int64_t offset, size_t length) {
    std::string out(length, '\0');
    size_t got = 0;
    while (fd >= 0 && got < length) {
      ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  };
  FileFeatures f;
  f.profile = ProfileOf(name, read);
  f.fourth_field = FourthField(picture ? Delivery::kPictureFile : Delivery::kFile, f.profile);
  return f;
}

FileFeatures FeaturesOfPath(const std::string& path, std::string_view name, bool picture) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  FileFeatures f = FeaturesOfFile(fd, name, picture);
  if (fd >= 0) ::close(fd);
  return f;
}

}  // namespace kv::dlna_features
