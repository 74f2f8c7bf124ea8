// A typed settings key kept in one file: values are text or 32-bit unsigned
// numbers, their names are matched without regard to case (the first
// spelling written is kept). The file is written in the form of a registry
// export, one value a line:
//   "Name"="text"
//   "Name"=dword:0000002a
#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>
#include <vector>

namespace platform {

enum class value_type { text, dword };

struct registry_value {
  value_type type;
  QString text;    // for value_type::text
  quint32 number;  // for value_type::dword
};

class registry_key {
 public:
  // Opens the key at "path" for reading and writing: only a key that exists
  // and that this account may change opens; with "create" a missing key is
  // made. Nothing when it cannot be had so.
  static std::optional<registry_key> open(const QString &path, bool create);
  // Opens a key that is only read (one the system keeps, such as the serial
  // device map); nothing when it is missing, unreadable or malformed.
  static std::optional<registry_key> open_read_only(const QString &path);

  // The value names in the order the key holds them.
  std::vector<QString> names() const;

  std::optional<registry_value> value(const QString &name) const;
  void set_text(const QString &name, const QString &text);
  void set_dword(const QString &name, quint32 number);

  // Writes the key back; false when the file cannot be written.
  bool save() const;

 private:
  struct entry {
    QString name;
    registry_value value;
  };
  explicit registry_key(QString path) : path_(std::move(path)) {}
  entry *find(const QString &name);
  void set(const QString &name, registry_value value);
  bool parse(const QByteArray &contents);

  QString path_;
  std::vector<entry> entries_;
};

}  // namespace platform
