// Reading and writing INI files in the usual section/key form. Section and
// key names are matched without regard to case when read.
#pragma once

#include <QSettings>
#include <QString>
#include <optional>

namespace platform {

class ini_file {
 public:
  explicit ini_file(const QString &path);

  // The text of [section] key, or nothing when it is missing.
  std::optional<QString> text(const QString &section, const QString &key) const;
  // The number in [section] key; "fallback" when it is missing or not a whole number.
  qint32 integer(const QString &section, const QString &key, qint32 fallback) const;

  void set_integer(const QString &section, const QString &key, qint32 number);
  // Writes pending changes; false when the file could not be written.
  bool flush();

 private:
  mutable QSettings settings_;
};

}  // namespace platform
