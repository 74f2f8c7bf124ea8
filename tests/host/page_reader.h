// Reading printed pages back with independent tools: PDF pages become
// images through poppler's pdftoppm, their size comes from pdfinfo, and
// barcodes are read by zbar's zbarimg. And the pictures pages are given.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSizeF>
#include <QStringList>
#include <filesystem>
#include <string>

namespace hosttest {

// The PDF's first page as an image at "dpi" dots per inch; null on failure.
QImage pdf_page_image(const std::filesystem::path &pdf, int dpi);

// The first page's size in millimetres and the number of pages; an empty
// size and 0 when pdfinfo cannot read the file.
QSizeF pdf_page_size_mm(const std::filesystem::path &pdf);
int pdf_page_count(const std::filesystem::path &pdf);

// Every symbol zbarimg finds in the image, as "TYPE:data" (EAN-13:...,
// QR-Code:...), sorted, one a line.
std::string decoded_symbols(const QImage &image);

// A picture as a bitmap file, as a configuration holds pictures; or a
// picture of one colour.
QByteArray bitmap_file(const QImage &picture);
QByteArray bitmap_file(QSize size, QColor colour);

}  // namespace hosttest
