#include "host/render/picture_bands.h"

#include <QPainter>
#include <algorithm>
#include <cstring>

namespace {

// Pixels of a band as drawn, and picture pixels behind one piece of a band
// (shrinking converts and reads every one): few enough that Qt converts
// and compresses them on this thread (it hands images of twice as many to
// its thread pool), in a millisecond or two.
constexpr qint64 kBandPixels = 65536;
constexpr qint64 kPieceSourcePixels = 65536;

// Each colour byte v becomes v + (255 - v) * (100 - intensity) / 100.
QImage lightened(const QImage &picture, int intensity) {
  QImage copy = picture.convertToFormat(QImage::Format_RGB888);
  if (intensity >= 100) return copy;
  const int fade = 100 - intensity;
  for (int row = 0; row < copy.height(); ++row) {
    uchar *bytes = copy.scanLine(row);
    for (int i = 0; i < copy.width() * 3; ++i) bytes[i] = static_cast<uchar>(bytes[i] + (255 - bytes[i]) * fade / 100);
  }
  return copy;
}

// A rectangle of the picture. Whole rows are read where they lie; Qt reads
// a picture's rows whole, so a narrower part is copied (a piece's worth).
QImage part_of(const QImage &picture, const QRect &rect) {
  if (rect.left() != 0 || rect.width() != picture.width()) return picture.copy(rect);
  QImage part(picture.constScanLine(rect.top()), rect.width(), rect.height(), picture.bytesPerLine(), picture.format());
  part.setColorTable(picture.colorTable());
  return part;
}

// "part" smoothly shrunk to "size"; a part with far more pixels than a
// piece may read is first thinned out to twice the size each way.
QImage shrunk(const QImage &part, QSize size) {
  if (part.size() == size) return part;
  QImage from = part;
  if (qint64{part.width()} * part.height() > 4 * kPieceSourcePixels)
    from = part.scaled(std::min(part.width(), 2 * size.width()), std::min(part.height(), 2 * size.height()),
                       Qt::IgnoreAspectRatio, Qt::FastTransformation);
  return from.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The picture pixels from which drawn pixel "n" starts (rounded down) and
// before which it ends (rounded up), along one way.
int from_pixel(int first, qint64 n, int picture_span, int drawn_span) {
  return first + static_cast<int>(n * picture_span / drawn_span);
}
int to_pixel(int first, qint64 n, int picture_span, int drawn_span) {
  return first + static_cast<int>((n * picture_span + drawn_span - 1) / drawn_span);
}

}  // namespace

void draw_picture_in_bands(QPainter &painter, const QImage &picture, const QRect &source, const QRect &target,
                           int intensity, const std::function<bool()> &go_on) {
  // Never more pixels than the target shows: a large picture shrunk to a
  // small rectangle takes the rectangle's pixels. Fewer are stretched by
  // the output itself.
  const QSize drawn(std::min(source.width(), target.width()), std::min(source.height(), target.height()));
  const qint64 across = (source.width() + drawn.width() - 1) / drawn.width();
  const qint64 down = (source.height() + drawn.height() - 1) / drawn.height();
  const int band_rows = static_cast<int>(std::clamp<qint64>(
      std::min(kBandPixels / drawn.width(), kPieceSourcePixels / (across * down)), 1, drawn.height()));
  const double scale_y = static_cast<double>(target.height()) / drawn.height();
  for (int top = 0; top < drawn.height(); top += band_rows) {
    const int rows = std::min(band_rows, drawn.height() - top);
    const int from_top = from_pixel(source.top(), top, source.height(), drawn.height());
    const int from_bottom = to_pixel(source.top(), top + rows, source.height(), drawn.height());
    const int piece_columns = static_cast<int>(
        std::clamp<qint64>(kPieceSourcePixels / (qint64{from_bottom - from_top} * across), 1, drawn.width()));
    QImage band;
    for (int left = 0; left < drawn.width(); left += piece_columns) {
      const int columns = std::min(piece_columns, drawn.width() - left);
      const QRect from(QPoint(from_pixel(source.left(), left, source.width(), drawn.width()), from_top),
                       QPoint(to_pixel(source.left(), left + columns, source.width(), drawn.width()) - 1,
                              from_bottom - 1));
      const QImage piece = shrunk(part_of(picture, from), QSize(columns, rows));
      if (columns == drawn.width()) {
        band = piece;
        break;
      }
      // A band of many pieces is put together first, and drawn once.
      if (band.isNull()) band = QImage(drawn.width(), rows, QImage::Format_RGB888);
      const QImage bytes = piece.convertToFormat(QImage::Format_RGB888);
      for (int row = 0; row < rows; ++row)
        std::memcpy(band.scanLine(row) + qsizetype{left} * 3, bytes.constScanLine(row), static_cast<size_t>(columns) * 3);
      if (!go_on()) return;
    }
    painter.drawImage(QRectF(target.left(), target.top() + top * scale_y, target.width(), rows * scale_y),
                      lightened(band, intensity));
    if (!go_on()) return;
  }
}
