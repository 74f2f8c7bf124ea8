#include "host/render/page_pictures.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <algorithm>
#include <cstring>

#include "host/render/bitmap_header.h"

namespace {

constexpr char kTestLogo[] = "TAVOLY_TEST_LOGO";

// The file's bytes for the decoder. A read once the page has passed its
// budget fails, and the decoding ends there: reads come a line or 16 KiB
// at a time.
class budgeted_file : public QBuffer {
 public:
  budgeted_file(const QByteArray &bytes, page_budget &budget) : budget_(budget) { setData(bytes); }

 protected:
  qint64 readData(char *data, qint64 max) override { return budget_.check() ? -1 : QBuffer::readData(data, max); }

 private:
  page_budget &budget_;
};

}  // namespace

page_pictures::page_pictures(object_reader reader, page_budget &budget, log_line log)
    : reader_(std::move(reader)), budget_(budget), log_(std::move(log)) {}

void page_pictures::clear() {
  held_.clear();
  held_pixels_ = 0;
}

QImage page_pictures::picture(const QString &name) {
  if (name == QLatin1String(kTestLogo)) return test_logo();
  for (auto held = held_.begin(); held != held_.end(); ++held) {
    if (held->first != name) continue;
    std::rotate(held, held + 1, held_.end());
    return held_.back().second;
  }
  const std::optional<QByteArray> file = read_bitmap(name);
  if (!file) return {};
  const QImage picture = decode(*file);
  if (picture.isNull()) {
    if (!budget_.check()) refuse(name);
    return {};
  }
  hold(name, picture);
  return picture;
}

void page_pictures::refuse(const QString &name) {
  log_("Render image " + logged_text(name) + " is not a bitmap the engine holds", seError);
}

qint64 page_pictures::read_piece(const QByteArray &id, qint64 offset, char *into, qint64 length) {
  if (!reader_) return -1;
  const object_read read = reader_(id, offset, into, length);
  budget_.charge(read.cpu_seconds);
  return read.size;
}

std::optional<QByteArray> page_pictures::read_bitmap(const QString &name) {
  const QByteArray id = name.toLatin1();
  const auto not_a_bitmap = [&] {
    refuse(name);
    return std::nullopt;
  };
  QByteArray file(kBitmapHeaderBytes, Qt::Uninitialized);
  const qint64 size = read_piece(id, 0, file.data(), file.size());
  if (size <= 0) return not_a_bitmap();
  file.truncate(std::min<qint64>(size, file.size()));
  const std::optional<bitmap_header> header = read_bitmap_header(file, size);
  if (!header) return not_a_bitmap();
  // The header tells the size: a few bytes of run-length data may stand for
  // millions of pixels.
  if (header->pixels() > kMaxImagePixels) {
    log_("Render image " + logged_text(name) + " is " + QString::number(header->width) + " x " +
             QString::number(header->height) + " pixels, more than the " + QString::number(kMaxImagePixels) +
             " a picture may have",
         seError);
    return std::nullopt;
  }
  qint64 at = file.size();
  file.resize(header->bytes_read);
  for (; at < header->bytes_read; at += kObjectPiece) {
    if (budget_.check()) return std::nullopt;
    const qint64 length = std::min(kObjectPiece, header->bytes_read - at);
    // The piece's memory is taken here: the engine's thread only copies.
    std::memset(file.data() + at, 0, static_cast<size_t>(length));
    // The engine may take up a new configuration between two pieces.
    if (read_piece(id, at, file.data() + at, length) != size) return not_a_bitmap();
  }
  return file;
}

QImage page_pictures::decode(const QByteArray &file) {
  budgeted_file device(file, budget_);
  device.open(QIODevice::ReadOnly);
  QImageReader reader(&device, "BMP");
  // What the docs name and nothing else: never a format guessed from the
  // content.
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  QImage picture;
  if (!reader.read(&picture) || budget_.check()) return {};
  return picture;
}

void page_pictures::hold(const QString &name, const QImage &picture) {
  const qint64 pixels = qint64{picture.width()} * picture.height();
  while (!held_.empty() && held_pixels_ + pixels > kHeldPixels) {
    held_pixels_ -= qint64{held_.front().second.width()} * held_.front().second.height();
    held_.pop_front();
  }
  held_.emplace_back(name, picture);
  held_pixels_ += pixels;
}

const QImage &page_pictures::test_logo() {
  static const QImage logo = [] {
    QImage picture(200, 100, QImage::Format_RGB888);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    painter.fillRect(0, 0, 200, 8, Qt::black);
    painter.fillRect(0, 92, 200, 8, Qt::black);
    painter.fillRect(20, 25, 50, 50, QColor(0, 0, 255));
    painter.fillRect(130, 25, 50, 50, QColor(255, 0, 0));
    return picture;
  }();
  return logo;
}
