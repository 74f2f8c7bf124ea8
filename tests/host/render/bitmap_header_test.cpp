// The bitmap header reader: files Qt writes and files made by hand read as
// their size says, everything that is no whole Windows bitmap is refused,
// and random headers never read past the bytes given and, where taken,
// say what the decoder then makes of the file.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

#include "host/render/bitmap_header.h"
#include "page_reader.h"

namespace {

void put(QByteArray &file, int at, quint32 value, int size) {
  for (int i = 0; i < size; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
}

// The file header and the size of the information header, of a file whose
// pixels, "data", start at "offset".
QByteArray file_start(int offset, const QByteArray &data, quint32 info_size) {
  QByteArray file(offset, '\0');
  file[0] = 'B';
  file[1] = 'M';
  put(file, 2, static_cast<quint32>(offset + data.size()), 4);
  put(file, 10, static_cast<quint32>(offset), 4);
  put(file, 14, info_size, 4);
  return file;
}

// A file with a 40-byte header and "data" after a palette of "colours" (or
// the colour masks of 5-6-5 bit fields).
QByteArray info_bitmap(qint32 width, qint32 height, int bits, int compression, const QByteArray &data, int colours = 0) {
  const int masks = compression == 3 ? 12 : 0;
  QByteArray file = file_start(54 + 4 * colours + masks, data, 40);
  put(file, 18, static_cast<quint32>(width), 4);
  put(file, 22, static_cast<quint32>(height), 4);
  put(file, 26, 1, 2);
  put(file, 28, static_cast<quint32>(bits), 2);
  put(file, 30, static_cast<quint32>(compression), 4);
  put(file, 34, static_cast<quint32>(data.size()), 4);
  put(file, 46, static_cast<quint32>(colours), 4);
  for (int i = 0; i < colours; ++i) put(file, 54 + 4 * i, static_cast<quint32>(i * 0x010101), 4);
  if (masks != 0) {
    put(file, 54, 0xF800, 4);
    put(file, 58, 0x07E0, 4);
    put(file, 62, 0x001F, 4);
  }
  return file + data;
}

// The same with a 12-byte header.
QByteArray core_bitmap(int width, int height, int bits, const QByteArray &data) {
  const int colours = bits <= 8 ? 1 << bits : 0;
  QByteArray file = file_start(26 + 3 * colours, data, 12);
  put(file, 18, static_cast<quint32>(width), 2);
  put(file, 20, static_cast<quint32>(height), 2);
  put(file, 22, 1, 2);
  put(file, 24, static_cast<quint32>(bits), 2);
  return file + data;
}

std::optional<bitmap_header> header_of(const QByteArray &file) {
  return read_bitmap_header(QByteArrayView(file).first(std::min(file.size(), kBitmapHeaderBytes)), file.size());
}

// What Qt's decoder makes of the file, as the renderer asks it.
QImage decoded(const QByteArray &file) {
  QBuffer device;
  device.setData(file);
  device.open(QIODevice::ReadOnly);
  QImageReader reader(&device, "BMP");
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  return reader.read();
}

TEST(BitmapHeader, WholeBitmapsReadAsTheirSizeSays) {
  QImage mono(33, 7, QImage::Format_Mono);
  mono.fill(1);
  QImage indexed(17, 9, QImage::Format_Indexed8);
  QList<QRgb> grays;
  for (int i = 0; i < 256; ++i) grays << qRgb(i, i, i);
  indexed.setColorTable(grays);
  indexed.fill(1);
  const struct {
    const char *what;
    QByteArray file;
    int width, height, bits;
    qint64 bytes_read;  // -1: the whole file
  } cases[] = {
      {"Qt's 1-bit file", hosttest::bitmap_file(mono), 33, 7, 1, -1},
      {"Qt's 8-bit file", hosttest::bitmap_file(indexed), 17, 9, 8, -1},
      {"Qt's 24-bit file", hosttest::bitmap_file({31, 5}, Qt::red), 31, 5, 24, -1},
      {"Qt's file of a picture with alpha", hosttest::bitmap_file(QImage(3, 4, QImage::Format_ARGB32)), 3, 4, 24, -1},
      {"32 bits", info_bitmap(2, 2, 32, 0, QByteArray(16, '\x40')), 2, 2, 32, -1},
      {"rows running down", info_bitmap(2, -3, 24, 0, QByteArray(24, '\x10')), 2, 3, 24, -1},
      {"the last row's padding left out", info_bitmap(3, 2, 24, 0, QByteArray(12 + 9, '\x10')), 3, 2, 24, -1},
      {"bytes after the pixels", info_bitmap(1, 1, 24, 0, QByteArray(4000, '\x10')), 1, 1, 24, 54 + 4},
      {"a 12-byte header", core_bitmap(4, 2, 24, QByteArray(24, '\x20')), 4, 2, 24, -1},
      {"16 bits in bit fields", info_bitmap(2, 2, 16, 3, QByteArray(8, '\x30')), 2, 2, 16, -1},
      {"run-length 8 bits", info_bitmap(4000, 4000, 8, 1, QByteArray("\x02\x01\x00\x01", 4), 256), 4000, 4000, 8, -1},
      {"run-length 4 bits", info_bitmap(5, 5, 4, 2, QByteArray("\x05\x11\x00\x01", 4), 16), 5, 5, 4, -1},
      {"run-length data past what runs can reach", info_bitmap(1, 1, 8, 1, QByteArray(100, '\0'), 2), 1, 1, 8,
       54 + 8 + 2 * 2 * 1 + 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<bitmap_header> header = header_of(c.file);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
    EXPECT_EQ(header->bits_per_pixel, c.bits);
    EXPECT_EQ(header->bytes_read, c.bytes_read < 0 ? c.file.size() : c.bytes_read);
    // The decoder makes a picture of that size from the bytes it reads.
    EXPECT_EQ(decoded(c.file.first(header->bytes_read)).size(), QSize(c.width, c.height));
  }
}

TEST(BitmapHeader, WhatIsNoWholeBitmapIsRefused) {
  const QByteArray png = [] {
    QByteArray bytes;
    QBuffer file(&bytes);
    file.open(QIODevice::WriteOnly);
    QImage(8, 8, QImage::Format_RGB32).save(&file, "PNG");
    return bytes;
  }();
  QByteArray planes = info_bitmap(1, 1, 24, 0, QByteArray(4, '\0'));
  put(planes, 26, 2, 2);
  QByteArray info_size = info_bitmap(1, 1, 24, 0, QByteArray(4, '\0'));
  put(info_size, 14, 41, 4);
  QByteArray offset_past_end = info_bitmap(1, 1, 24, 0, QByteArray(4, '\0'));
  put(offset_past_end, 10, 5000, 4);
  QByteArray offset_in_header = info_bitmap(1, 1, 24, 0, QByteArray(4, '\0'));
  put(offset_in_header, 10, 20, 4);
  QByteArray offset_in_masks = info_bitmap(1, 1, 16, 3, QByteArray(4, '\0'));
  put(offset_in_masks, 10, 58, 4);
  const struct {
    const char *what;
    QByteArray file;
  } cases[] = {
      {"nothing", QByteArray()},
      {"a GIF saying 4000 x 4000", QByteArray("GIF89a\xa0\x0f\xa0\x0f\x80\0\0\0\0\0\xff\xff\xff,\0\0\0\0\xa0\x0f\xa0\x0f\0"
                                               "\x02\x02\x4c\x01\0;",
                                               35)},
      {"a PNG", png},
      {"a file header alone", info_bitmap(1, 1, 24, 0, {}).first(14)},
      {"headers cut short", info_bitmap(1, 1, 24, 0, QByteArray(4, '\0')).first(40)},
      {"126 bytes saying 4000 x 4000 at 24 bits", core_bitmap(4000, 4000, 24, QByteArray(100, '\x5a'))},
      {"rows missing", info_bitmap(4, 4, 24, 0, QByteArray(47, '\0'))},
      {"no width", info_bitmap(0, 4, 24, 0, QByteArray(4, '\0'))},
      {"a negative width", info_bitmap(-4, 4, 24, 0, QByteArray(64, '\0'))},
      {"no height", info_bitmap(4, 0, 24, 0, QByteArray(4, '\0'))},
      {"the lowest height", info_bitmap(1, INT_MIN, 24, 0, QByteArray(4, '\0'))},
      {"two planes", planes},
      {"7 bits", info_bitmap(1, 1, 7, 0, QByteArray(4, '\0'))},
      {"run-length 8 bits at 4", info_bitmap(2, 2, 4, 1, QByteArray(4, '\0'), 16)},
      {"run-length 4 bits at 8", info_bitmap(2, 2, 8, 2, QByteArray(4, '\0'), 256)},
      {"bit fields at 24", info_bitmap(2, 2, 24, 3, QByteArray(16, '\0'))},
      {"JPEG inside", info_bitmap(2, 2, 24, 4, QByteArray(16, '\0'))},
      {"a 41-byte header", info_size},
      {"pixels past the file's end", offset_past_end},
      {"pixels inside the header", offset_in_header},
      {"pixels inside the colour masks", offset_in_masks},
      {"more colours than 8 bits hold", info_bitmap(2, 2, 8, 0, QByteArray(8, '\0'), 257)},
      {"the largest sizes, rows missing", info_bitmap(INT_MAX, INT_MAX, 32, 0, QByteArray(64, '\0'))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(header_of(c.file).has_value());
  }
  // The largest sizes in run-length data read as far as the file goes.
  const QByteArray largest = info_bitmap(INT_MAX, INT_MAX, 8, 1, QByteArray(64, '\0'), 2);
  ASSERT_TRUE(header_of(largest).has_value());
  EXPECT_EQ(header_of(largest)->bytes_read, largest.size());
}

// Random headers, from whole files with bytes changed and cut short at
// random: the reader reads only the bytes it is given (the sanitizers
// watch), and whatever it takes has a size the decoder keeps.
TEST(BitmapHeader, RandomHeadersAreReadWithinTheirBytes) {
  QImage indexed(12, 7, QImage::Format_Indexed8);
  indexed.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  indexed.fill(0);
  const QByteArray seeds[] = {hosttest::bitmap_file({9, 5}, Qt::blue), hosttest::bitmap_file(indexed),
                              core_bitmap(6, 3, 8, QByteArray(24, '\x01')),
                              info_bitmap(40, 30, 8, 1, QByteArray("\x10\x01\x00\x00\x00\x01", 6), 2),
                              info_bitmap(4, 4, 16, 3, QByteArray(32, '\x7f'))};
  std::mt19937 random(20261218);
  const char *env = std::getenv("BITMAP_HEADER_FUZZ_ROUNDS");
  const int rounds = env ? std::atoi(env) : 100000;
  int taken = 0;
  for (int round = 0; round < rounds; ++round) {
    QByteArray file = seeds[random() % std::size(seeds)];
    for (int n = static_cast<int>(random() % 6); n >= 0; --n)
      file[static_cast<qsizetype>(random() % std::min<qsizetype>(file.size(), 70))] = static_cast<char>(random());
    if (random() % 4 == 0) file.truncate(static_cast<qsizetype>(random() % (file.size() + 1)));
    // The bytes given, in a block of their own: a read past them is caught.
    const qsizetype given = std::min(file.size(), kBitmapHeaderBytes);
    const std::unique_ptr<char[]> start(new char[static_cast<size_t>(given)]);
    std::copy_n(file.constData(), given, start.get());
    const std::optional<bitmap_header> header = read_bitmap_header(QByteArrayView(start.get(), given), file.size());
    if (!header) continue;
    ++taken;
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_GT(header->width, 0);
    ASSERT_GT(header->height, 0);
    ASSERT_GT(header->bytes_read, header->pixel_offset);
    ASSERT_LE(header->bytes_read, file.size());
    if (header->pixels() > 1'000'000) continue;
    const QImage picture = decoded(file.first(header->bytes_read));
    if (!picture.isNull()) {
      ASSERT_EQ(picture.size(), QSize(header->width, header->height));
    }
  }
  EXPECT_GT(taken, rounds / 20);
  std::printf("%d of %d random headers taken\n", taken, rounds);
}

}  // namespace
