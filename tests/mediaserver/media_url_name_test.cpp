#include "mediaserver/media_url_name.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(MediaUrlNameTest, EncodesEachStemCodeUnitAsTwoBytes) {
  struct Case {
    const char* name;
    const char* encoded;
  } cases[] = {
      {"a.mp4", "_61_00.mp4"},
      {"电影.mkv", "_35_75_71_5F.mkv"},
      {"noext", "_6E_00_6F_00_65_00_78_00_74_00"},
      {"a.b.MP3", "_61_00_2E_00_62_00.MP3"},
      {".mp4", ".mp4"},
      {"x.", "_78_00."},
      {"😀.mp4", "_3D_D8_00_DE.mp4"},  // a surrogate pair: two code units
      {"Movie (2)_x.mp4", "_4D_00_6F_00_76_00_69_00_65_00_20_00_28_00_32_00_29_00_5F_00_78_00.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> encoded = EncodeMediaUrlName(c.name);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, c.encoded);
    std::optional<std::string> decoded = DecodeMediaUrlName(*encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.name);
  }
  EXPECT_EQ(EncodeMediaUrlNameOfPath("/home/u/my.dir/电影.mkv"), "_35_75_71_5F.mkv");
  EXPECT_EQ(EncodeMediaUrlNameOfPath("/home/u/my.dir/noext"), "_6E_00_6F_00_65_00_78_00_74_00");
  EXPECT_EQ(FormatMediaUrl("10.77.0.1", 56789, "_61_00.mp4"), "http://10.77.0.1:56789/_61_00.mp4");
}

TEST(MediaUrlNameTest, EncodingRefusesWhatDoesNotFitOrIsNotText) {
  // 170 code units make 1020 bytes; with ".mp4" that is 1024, one too many.
  EXPECT_TRUE(EncodeMediaUrlName(std::string(170, 'a') + ".mp").has_value());
  EXPECT_FALSE(EncodeMediaUrlName(std::string(170, 'a') + ".mp4").has_value());
  EXPECT_FALSE(EncodeMediaUrlName("bad\xff.mp4").has_value());
  EXPECT_FALSE(EncodeMediaUrlName("a.mp\xc3").has_value());
}

TEST(MediaUrlNameTest, DecodingFollowsTheDigitRulesAndRefusesBrokenNames) {
  struct Case {
    const char* encoded;
    std::optional<std::u16string> units;
  } cases[] = {
      {"_6d_00.mp4", u"m.mp4"},     // lower-case digits
      {"_6G_00.mp4", u"`.mp4"},     // bad second digit adds nothing: 0x60
      {"_G1_00.mp4", u"\x01.mp4"},  // bad first digit counts as 0
      {"/_61_00.mp4", u"/a.mp4"},   // the caller drops a leading "/"
      {"plain.mp4", u"plain.mp4"},  // literal characters pass through
      {"电.mp4", u"电.mp4"},        // UTF-8 literal
      {"_61.mp4", std::nullopt},    // odd number of bytes
      {"_61_00_6", std::nullopt},   // "_" without two characters
      {"_61_00_", std::nullopt},
      {"a\xff.mp4", std::nullopt},  // not UTF-8
      {"", u""},
      {"_61_00.mp4_1", u"a.mp4_1"},  // "_" in the extension is literal
      {"_61_00._p2", u"a._p2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(DecodeMediaUrlNameUnits(c.encoded), c.units);
  }
  // An unpaired surrogate is not a file name.
  EXPECT_TRUE(DecodeMediaUrlNameUnits("_3D_D8.mp4").has_value());
  EXPECT_FALSE(DecodeMediaUrlName("_3D_D8.mp4").has_value());
  // 1024 code units fit, 1025 do not.
  std::string fits, too_long;
  for (int i = 0; i < 1024; ++i) fits += "_41_00";
  too_long = fits + "_41_00";
  EXPECT_EQ(DecodeMediaUrlNameUnits(fits)->size(), 1024u);
  EXPECT_FALSE(DecodeMediaUrlNameUnits(too_long).has_value());
  EXPECT_FALSE(DecodeMediaUrlNameUnits(std::string(5000, 'a')).has_value());
}

// Names the encoder makes decode to the file name and encode back to
// themselves, whatever the stem and extension hold.
TEST(MediaUrlNameTest, EncodedNamesRoundTrip) {
  for (const char* name : {"film.mp4", "clip.mp4_1", "a._p2", "_61_00.mkv", "电影 1.MP4",
                           "no extension", "dots.in.the.stem.avi", ".hidden", "x_41.y_42"}) {
    SCOPED_TRACE(name);
    std::optional<std::string> encoded = EncodeMediaUrlName(name);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(DecodeMediaUrlName(*encoded), name);
    EXPECT_EQ(EncodeMediaUrlName(*DecodeMediaUrlName(*encoded)), encoded);
  }
}

}  // namespace
}  // namespace kv
