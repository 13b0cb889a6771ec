/*
 * Checks the media type tables: the extension-to-MIME lookup, the image, audio and video extension
 * lists, and the test that files a path under a list. Lookup matches the extension with any letter
 * case but takes it bare, with no dot or padding. Each list entry is a dotted extension whose
 * undotted form is a key of the table, and together the lists name every key. A path is classed
 * only by the text after the last dot of its final component. One extension may sit in more than
 * one list.
 */
#include "mediaserver/media_types.h"

#include <gtest/gtest.h>

#include <set>

namespace kv {
namespace {

TEST(MediaTypesTest, MimeTableHoldsTheListedTypes) {
  // Pins the table's entry count, which the coverage test below also relies on.
  EXPECT_EQ(TheMimeTable().size(), 103u);
  struct Case {
    const char* extension;
    const char* type;  // nullptr: not listed
  } cases[] = {
      {"mp4", "video/mp4"},
      {"MP4", "video/mp4"},
      {"Mp4", "video/mp4"},
      {"xpm", "video/xpm"},
      {"3gpp", "video/3gpp2"},
      {"3gp", "video/3gpp"},
      {"acc", "audio/aac"},
      {"aac", nullptr},
      {"mp2t", "video/MP2T"},
      {"jpe", "image/jpeg"},
      {"exif", "image/jpeg"},
      {"dat", "video/mpeg"},
      {"rmvb", "application/vnd.rn-realmedia-vbr"},
      {"m4a", "audio/mp4a-latm"},
      {"ts", "video/vnd.dlna.mpeg-tts"},
      {"dts", "audio/vnd.dlna.adts"},
      {"", nullptr},
      {"mp4 ", nullptr},
      {".mp4", nullptr},
  };
  // Every case runs through the same lookup; SCOPED_TRACE names the failing extension in the test
  // output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    std::optional<std::string> type = LookupMimeType(c.extension);
    if (c.type) {
      ASSERT_TRUE(type.has_value());
      EXPECT_EQ(*type, c.type);
    } else {
      EXPECT_FALSE(type.has_value());
    }
  }
}

TEST(MediaTypesTest, ListsAndTableCoverTheSameExtensions) {
  ASSERT_EQ(ImageList().size(), 24u);
  ASSERT_EQ(AudioList().size(), 37u);
  ASSERT_EQ(VideoList().size(), 43u);
  EXPECT_EQ(ImageList().front(), ".jpg");
  EXPECT_EQ(ImageList().back(), ".psd");
  EXPECT_EQ(AudioList().front(), ".mpa");
  EXPECT_EQ(AudioList().back(), ".m3u");
  EXPECT_EQ(VideoList().front(), ".m3u8");
  EXPECT_EQ(VideoList()[25], ".xpm");
  EXPECT_EQ(VideoList().back(), ".dat");

  std::set<std::string> from_lists;
  for (const MediaList* list : {&ImageList(), &AudioList(), &VideoList()}) {
    for (const std::string& entry : *list) {
      ASSERT_EQ(entry[0], '.');
      // The list keeps the dot but the table is keyed without it, so substr(1) drops the dot
      // before the lookup.
      EXPECT_TRUE(TheMimeTable().count(entry.substr(1))) << entry;
      from_lists.insert(entry.substr(1));
    }
  }
  // The lists hold 24 + 37 + 43 = 104 entries against 103 keys, so exactly one extension is listed
  // twice: ".xpm", in both image and video.
  EXPECT_EQ(from_lists.size(), TheMimeTable().size());
}

TEST(MediaTypesTest, ClassTestTakesTheLastExtensionOfThePath) {
  struct Case {
    const char* path;
    int image, audio, video;
  } cases[] = {
      {"/x/song.MP3", 0, 1, 0}, {"/x/archive.tar.gz", 0, 0, 0}, {"/x/noextension", 0, 0, 0},
      {".mp3", 0, 0, 0},        {"/my.dir/file", 0, 0, 0},      {"/x/photo.JPEG", 1, 0, 0},
      {"/x/clip.mkv", 0, 0, 1}, {"/x/icon.xpm", 1, 0, 1},       {"/x/电影.Mp4", 0, 0, 1},
      {"/x/song.aac", 0, 0, 0}, {"/x/movie.mp4.part", 0, 0, 0}, {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // ".mp3" alone and "/my.dir/file" both give 0, so a leading dot or a dot in a folder name does
    // not count as an extension.
    EXPECT_EQ(IsInMediaList(c.path, ImageList()), c.image);
    EXPECT_EQ(IsInMediaList(c.path, AudioList()), c.audio);
    EXPECT_EQ(IsInMediaList(c.path, VideoList()), c.video);
  }
}

}  // namespace
}  // namespace kv
