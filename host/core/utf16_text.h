// Text that arrives as UTF-16 code units, two bytes each, low byte first
// (the engine's rendered pages and the requests of other programs).
#pragma once

#include <QByteArray>
#include <QString>

// Every code unit as it stands, surrogates unpaired or not; an odd last
// byte is ignored.
inline QString utf16le_text(const QByteArray &bytes) {
  const qsizetype units = bytes.size() / 2;
  QString text(units, Qt::Uninitialized);
  for (qsizetype i = 0; i < units; ++i) {
    text[i] = QChar(static_cast<char16_t>(static_cast<quint8>(bytes[2 * i]) |
                                          (static_cast<quint8>(bytes[2 * i + 1]) << 8)));
  }
  return text;
}
