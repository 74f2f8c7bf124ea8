#include "host/render/render_barcode.h"

#include <QPainter>
#include <zint.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// The tallest bars drawn, whatever a page asks for.
constexpr int kMaxBarHeight = 20000;
// Rows of a band of stretched bars, and its pixels at most: one small
// picture, drawn again and again.
constexpr int kStretchBandRows = 64;
constexpr int kStretchBandPixels = 65536;
// Blank modules on each side of an EAN symbol's bars (the leading digit
// stands in the left one).
constexpr int kEanWhitespaceModules = 20;
constexpr int kQrLevelM = 2;
constexpr int kEciUtf8 = 26;

struct symbol_deleter {
  void operator()(zint_symbol *symbol) const { ZBarcode_Delete(symbol); }
};
using symbol_ptr = std::unique_ptr<zint_symbol, symbol_deleter>;

struct linear_symbol {
  int symbology;
  int module;
  int option_2;  // Code 39: 1 adds the mod-43 check character
};

std::optional<linear_symbol> linear_symbol_named(const QString &name) {
  const QString upper = name.toUpper();
  // EAN data goes to zint as given: it appends the check digit to 12 digits
  // and refuses a wrong 13th.
  if (upper.isEmpty() || upper == u"EAN" || upper == u"JAN") return linear_symbol{BARCODE_EANX, kEanModule, 0};
  if (upper == u"CODE39") return linear_symbol{BARCODE_CODE39, kLinearModule, 0};
  if (upper == u"CODE39-CD") return linear_symbol{BARCODE_CODE39, kLinearModule, 1};
  // A Code 128 symbol always ends in its mod-103 check character, so the
  // "-CD" form draws the same symbol.
  if (upper == u"CODE128" || upper == u"CODE128-CD") return linear_symbol{BARCODE_CODE128, kLinearModule, 0};
  return std::nullopt;
}

// A name from a page as it goes into a one-line error.
QString shown_name(const QString &name) {
  QString shown = name.left(40);
  for (QChar &c : shown)
    if (!c.isPrint()) c = u'?';
  return shown;
}

QImage refused(QString *error, const QString &why) {
  if (error) *error = why;
  return {};
}

// A fresh symbol drawn `module` pixels to the module: zint's raster makes
// a module two pixels at scale 1.
symbol_ptr new_symbol(int symbology, int module) {
  symbol_ptr symbol(ZBarcode_Create());
  if (!symbol) return symbol;
  symbol->symbology = symbology;
  symbol->scale = static_cast<float>(module) / 2.0f;
  symbol->input_mode = UNICODE_MODE;
  return symbol;
}

// Encodes and rasterises; zint's result code, with the image when it drew one.
int draw(zint_symbol &symbol, const QByteArray &utf8, QImage &image) {
  const int result = ZBarcode_Encode_and_Buffer(&symbol, reinterpret_cast<const unsigned char *>(utf8.constData()),
                                                static_cast<int>(utf8.size()), 0);
  if (result >= ZINT_ERROR) return result;
  // zint's bitmap is rows of packed RGB triplets; the conversion copies it
  // out of the symbol before the symbol goes.
  image = QImage(symbol.bitmap, symbol.bitmap_width, symbol.bitmap_height, symbol.bitmap_width * 3,
                 QImage::Format_RGB888)
              .convertToFormat(QImage::Format_RGB32);
  return result;
}

// zint puts a margin of its own beside the white space asked for (for the
// leading digit, left, and 7 modules right): the image is cut so that
// exactly `modules` blank modules stand each side of the bars, and its
// left edge is where the page puts the symbol.
QImage with_quiet_zones(const QImage &image, int module, int modules) {
  int first = -1, last = -1;
  for (int x = 0; x < image.width(); ++x) {
    if (qGray(image.pixel(x, 0)) >= 128) continue;
    if (first < 0) first = x;
    last = x;
  }
  if (first < 0) return image;
  const int left = std::max(0, first - modules * module);
  const int right = std::min(image.width(), last + 1 + modules * module);
  return image.copy(left, 0, right - left, image.height());
}

QString zint_error(const zint_symbol &symbol) {
  return QString::fromUtf8(symbol.errtxt, static_cast<qsizetype>(strnlen(symbol.errtxt, sizeof symbol.errtxt)));
}

// The data as zint takes it, or why not.
std::optional<QByteArray> zint_input(const QString &data, QString *error) {
  if (data.isEmpty()) {
    refused(error, QStringLiteral("no data to encode"));
    return std::nullopt;
  }
  QByteArray utf8 = data.toUtf8();
  if (utf8.size() > ZINT_MAX_DATA_LEN) {
    refused(error, QStringLiteral("data too long (%1 bytes)").arg(utf8.size()));
    return std::nullopt;
  }
  return utf8;
}

// A black-and-white picture as one bit a pixel, 0 black and 1 white.
QImage one_bit(const QImage &picture) {
  const QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
  QImage bits(pixels.size(), QImage::Format_Mono);
  bits.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  for (int y = 0; y < pixels.height(); ++y) {
    const auto *line = reinterpret_cast<const QRgb *>(pixels.constScanLine(y));
    uchar *out = bits.scanLine(y);
    std::memset(out, 0, static_cast<size_t>(bits.bytesPerLine()));
    for (int x = 0; x < pixels.width(); ++x)
      if (qGray(line[x]) >= 128) out[x >> 3] = static_cast<uchar>(out[x >> 3] | (0x80 >> (x & 7)));
  }
  return bits;
}

}  // namespace

void symbol_picture::paint(QPainter &painter, QPoint at, const QRect &visible) const {
  // A bar a pixel off does not scan. The symbol goes to the output as one
  // bit a pixel, which it keeps as it is (never as a lossy picture) and
  // paints in the pen's colour, on white; and it is never scaled there.
  const QImage bits = one_bit(picture);
  painter.save();
  painter.setPen(Qt::black);
  painter.fillRect(rect(at).intersected(visible), Qt::white);
  const int top = std::max(at.y(), visible.top());
  const int end = std::min(at.y() + stretch, visible.bottom() + 1);
  if (top < end) {
    // The top row again, row for row, in bands of one picture; the last
    // band overlaps the one before it.
    const int rows = std::clamp(std::min(kStretchBandRows, kStretchBandPixels / bits.width()), 1, end - top);
    QImage band(bits.width(), rows, bits.format());
    band.setColorTable(bits.colorTable());
    for (int row = 0; row < rows; ++row)
      std::memcpy(band.scanLine(row), bits.constScanLine(0), static_cast<size_t>(bits.bytesPerLine()));
    for (int y = top; y < end; y += rows) painter.drawImage(QPoint(at.x(), std::min(y, end - rows)), band);
  }
  painter.drawImage(at + QPoint(0, stretch), bits);
  painter.restore();
}

symbol_picture barcode_image(const QString &data, const QString &symbology, int bar_height, QString *error) {
  const std::optional<linear_symbol> kind = linear_symbol_named(symbology);
  if (!kind) return {refused(error, QStringLiteral("unknown barcode symbology \"%1\"").arg(shown_name(symbology)))};
  const std::optional<QByteArray> utf8 = zint_input(data, error);
  if (!utf8) return {};
  symbol_ptr symbol = new_symbol(kind->symbology, kind->module);
  if (!symbol) return {refused(error, QStringLiteral("out of memory"))};
  const int height = std::clamp(bar_height, 1, kMaxBarHeight);
  const int drawn = std::min(height, kDrawnBarHeight);
  symbol->height = static_cast<float>(drawn) / static_cast<float>(kind->module);
  symbol->option_2 = kind->option_2;
  if (kind->symbology == BARCODE_EANX) {
    symbol->whitespace_width = kEanWhitespaceModules;
#ifdef EANUPC_GUARD_WHITESPACE
    symbol->output_options |= EANUPC_GUARD_WHITESPACE;
#endif
  }
  QImage image;
  if (draw(*symbol, *utf8, image) >= ZINT_ERROR) return {refused(error, zint_error(*symbol))};
  if (error) error->clear();
  if (kind->symbology == BARCODE_EANX) image = with_quiet_zones(image, kind->module, kEanWhitespaceModules);
  return {image, height - drawn};
}

QImage qr_image(const QString &data, const QString &symbology, QString *error) {
  if (!symbology.isEmpty() && symbology.toUpper() != u"QR")
    return refused(error, QStringLiteral("unknown 2D symbology \"%1\"").arg(shown_name(symbology)));
  const std::optional<QByteArray> utf8 = zint_input(data, error);
  if (!utf8) return {};
  QImage image;
  QString why;
  // Without an ECI zint tries the symbol's own character sets; what fits
  // none of them goes as UTF-8 marked with ECI 26.
  for (const int eci : {0, kEciUtf8}) {
    symbol_ptr symbol = new_symbol(BARCODE_QRCODE, kQrModule);
    if (!symbol) return refused(error, QStringLiteral("out of memory"));
    symbol->option_1 = kQrLevelM;
    symbol->eci = eci;
    const int result = draw(*symbol, *utf8, image);
    if (result < ZINT_ERROR) {
      if (error) error->clear();
      return image;
    }
    why = zint_error(*symbol);
    if (result != ZINT_ERROR_INVALID_DATA) break;
  }
  return refused(error, why);
}
