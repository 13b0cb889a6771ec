// Photo preparation with real picture files made at test time: the divisor
// and output sizes, when the copy is used, turning (angle and EXIF
// orientation), fallbacks, and the private folder of the prepared file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "dlna/photo_prep.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kv_photo_XXXXXX").string();
    path_ = ::mkdtemp(t.data()) ? t : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Encode(const QImage& image, const char* format, int quality = -1) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
  return std::string(out.constData(), static_cast<size_t>(out.size()));
}

// A smooth picture: compresses well.
QImage Gradient(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, w, h);
  g.setColorAt(0, QColor(20, 60, 200));
  g.setColorAt(1, QColor(240, 200, 40));
  p.fillRect(img.rect(), g);
  return img;
}

// Noise: compresses badly, so files are large.
QImage Noise(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) line[x] = 0xFF000000u | (rng() & 0xFFFFFFu);
  }
  return img;
}

// A JPEG with an EXIF orientation tag (one IFD entry) after its SOI marker.
std::string WithOrientation(const std::string& jpeg, int orientation) {
  const unsigned char app1[] = {
      0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0,    0,
      'M',  'M',  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01,
      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, static_cast<unsigned char>(orientation),
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return jpeg.substr(0, 2) + std::string(reinterpret_cast<const char*>(app1), sizeof app1) +
         jpeg.substr(2);
}

std::string Write(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

QImage Load(const std::string& path) {
  QImageReader r(QString::fromStdString(path));
  r.setDecideFormatFromContent(true);
  return r.read();
}

TEST(PhotoPlan, DivisorAndSizes) {
  struct Case {
    int w, h;
    int64_t bytes;
    int angle;
    bool exif;
    int divisor, out_w, out_h;
    bool keep;
  } cases[] = {
      {4000, 3000, 5000000, 0, false, 2, 2000, 1500, false},  // 1.33: 3000 / 1080
      {3840, 1080, 3000000, 0, false, 2, 1920, 540, false},   // 3.56: 3840 / 1920
      {1920, 1080, 800000, 0, false, 1, 1920, 1080, true},    // exactly 16/9, small
      {1920, 1080, 800000, 90, false, 1, 1080, 1920, false},  // turned: always a copy
      {1920, 1080, 800000, 0, true, 1, 1920, 1080, false},    // stored sideways: a copy
      {1920, 1080, 1048576, 0, false, 1, 1920, 1080, true},   // 1 MiB is still small
      {1920, 1080, 1048577, 0, false, 1, 1920, 1080, false},
      {1280, 720, 2000000, 0, false, 1, 1280, 720, false},  // large file: re-encoded
      {1280, 720, 2000000, 270, false, 1, 720, 1280, false},
      {4000, 3000, 5000000, 180, false, 2, 2000, 1500, false},
      {3841, 1080, 1000, 0, false, 2, 1920, 540, false},    // wider than 16/9: by width
      {2159, 4000, 1000, -90, false, 3, 1333, 719, false},  // -90 is 270
      {1, 1, 10, 45, false, 1, 1, 1, true},                 // 45 is no angle
  };
  for (const Case& c : cases) {
    PhotoPlan p = PlanPhoto(c.w, c.h, c.bytes, c.angle, c.exif);
    EXPECT_EQ(p.divisor, c.divisor) << c.w << "x" << c.h;
    EXPECT_EQ(p.out_width, c.out_w) << c.w << "x" << c.h << " at " << c.angle;
    EXPECT_EQ(p.out_height, c.out_h) << c.w << "x" << c.h << " at " << c.angle;
    EXPECT_EQ(p.keep_source, c.keep) << c.w << "x" << c.h << " at " << c.angle;
  }
  EXPECT_TRUE(UseCopy(10, 11, false));
  EXPECT_FALSE(UseCopy(11, 11, false));
  EXPECT_TRUE(UseCopy(20, 11, true));
  EXPECT_FALSE(UseCopy(0, 11, true));
  EXPECT_FALSE(UseCopy(10, -1, false));
}

class PhotoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = PreparedPhotoFolder::OpenIn(dir_.path(), "prepared");
    ASSERT_TRUE(folder_);
  }
  // Prepares the file; returns the path chosen.
  std::string Prepare(const std::string& path, int angle) {
    return PreparePhoto(path, SizeOf(path), angle, folder_.get());
  }
  TempDir dir_;
  std::unique_ptr<PreparedPhotoFolder> folder_;
};

TEST_F(PhotoFiles, SizesAndWhenTheCopyIsUsed) {
  const std::string d = dir_.path();
  // Noise saved well below the encoder's default quality, yet above 1 MiB:
  // its re-encoded copy is larger, so the source stays.
  std::string below_default;
  for (int q = 50; q >= 30 && below_default.empty(); q -= 5) {
    std::string bytes = Encode(Noise(2560, 1440), "jpeg", q);
    if (bytes.size() > static_cast<size_t>(kPhotoKeepBytes)) below_default = bytes;
  }
  ASSERT_FALSE(below_default.empty());
  std::optional<std::string> copy =
      RenderPreparedJpeg(below_default, PlanPhoto(2560, 1440, 2 << 20, 0, false), 0);
  ASSERT_TRUE(copy);
  ASSERT_GE(copy->size(), below_default.size());
  struct Case {
    std::string name;
    std::string bytes;
    int angle;
    bool prepared;
    int w, h;  // of the file pushed
  } cases[] = {
      {"big.jpg", Encode(Gradient(4000, 3000), "jpeg"), 0, true, 2000, 1500},
      {"pano.jpg", Encode(Gradient(3840, 1080), "jpeg"), 0, true, 1920, 540},
      {"hd.jpg", Encode(Gradient(1920, 1080), "jpeg", 5), 0, false, 1920, 1080},
      {"hd90.jpg", Encode(Gradient(1920, 1080), "jpeg", 5), 90, true, 1080, 1920},
      {"large.jpg", Encode(Noise(1280, 720), "jpeg", 100), 0, true, 1280, 720},
      {"large_low.jpg", below_default, 0, false, 2560, 1440},
      // The format comes from the content, not the name.
      {"really_png.jpg", Encode(Gradient(4000, 3000), "png"), 0, true, 2000, 1500},
      // A TIFF (qt6-image-formats-plugins) of more than 1 MiB becomes a JPEG.
      {"scan.tif", Encode(Gradient(1280, 960), "tiff"), 0, true, 1280, 960},
  };
  for (const Case& c : cases) {
    const std::string src = Write(d, c.name, c.bytes);
    const std::string got = Prepare(src, c.angle);
    EXPECT_EQ(got, c.prepared ? folder_->PreparedPath() : src) << c.name;
    QImage img = Load(got);
    EXPECT_EQ(img.width(), c.w) << c.name;
    EXPECT_EQ(img.height(), c.h) << c.name;
    if (c.prepared) {
      QImageReader r(QString::fromStdString(got));
      r.setDecideFormatFromContent(true);
      EXPECT_EQ(r.format().toStdString(), "jpeg") << c.name;
      if (c.name == "large.jpg") {
        EXPECT_LT(SizeOf(got), SizeOf(src));
      }
      if (c.name == "hd90.jpg") {
        EXPECT_GT(SizeOf(got), SizeOf(src));  // used though larger
      }
    }
  }
}

TEST_F(PhotoFiles, TurnsAreClockwiseAndExifComesOutUpright) {
  // Stored picture: left half red, right half blue.
  QImage stored(400, 300, QImage::Format_RGB32);
  stored.fill(Qt::blue);
  QPainter(&stored).fillRect(0, 0, 200, 300, Qt::red);
  const std::string plain = Encode(stored, "jpeg", 95);
  const std::string src = Write(dir_.path(), "turn.jpg", plain);
  // Orientation 6: shown turned 90 degrees clockwise, so red is on top.
  const std::string exif_src = Write(dir_.path(), "exif6.jpg", WithOrientation(plain, 6));
  {
    QImageReader raw(QString::fromStdString(exif_src));
    ASSERT_EQ(raw.transformation(), QImageIOHandler::TransformationRotate90);
  }
  auto color_at = [](const QImage& img, double fx, double fy) {
    QColor c =
        img.pixelColor(static_cast<int>(fx * img.width()), static_cast<int>(fy * img.height()));
    return c.red() > 150 && c.blue() < 100 ? 'r' : c.blue() > 150 && c.red() < 100 ? 'b' : '?';
  };
  struct Case {
    const std::string* path;
    int angle;
    int w, h;
    char top_left, bottom_right;
  } cases[] = {
      {&src, 90, 300, 400, 'r', 'b'},  // left edge turned to the top
      {&src, 180, 400, 300, 'b', 'r'},     {&src, 270, 300, 400, 'b', 'r'},
      {&exif_src, 0, 300, 400, 'r', 'b'},   // upright though small: a copy
      {&exif_src, 90, 400, 300, 'b', 'r'},  // then turned by the angle
  };
  for (const Case& c : cases) {
    const std::string got = Prepare(*c.path, c.angle);
    ASSERT_EQ(got, folder_->PreparedPath()) << *c.path << " " << c.angle;
    QImageReader r(QString::fromStdString(got));
    r.setAutoTransform(false);
    EXPECT_EQ(r.transformation(), QImageIOHandler::TransformationNone);  // no tag left
    QImage img = r.read();
    EXPECT_EQ(img.size(), QSize(c.w, c.h)) << *c.path << " " << c.angle;
    EXPECT_EQ(color_at(img, 0.1, 0.1), c.top_left) << *c.path << " " << c.angle;
    EXPECT_EQ(color_at(img, 0.9, 0.9), c.bottom_right) << *c.path << " " << c.angle;
  }
}

TEST_F(PhotoFiles, TransparentPartsComeOutBlack) {
  QImage img(200, 100, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter(&img).fillRect(100, 0, 100, 100, Qt::white);
  const std::string src = Write(dir_.path(), "alpha.png", Encode(img, "png"));
  const std::string got = Prepare(src, 180);
  ASSERT_EQ(got, folder_->PreparedPath());
  QImage out = Load(got);
  EXPECT_LT(qGray(out.pixel(150, 50)), 30);  // transparent, turned to the right
  EXPECT_GT(qGray(out.pixel(50, 50)), 220);  // white
}

TEST_F(PhotoFiles, FallbacksToTheSource) {
  const std::string d = dir_.path();
  const std::string big = Encode(Gradient(4000, 3000), "jpeg");
  // Undecodable content, a missing file, a FIFO named like a picture.
  const std::string garbage = Write(d, "broken.jpg", std::string(5000, 'x'));
  EXPECT_EQ(Prepare(garbage, 90), garbage);
  EXPECT_EQ(Prepare(d + "/missing.jpg", 0), d + "/missing.jpg");
  const std::string fifo = d + "/pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Prepare(fifo, 90), fifo);  // returns at once, nothing read
  // No folder at all.
  const std::string src = Write(d, "big.jpg", big);
  EXPECT_EQ(PreparePhoto(src, SizeOf(src), 0, nullptr), src);

  // The fixed name is taken by a folder: the rename fails, nothing stays.
  ASSERT_TRUE(fs::create_directory(folder_->PreparedPath()));
  EXPECT_EQ(Prepare(src, 0), src);
  fs::remove(folder_->PreparedPath());
  EXPECT_TRUE(fs::is_empty(folder_->path()));
  // The folder is gone (nothing can be written there any more).
  fs::remove(folder_->path());
  EXPECT_EQ(Prepare(src, 0), src);
}

TEST(PreparedPhotoFolder, PrivateAndNeverFollowsLinks) {
  TempDir dir;
  const std::string base = dir.path();
  // A folder of ours that others may enter is narrowed to 0700.
  ASSERT_EQ(::mkdir((base + "/wide").c_str(), 0755), 0);
  auto wide = PreparedPhotoFolder::OpenIn(base, "wide");
  ASSERT_TRUE(wide);
  struct stat st {};
  ASSERT_EQ(::stat(wide->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link where the folder should be is refused.
  ASSERT_EQ(::mkdir((base + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), (base + "/linked").c_str()), 0);
  EXPECT_FALSE(PreparedPhotoFolder::OpenIn(base, "linked"));

  // A link planted at the fixed name is replaced, its target untouched.
  auto folder = PreparedPhotoFolder::OpenIn(base, "new");
  ASSERT_TRUE(folder);
  ASSERT_EQ(::stat(folder->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string victim = Write(base, "victim.txt", "precious");
  ASSERT_EQ(::symlink(victim.c_str(), folder->PreparedPath().c_str()), 0);
  ASSERT_TRUE(folder->Write("JPEGDATA"));
  std::ifstream v(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(v), {}), "precious");
  ASSERT_EQ(::lstat(folder->PreparedPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SizeOf(folder->PreparedPath()), 8);
  // Overwritten in place by the next one; no temporary files stay.
  ASSERT_TRUE(folder->Write("NEXT"));
  EXPECT_EQ(SizeOf(folder->PreparedPath()), 4);
  int files = 0;
  for (auto& e : fs::directory_iterator(folder->path())) files += e.exists() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST(PreparedPhotoFolder, RuntimeFolderElsePrivateTemporaryOne) {
  TempDir runtime, tmp;
  const char* old_runtime = ::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = old_runtime ? old_runtime : "";
  const char* old_tmp = ::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);

  ::chmod(runtime.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto in_runtime = PreparedPhotoFolder::Open();
  ASSERT_TRUE(in_runtime);
  EXPECT_EQ(in_runtime->path(), runtime.path() + "/KorvelPcSender");

  // A runtime folder others may write to does not count.
  ::chmod(runtime.path().c_str(), 0777);
  std::string made;
  {
    auto fallback = PreparedPhotoFolder::Open();
    ASSERT_TRUE(fallback);
    made = fallback->path();
    EXPECT_EQ(made.rfind(tmp.path() + "/KorvelPcSender-", 0), 0u) << made;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(fallback->Write("x"));
  }
  EXPECT_FALSE(fs::exists(made));  // removed with its object
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(PreparedPhotoFolder::Open());

  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  if (old_tmp) {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace kv
