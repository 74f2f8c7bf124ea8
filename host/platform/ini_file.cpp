#include "host/platform/ini_file.h"

#include <QStringList>

namespace platform {

ini_file::ini_file(const QString &path) : settings_(path, QSettings::IniFormat) {}

std::optional<QString> ini_file::text(const QString &section, const QString &key) const {
  const QString wanted = section + '/' + key;
  for (const QString &stored : settings_.allKeys()) {
    if (stored.compare(wanted, Qt::CaseInsensitive) != 0) continue;
    const QVariant value = settings_.value(stored);
    // Commas make a list of a plain value; the file meant the whole line.
    if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(',');
    return value.toString();
  }
  return std::nullopt;
}

qint32 ini_file::integer(const QString &section, const QString &key, qint32 fallback) const {
  const std::optional<QString> value = text(section, key);
  if (!value) return fallback;
  bool ok = false;
  const qint32 number = value->trimmed().toInt(&ok, 10);
  return ok ? number : fallback;
}

void ini_file::set_integer(const QString &section, const QString &key, qint32 number) {
  settings_.setValue(section + '/' + key, number);
}

bool ini_file::flush() {
  settings_.sync();
  return settings_.status() == QSettings::NoError;
}

}  // namespace platform
