// Barcode and QR code images for rendered pages, drawn by zint with one
// image pixel for each printer pixel.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>

class QPainter;

// Module (narrowest bar) widths in printer pixels of the symbols drawn on rendered pages.
inline constexpr int kEanModule = 3;
inline constexpr int kLinearModule = 2;  // Code 39 and Code 128
inline constexpr int kQrModule = 3;

// A symbol as a page draws it. Tall bars are not drawn as a tall picture:
// the bars' top row is repeated down over `stretch` pixels, and the
// picture, with its bars cut short, stands below them.
struct symbol_picture {
  QImage picture;
  int stretch = 0;

  bool isNull() const { return picture.isNull(); }
  QRect rect(QPoint at) const { return {at, QSize(picture.width(), picture.height() + stretch)}; }
  // Draws the symbol with its top-left corner at "at"; of the stretched
  // bars, only the rows within "visible".
  void paint(QPainter &painter, QPoint at, const QRect &visible) const;
};

// Bars up to this many pixels high are drawn as they stand.
inline constexpr int kDrawnBarHeight = 400;

// A linear barcode as drawn on a rendered page: bars `bar_height` printer
// pixels high, the human-readable text below them. The symbology is
// compared without regard to case; empty means "EAN". A null picture when
// the symbology is unknown, the data is empty, or the symbol cannot encode
// the data; "error" (when given) then says why in one short line.
symbol_picture barcode_image(const QString &data, const QString &symbology, int bar_height,
                             QString *error = nullptr);

// A QR code as drawn on a rendered page: error correction level M, modules
// kQrModule pixels wide. Symbology compared without regard to case; empty
// means "QR"; any other gives a null image. Null image and "error" as above.
QImage qr_image(const QString &data, const QString &symbology, QString *error = nullptr);
