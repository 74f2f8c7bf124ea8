// A byte as the activity lines and the print log show it: printable as
// itself, anything else as "[n]" with its decimal value.
#pragma once

#include <QString>
#include <cstdint>

inline constexpr uint8_t kFirstShownByte = 32;
inline constexpr uint8_t kLastShownByte = 127;

inline QString shown_byte(uint8_t c, uint8_t first_printable = kFirstShownByte) {
  if (c >= first_printable && c <= kLastShownByte) return QString(QChar(c));
  return '[' + QString::number(c) + ']';
}
