#include "host/render/bitmap_file.h"

#include <QByteArrayView>
#include <algorithm>
#include <optional>

#include "host/render/bitmap_header.h"

bitmap_file::bitmap_file(const QByteArray &bytes) : bytes_(bytes), file_(&bytes_) {
  const std::optional<bitmap_header> header =
      read_bitmap_header(QByteArrayView(bytes_).first(std::min(bytes_.size(), kBitmapHeaderBytes)), bytes_.size());
  if (!header) return;
  size_ = QSize(header->width, header->height);
  file_.open(QIODevice::ReadOnly);
  reader_.setDevice(&file_);
  // A bitmap and nothing else: never a format guessed from the content.
  reader_.setFormat("BMP");
  reader_.setAutoDetectImageFormat(false);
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
