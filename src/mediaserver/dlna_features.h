// What a DLNA renderer is told about a resource: the fourth field of its
// protocolInfo ("DLNA.ORG_PN=...;DLNA.ORG_OP=..;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=...").
// The same text goes into the DIDL-Lite res element of a push and into the
// media file server's contentFeatures.dlna.org header, so both always agree.
//
// A profile name (DLNA.ORG_PN) is given only when the file's first bytes prove
// it: JPEG_SM/MED/LRG by the picture's size, MP3 for MPEG-1 Layer III, AAC_ISO
// for AAC-LC in an MP4 file; every other file goes without one, since a
// television refuses a file whose profile is named wrongly but plays one
// without a name.
//
// Pure functions of their inputs; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv::dlna_features {

// DLNA.ORG_FLAGS bits (the first 8 of its 32 hexadecimal digits).
inline constexpr uint32_t kFlagS0Increase = 1u << 27;       // the start moves on (live)
inline constexpr uint32_t kFlagSnIncrease = 1u << 26;       // the end grows (live)
inline constexpr uint32_t kFlagStreaming = 1u << 24;        // streaming transfer (audio/video)
inline constexpr uint32_t kFlagInteractive = 1u << 23;      // interactive transfer (pictures)
inline constexpr uint32_t kFlagBackground = 1u << 22;       // background transfer
inline constexpr uint32_t kFlagConnectionStall = 1u << 21;  // a paused reader may stall
inline constexpr uint32_t kFlagDlna15 = 1u << 20;           // DLNA 1.5 rules apply

// Reads up to `length` bytes at `offset` of the file; fewer at its end, none
// past it or on an error.
using ReadAt = std::function<std::string(int64_t offset, size_t length)>;

// A profile the file's bytes prove, with the MIME type the profile requires.
struct Profile {
  std::string name;  // DLNA.ORG_PN value
  std::string mime;
};

// The width and height of a JPEG picture from its frame header (nullopt when
// the bytes are not a JPEG or the header is not within the first 1 MiB).
std::optional<std::pair<int, int>> JpegSize(const ReadAt& read);
// The profile of a file named `name` (its extension picks what to look for).
std::optional<Profile> ProfileOf(std::string_view name, const ReadAt& read);

// How the resource is delivered.
enum class Delivery {
  kFile,         // a whole file with byte ranges (audio or video)
  kPictureFile,  // a picture file with byte ranges, fetched interactively
  kLive,         // the live mirroring stream: no ranges, no end
  kRemote,       // a network URL served elsewhere: ranges not promised
};
// The mirroring stream as an MPEG transport stream (H.264 and AAC in plain
// 188-byte packets): its MIME type and profile. The FLV form has neither a
// profile nor a registered type.
inline constexpr char kLiveTsMime[] = "video/mpeg";
inline constexpr char kLiveTsProfile[] = "AVC_TS_MP_HD_AAC_MULT5_ISO";

// The fourth field of protocolInfo.
std::string FourthField(Delivery delivery, const std::optional<Profile>& profile);
// "http-get:*:<mime>:<fourth field>".
std::string ProtocolInfo(std::string_view mime, std::string_view fourth_field);

// What a file or served descriptor amounts to (reads its first bytes).
struct FileFeatures {
  std::optional<Profile> profile;
  std::string fourth_field;
};
FileFeatures FeaturesOfFile(int fd, std::string_view name, bool picture);
FileFeatures FeaturesOfPath(const std::string& path, std::string_view name, bool picture);

}  // namespace kv::dlna_features
