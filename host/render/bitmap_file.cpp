#include "host/render/bitmap_file.h"

#include <cstdlib>

bitmap_file::bitmap_file(const QByteArray &bytes) : bytes_(bytes), file_(&bytes_) {
  file_.open(QIODevice::ReadOnly);
  reader_.setDevice(&file_);
  reader_.setFormat("BMP");
  const QSize told = reader_.size();
  if (told.width() > 0 && told.height() != 0) size_ = QSize(told.width(), std::abs(told.height()));
  format_ = reader_.imageFormat();
}

qint64 bitmap_file::decoded_bytes() const {
  // Rows as a picture holds them: whole 32-bit words.
  const qint64 bits = format_ == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(format_).bitsPerPixel();
  return (qint64{size_.width()} * bits + 31) / 32 * 4 * size_.height();
}

QString bitmap_file::size_text() const {
  return QString::number(size_.width()) + " x " + QString::number(size_.height()) + " pixels";
}

QImage bitmap_file::read() {
  QImage picture;
  if (size_.isEmpty() || !reader_.read(&picture)) return {};
  return picture;
}
