// The requests of the browser window's own schemes, z8:// (what the engine
// holds) and dcef:// (local files): decoding their addresses, and the
// pieces their answers share. One address in, one answer out, on the GUI
// thread.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// One answer to a request, whole.
struct scheme_answer {
  int status = 404;
  QByteArray status_text;
  QByteArray mime;
  QByteArray body;
};

// "%" and two hexadecimal digits give that byte, "%%" a "%", "+" a space;
// nothing when a "%" is followed by anything else or the text ends within
// an escape.
std::optional<QByteArray> percent_decode(QByteArrayView text);

// A z8 address's path: everything after the "//" that follows the first
// ":", decoded and read as UTF-8. Empty when the address has no "//" there
// or a broken escape.
QString decode_scheme_path(const QString &address);

// A dcef address: its drive (the text between "//" and the next "/") and
// the decoded path after that "/", which may be empty (the drive's top).
struct drive_path {
  QString drive;
  QString path;
};
// Nothing when the address has no "//" after its first ":", no "/" after
// the drive, or a broken escape in either part.
std::optional<drive_path> decode_drive_path(const QString &address);

// "%d B" below 1024 bytes, else one decimal in kB, MB, GB, TB or PB; from
// 1024^6 bytes up "big".
QString size_text(qint64 size);

// The not-found page for a path, shown as text.
QByteArray not_found_page(const QString &path);
// The answer that carries it: 404, text/html.
scheme_answer not_found_answer(const QString &path);
