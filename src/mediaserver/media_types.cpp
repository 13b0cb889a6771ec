/*
 * Answers what a file is by its extension: one constant array lists every extension with its
 * content type, in image, audio and video order. That array is read two ways: lookups go through a
 * map built from it on first use, and the three media lists are slices of it taken by position.
 * The counts below must match the array's sections, since the lists are cut by index alone. All
 * results are function-local statics, built once and then only read.
 */
#include "mediaserver/media_types.h"

#include <array>
#include <utility>

namespace kv {
namespace {

struct MimeEntry {
  const char* extension;
  const char* type;
};

// Keys in the order they are assigned; a key assigned twice keeps its last
// value ("xpm" ends as "video/xpm"). The image list is the first 24 keys, the
// audio list the next 37 and the video list the last 43.
constexpr std::array<MimeEntry, 104> kMimeAssignments = {{
    // Images.
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"bmp", "image/bmp"},
    {"png", "image/png"},
    {"tiff", "image/tiff"},
    {"tga", "image/tga"},
    {"exif", "image/jpeg"},
    {"gif", "image/gif"},
    {"tif", "image/tiff"},
    {"qti", "image/qti"},
    {"qtf", "image/qtf"},
    {"jpe", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"pcd", "image/pcd"},
    {"ppm", "image/x-portable-pixmap"},
    {"pnm", "image/x-portable-anymap"},
    {"pbm", "image/x-portable-bitmap"},
    {"pgm", "image/x-portable-graymap"},
    {"xbm", "image/x-xbitmap"},
    {"xpm", "video/xpm"},
    {"rgb", "image/x-rgb"},
    {"svg", "image/svg+xml"},
    {"qtif", "image/qtif"},
    {"psd", "image/vnd.adobe.photoshop"},
    // Audio.
    {"mpa", "audio/mpa"},
    {"mpga", "audio/mpeg"},
    {"wma", "audio/x-ms-wma"},
    {"mp2", "audio/mpeg"},
    {"wav", "audio/x-wav"},
    {"midi", "audio/midi"},
    {"acm", "audio/acm"},
    {"aif", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"mp3", "audio/mpeg"},
    {"ra", "audio/vnd.rn-realaudio"},
    {"flac", "audio/flac"},
    {"ape", "audio/ape"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/oga"},
    {"tta", "audio/tta"},
    {"mpc", "audio/mpc"},
    {"m4a", "audio/mp4a-latm"},
    {"m4r", "audio/m4r"},
    {"m4p", "audio/m4p"},
    {"m4b", "audio/m4b"},
    {"3g2", "audio/3g2"},
    {"acc", "audio/aac"},
    {"ac3", "audio/ac3"},
    {"pcm", "audio/pcm"},
    {"snd", "audio/basic"},
    {"at3p", "audio/at3p"},
    {"au", "audio/au"},
    {"dts", "audio/vnd.dlna.adts"},
    {"rmi", "audio/vnd.rn-realaudio"},
    {"mid", "audio/mid"},
    {"mp1", "audio/mpeg"},
    {"lpcm", "audio/lpcm"},
    {"mka", "audio/mka"},
    {"ram", "audio/vnd.rn-realaudio"},
    {"m3u", "audio/mpegurl"},
    // Video.
    {"m3u8", "video/m3u8"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"asf", "video/x-ms-asf"},
    {"avc", "video/avc"},
    {"avi", "video/msvideo"},
    {"dv", "video/dv"},
    {"divx", "video/divx"},
    {"xvid", "video/xvid"},
    {"wmv", "video/x-ms-wmv"},
    {"mjpg", "video/jpeg"},
    {"mjpeg", "video/jpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpe", "video/mpe"},
    {"mp2p", "video/mp2p"},
    {"vob", "video/mpeg2"},
    {"mp2t", "video/MP2T"},
    {"m1v", "video/m1v"},
    {"m2v", "video/m2v"},
    {"m4v", "video/mp4v-es"},
    {"m4u", "video/mpegurl"},
    {"mpg2", "video/mpeg2"},
    {"mpeg2", "video/mpeg2"},
    {"mp4ps", "video/mp4v-ps"},
    {"ogm", "video/ogm"},
    {"xpm", "video/xpm"},
    {"mkv", "video/x-matroska"},
    {"rmvb", "application/vnd.rn-realmedia-vbr"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"hdmov", "video/hdmov"},
    {"mp4", "video/mp4"},
    {"rm", "application/vnd.rn-realmedia"},
    {"3gp", "video/3gpp"},
    {"3gpp", "video/3gpp2"},
    {"tp", "video/tp"},
    {"m2p", "video/m2p"},
    {"m2ts", "video/m2ts"},
    {"flv", "video/flv"},
    {"f4v", "video/f4v"},
    {"hlv", "video/hlv"},
    {"h4v", "video/h4v"},
    {"dat", "video/mpeg"},
}};

// The slice sizes; the static_assert stops a build where an entry is added without updating a
// count.
constexpr size_t kImageCount = 24;
constexpr size_t kAudioCount = 37;
constexpr size_t kVideoCount = 43;
static_assert(kImageCount + kAudioCount + kVideoCount == kMimeAssignments.size());

// Copies `count` consecutive extensions starting at `first` and puts the dot in front, because
// list entries carry the dot while table keys do not; MakeList(0, 24) yields ".jpg", ".jpeg", …
// ".psd".
MediaList MakeList(size_t first, size_t count) {
  MediaList list;
  list.reserve(count);
  for (size_t i = first; i < first + count; ++i) {
    list.push_back(std::string(".") + kMimeAssignments[i].extension);
  }
  return list;
}

// Only 'A' to 'Z' change; other bytes, including those of multi-byte UTF-8 characters, stay as
// they are.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Built on the first call; C++ runs a static's initialiser only once, even when several threads
// make that first call together.
const MimeTable& TheMimeTable() {
  static const MimeTable table = [] {
    MimeTable t;
    // Assignment in array order, so a key seen twice keeps the type from its later entry.
    for (const MimeEntry& e : kMimeAssignments) t[e.extension] = e.type;
    return t;
  }();
  return table;
}

// Takes the extension without its dot; "MP4" is lowered to "mp4" and gives "video/mp4".
std::optional<std::string> LookupMimeType(std::string_view extension) {
  const MimeTable& table = TheMimeTable();
  auto it = table.find(AsciiLower(extension));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

const MediaList& ImageList() {
  // Audio starts at index 24 (".mpa") and video at index 61 (".m3u8"), the sums of the counts
  // before each.
  static const MediaList list = MakeList(0, kImageCount);
  return list;
}

const MediaList& AudioList() {
  static const MediaList list = MakeList(kImageCount, kAudioCount);
  return list;
}

const MediaList& VideoList() {
  static const MediaList list = MakeList(kImageCount + kAudioCount, kVideoCount);
  return list;
}

int IsInMediaList(std::string_view path, const MediaList& list) {
  // The last dot decides, so "a.tar.mp4" is checked as ".mp4".
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  // Only ASCII letters can match an entry, so lower-casing ASCII is enough.
  std::string extension = AsciiLower(path.substr(dot));
  // A linear scan; each list holds only a few dozen entries.
  for (const std::string& entry : list) {
    if (entry == extension) return 1;
  }
  return 0;
}

}  // namespace kv
