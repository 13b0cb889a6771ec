// The image work of photo preparation, on Qt's image classes. Reentrant: runs
// on whichever thread pushes (the user-interface thread or the shell
// channel's), one preparation at a time under the push lock.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTransform>

#include "dlna/photo_prep.h"

namespace kv {
namespace {

// A reader over `bytes` that decides the format by content.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : data_(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))),
        buffer_(&data_) {
    buffer_.open(QIODevice::ReadOnly);
    reader_.setDevice(&buffer_);
    reader_.setDecideFormatFromContent(true);
    reader_.setAutoTransform(true);
    // Qt's allocation limit (256 MiB of pixels) refuses picture bombs.
  }
  QImageReader& get() { return reader_; }

 private:
  QByteArray data_;
  QBuffer buffer_;
  QImageReader reader_;
};

bool Sideways(QImageIOHandler::Transformations t) {
  return t.testFlag(QImageIOHandler::TransformationRotate90);
}

}  // namespace

std::optional<PhotoProbe> ProbePhoto(std::string_view bytes) {
  Reader r(bytes);
  QImageReader& reader = r.get();
  if (!reader.canRead()) return std::nullopt;
  const QSize stored = reader.size();
  if (!stored.isValid() || stored.isEmpty()) return std::nullopt;
  const QImageIOHandler::Transformations t = reader.transformation();
  PhotoProbe p;
  p.width = Sideways(t) ? stored.height() : stored.width();
  p.height = Sideways(t) ? stored.width() : stored.height();
  p.exif_turned = t != QImageIOHandler::TransformationNone;
  return p;
}

std::optional<std::string> RenderPreparedJpeg(std::string_view bytes, const PhotoPlan& plan,
                                              int angle) {
  if (plan.scaled_width <= 0 || plan.scaled_height <= 0) return std::nullopt;
  Reader r(bytes);
  QImageReader& reader = r.get();
  // The scaled size is asked of the reader in the stored orientation, so a
  // JPEG is decoded at a reduced size straight away; the EXIF turn follows.
  const bool sideways = Sideways(reader.transformation());
  const QSize scaled = sideways ? QSize(plan.scaled_height, plan.scaled_width)
                                : QSize(plan.scaled_width, plan.scaled_height);
  if (reader.size() != scaled) reader.setScaledSize(scaled);
  QImage picture = reader.read();
  if (picture.isNull()) return std::nullopt;
  if (picture.size() != QSize(plan.scaled_width, plan.scaled_height)) {
    picture = picture.scaled(plan.scaled_width, plan.scaled_height, Qt::IgnoreAspectRatio,
                             Qt::SmoothTransformation);
  }
  // Laid on black: what is transparent in the source comes out black.
  QImage canvas(plan.scaled_width, plan.scaled_height, QImage::Format_RGB32);
  if (canvas.isNull()) return std::nullopt;
  canvas.fill(Qt::black);
  {
    QPainter painter(&canvas);
    painter.drawImage(0, 0, picture);
  }
  picture = QImage();
  angle = NormalizeAngle(angle);
  if (angle != 0) canvas = canvas.transformed(QTransform().rotate(angle));
  if (canvas.width() != plan.out_width || canvas.height() != plan.out_height) return std::nullopt;

  QByteArray out;
  QBuffer sink(&out);
  sink.open(QIODevice::WriteOnly);
  QImageWriter writer(&sink, "jpeg");  // the encoder's default quality
  if (!writer.write(canvas)) return std::nullopt;
  return std::string(out.constData(), static_cast<size_t>(out.size()));
}

}  // namespace kv
