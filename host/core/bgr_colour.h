// Colours as the settings and the render language write them: numbers in
// 0x00BBGGRR order, red in the lowest byte.
#pragma once

#include <QColor>
#include <QtGlobal>

inline QColor bgr_colour(quint32 value) {
  return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>((value >> 16) & 0xFF));
}
