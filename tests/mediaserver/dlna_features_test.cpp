// The protocolInfo fourth field and contentFeatures value per file type, and
// the profile detection behind it.
#include "mediaserver/dlna_features.h"

#include <gtest/gtest.h>

#include <string>

#include "dlna_test_files.h"

namespace kv::dlna_features {
namespace {

using test::AacM4a;
using test::Jpeg;
using test::Mp3;

// Wraps a byte string as a ReadAt. The lambda captures a copy of the bytes, so the reader stays
// valid after the argument is gone. An offset below zero or at or past the end yields an empty
// string, and substr cuts a length that runs past the end down to what is left, so detection reads
// short data rather than throwing.
ReadAt Reader(const std::string& bytes) {
  return [bytes](int64_t offset, size_t length) -> std::string {
    if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) return {};
    return bytes.substr(static_cast<size_t>(offset), length);
  };
}

// The flags expected for Delivery::kFile and Delivery::kPictureFile. Delivery::kRemote in
// StreamsWithoutRanges expects the same value as kFileFlags.
constexpr const char* kFileFlags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr const char* kPictureFlags = "DLNA.ORG_FLAGS=00F00000000000000000000000000000";

// The expected field is "DLNA.ORG_PN=<profile>;" only when detection finds a profile, followed by
// op01 and the delivery's flags; without a profile the MIME type must be empty. The 480x640 case
// gets JPEG_MED while 640x480 gets JPEG_SM, so the size check does not treat width and height
// alike.
TEST(DlnaFeatures, FourthFieldPerFileType) {
  const std::string op01 = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;";
  struct Case {
    const char* what;
    std::string name, bytes;
    bool picture;
    std::string fourth;  // the fourth protocolInfo field
    std::string mime;    // the profile's MIME type ("" without a profile)
  } cases[] = {
      {"small JPEG", "a.jpg", Jpeg(640, 480), true, "DLNA.ORG_PN=JPEG_SM;" + op01 + kPictureFlags,
       "image/jpeg"},
      {"portrait 480x640 is not small", "a.JPG", Jpeg(480, 640), true,
       "DLNA.ORG_PN=JPEG_MED;" + op01 + kPictureFlags, "image/jpeg"},
      {"medium JPEG", "a.jpeg", Jpeg(1024, 768), true,
       "DLNA.ORG_PN=JPEG_MED;" + op01 + kPictureFlags, "image/jpeg"},
      {"large JPEG", "a.jpg", Jpeg(1920, 1080), true,
       "DLNA.ORG_PN=JPEG_LRG;" + op01 + kPictureFlags, "image/jpeg"},
      {"frame header after a big EXIF block", "a.jpg", Jpeg(4096, 4096, 0xC0, 3, 60000), true,
       "DLNA.ORG_PN=JPEG_LRG;" + op01 + kPictureFlags, "image/jpeg"},
      {"beyond 4096: no profile", "a.jpg", Jpeg(4097, 100), true, op01 + kPictureFlags, ""},
      {"progressive: no profile", "a.jpg", Jpeg(640, 480, 0xC2), true, op01 + kPictureFlags, ""},
      {"CMYK: no profile", "a.jpg", Jpeg(640, 480, 0xC0, 4), true, op01 + kPictureFlags, ""},
      {"named .jpg, not a JPEG", "a.jpg", std::string(100, 'x'), true, op01 + kPictureFlags, ""},
      {"PNG: no profile", "a.png", "\x89PNG\r\n\x1a\n", true, op01 + kPictureFlags, ""},
      {"MP3 with an ID3 tag", "s.mp3", Mp3(true, 1), false, "DLNA.ORG_PN=MP3;" + op01 + kFileFlags,
       "audio/mpeg"},
      {"MP3 without a tag", "s.MP3", Mp3(false, 1), false, "DLNA.ORG_PN=MP3;" + op01 + kFileFlags,
       "audio/mpeg"},
      {"MPEG-2 Layer III (MP3X): no profile", "s.mp3", Mp3(false, 2), false, op01 + kFileFlags, ""},
      {"one lone frame sync: not sure", "s.mp3", Mp3(false, 1).substr(0, 420), false,
       op01 + kFileFlags, ""},
      {"AAC-LC in MP4", "t.m4a", AacM4a(2), false, "DLNA.ORG_PN=AAC_ISO;" + op01 + kFileFlags,
       "audio/mp4"},
      {"HE-AAC signalled explicitly: no profile", "t.m4a", AacM4a(5), false, op01 + kFileFlags, ""},
      {"MP4 video: no profile (not sure enough)", "v.mp4", AacM4a(2), false, op01 + kFileFlags, ""},
      {"Matroska: no profile", "v.mkv", "\x1a\x45\xdf\xa3", false, op01 + kFileFlags, ""},
      {"empty file", "e.mp3", "", false, op01 + kFileFlags, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Profile> profile = ProfileOf(c.name, Reader(c.bytes));
    // The delivery comes only from c.picture, so the "named .jpg, not a JPEG" case still gets the
    // picture flags.
    EXPECT_EQ(FourthField(c.picture ? Delivery::kPictureFile : Delivery::kFile, profile), c.fourth);
    EXPECT_EQ(profile ? profile->mime : "", c.mime);
    // ProtocolInfo's other fields do hold '*', as StreamsWithoutRanges shows, but no expected
    // fourth field does.
    EXPECT_EQ(c.fourth.find('*'), std::string::npos);
  }
}

// Neither delivery has a profile, and both give OP=00, while every file case expects OP=01.
TEST(DlnaFeatures, StreamsWithoutRanges) {
  // The live stream: no seeking, a start and an end that move on.
  EXPECT_EQ(FourthField(Delivery::kLive, std::nullopt),
            "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=0D700000000000000000000000000000");
  EXPECT_EQ(FourthField(Delivery::kRemote, std::nullopt),
            "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
  // ProtocolInfo puts "http-get:*:" and the MIME type in front of the fourth field, each followed
  // by a colon.
  EXPECT_EQ(ProtocolInfo("video/x-flv", FourthField(Delivery::kLive, std::nullopt)),
            "http-get:*:video/x-flv:DLNA.ORG_OP=00;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=0D700000000000000000000000000000");
}

TEST(DlnaFeatures, JpegSize) {
  EXPECT_EQ(JpegSize(Reader(Jpeg(1920, 1080))), std::make_pair(1920, 1080));
  // Progressive frames still report a size, even though ProfileOf gives them no profile.
  EXPECT_EQ(JpegSize(Reader(Jpeg(3, 2, 0xC2))), std::make_pair(3, 2));
  // Jpeg(640, 480) has SOI at bytes 0-1, an APP1 block at 2-21 and its frame header from 22; the
  // width ends at byte 30, so 30 bytes stop one byte short.
  EXPECT_EQ(JpegSize(Reader(Jpeg(640, 480).substr(0, 30))), std::nullopt);  // cut short
  EXPECT_EQ(JpegSize(Reader("\xFF\xD8\xFF\xDA\x00\x02")), std::nullopt);    // data first
  // A segment length of 0 would leave the scan at the same marker, so it must end with nullopt.
  EXPECT_EQ(JpegSize(Reader("\xFF\xD8\xFF\xE0\x00\x00")), std::nullopt);    // length 0: no loop
}

}  // namespace
}  // namespace kv::dlna_features
