#include "host/render/bitmap_header.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

constexpr int kFileHeaderBytes = 14;
constexpr quint32 kCoreHeader = 12;
constexpr quint32 kInfoHeaders[] = {40, 64, 108, 124};
constexpr quint32 kNoCompression = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3;
constexpr int kMaxPaletteColours = 256;
constexpr qint64 kColourMaskBytes = 12;

// Little-endian fields, read only where the bytes hold them.
quint32 field(QByteArrayView bytes, qsizetype at, int size) {
  quint32 value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<quint8>(bytes[at + i]);
  return value;
}

// a * b, or the largest value where that would not fit.
qint64 saturated_product(qint64 a, qint64 b) {
  qint64 product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<qint64>::max() : product;
}

bool depth_and_compression_go_together(quint32 bits, quint32 compression) {
  switch (compression) {
    case kNoCompression: return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    case kRle8: return bits == 8;
    case kRle4: return bits == 4;
    case kBitFields: return bits == 16 || bits == 32;
    default: return false;
  }
}

}  // namespace

std::optional<bitmap_header> read_bitmap_header(QByteArrayView start, qint64 file_size) {
  if (start.size() < kFileHeaderBytes + 4 || start[0] != 'B' || start[1] != 'M') return std::nullopt;
  const quint32 info_size = field(start, kFileHeaderBytes, 4);
  const bool core = info_size == kCoreHeader;
  if (!core && std::find(std::begin(kInfoHeaders), std::end(kInfoHeaders), info_size) == std::end(kInfoHeaders))
    return std::nullopt;
  // The fields read below; the colour masks after a 40-byte header are the
  // decoder's to find.
  if (start.size() < kFileHeaderBytes + (core ? 12 : 36)) return std::nullopt;
  qint64 width = 0, height = 0;
  quint32 planes = 0, bits = 0, compression = kNoCompression, colours = 0;
  if (core) {
    width = static_cast<qint16>(field(start, 18, 2));
    height = static_cast<qint16>(field(start, 20, 2));
    planes = field(start, 22, 2);
    bits = field(start, 24, 2);
    if (bits == 16 || bits == 32) return std::nullopt;
  } else {
    width = static_cast<qint32>(field(start, 18, 4));
    height = static_cast<qint32>(field(start, 22, 4));
    planes = field(start, 26, 2);
    bits = field(start, 28, 2);
    compression = field(start, 30, 4);
    colours = field(start, 46, 4);
  }
  // Rows run upwards, or downwards for a negative height.
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0 || planes != 1 || !depth_and_compression_go_together(bits, compression))
    return std::nullopt;
  if (bits <= 8 && colours > kMaxPaletteColours) return std::nullopt;
  bitmap_header header;
  header.width = static_cast<int>(width);
  header.height = static_cast<int>(height);
  header.bits_per_pixel = static_cast<int>(bits);
  header.compression = static_cast<int>(compression);
  header.pixel_offset = field(start, 10, 4);
  // Bit fields after a 40-byte header have their colour masks behind it.
  const qint64 masks = compression == kBitFields && info_size == 40 ? kColourMaskBytes : 0;
  if (header.pixel_offset < kFileHeaderBytes + qint64{info_size} + masks || header.pixel_offset >= file_size)
    return std::nullopt;
  if (compression == kRle8 || compression == kRle4) {
    const qint64 runs = saturated_product(2 * (width + 1), height);
    header.bytes_read = runs >= file_size - header.pixel_offset ? file_size : header.pixel_offset + runs + 2;
    return header;
  }
  // Rows are padded to four bytes; the last one's padding may be missing.
  const qint64 row_bytes = (width * bits + 31) / 32 * 4;
  const qint64 last_row = (width * bits + 7) / 8;
  const qint64 rows_before_last = saturated_product(row_bytes, height - 1);
  if (rows_before_last > file_size - header.pixel_offset - last_row) return std::nullopt;
  header.bytes_read = std::min(file_size, header.pixel_offset + rows_before_last + row_bytes);
  return header;
}
