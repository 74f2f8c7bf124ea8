// The headers at the start of a Windows bitmap file (.bmp), read before the
// rest of the file is copied or decoded: the picture's size, and how many of
// the file's bytes a decoder reads. A bitmap here is what the host decodes:
// the mark "BM", an information header of 12, 40, 64, 108 or 124 bytes, one
// plane, 1, 4, 8, 16, 24 or 32 bits a pixel, uncompressed (every row there),
// run-length encoded (8 bits a pixel in RLE8, 4 in RLE4) or in bit fields
// (16 or 32 bits). Anything else, a GIF or PNG among them, is not one.
#pragma once

#include <QByteArrayView>
#include <QtGlobal>
#include <optional>

struct bitmap_header {
  int width = 0;
  int height = 0;  // rows, whichever way they run
  int bits_per_pixel = 0;
  int compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 bit fields
  qint64 pixel_offset = 0;
  // What a decoder may read of the file: through the last row of an
  // uncompressed picture; for a run-length picture, as far as its runs can
  // reach (two bytes a pixel and a row), or the file's end.
  qint64 bytes_read = 0;

  qint64 pixels() const { return qint64{width} * height; }
};

// The file header and the largest information header with its colour
// masks: the bytes of a file's start that read_bitmap_header needs.
inline constexpr qsizetype kBitmapHeaderBytes = 14 + 124;

// The header of the file whose first bytes are "start" (up to
// kBitmapHeaderBytes of them) and whose whole size is "file_size"; nothing
// when it is not a bitmap.
std::optional<bitmap_header> read_bitmap_header(QByteArrayView start, qint64 file_size);
