// An engine object read whole as a bitmap file, its header first (as
// bitmap_header reads it): a few bytes of run-length data may stand for
// millions of pixels, so the size the header tells is weighed before a
// pixel is decoded.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QSize>
#include <QString>

class bitmap_file {
 public:
  explicit bitmap_file(const QByteArray &bytes);
  bitmap_file(const bitmap_file &) = delete;
  bitmap_file &operator=(const bitmap_file &) = delete;

  // The size its header tells (a bitmap stored top down counts as high as
  // it is); empty when the header is no bitmap's.
  QSize size() const { return size_; }
  qint64 pixels() const { return qint64{size_.width()} * size_.height(); }
  // The bytes the decoded picture takes, by its header.
  qint64 decoded_bytes() const;
  // "W x H pixels", for a log line.
  QString size_text() const;
  // The picture; null when the bytes are no bitmap or its header tells no size.
  QImage read();

 private:
  QByteArray bytes_;
  QBuffer file_;
  QImageReader reader_;
  QSize size_;
  QImage::Format format_ = QImage::Format_Invalid;
};
