#include "watchdog/hestrel_log.h"

#include <QDateTime>
#include <QFile>
#include <cstdio>

#include "host/platform/paths.h"

hestrel_log::hestrel_log(QString folder) : folder_(std::move(folder)) {}

void hestrel_log::write(const QString &text) const {
  const QDateTime now = QDateTime::currentDateTime();
  const QByteArray console = (now.toString("hh:mm:ss.zzz") + " Watchdog: " + text + '\n').toLocal8Bit();
  std::fwrite(console.constData(), 1, static_cast<std::size_t>(console.size()), stderr);
  std::fflush(stderr);

  // The host makes the data directory; a watchdog started on its own may come first.
  if (!platform::make_dirs(folder_.toStdString())) return;
  QFile file(folder_ + kFileName);
  if (file.size() > kLimit) {
    QFile::remove(folder_ + kBackupName);
    QFile::rename(folder_ + kFileName, folder_ + kBackupName);
  }
  if (!file.open(QIODevice::Append)) return;
  file.write((now.toString("yyyy-MM-dd hh:mm:ss.zzz ") + text + '\n').toLocal8Bit());
}
