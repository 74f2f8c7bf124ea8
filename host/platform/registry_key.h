// A typed settings key kept in one file: values are text or 32-bit unsigned
// numbers, their names are matched without regard to case (the first
// spelling written is kept). The file is written in the form of a registry
// export, one value a line:
//   "Name"="text"
//   "Name"=dword:0000002a
// Blank lines and lines beginning with ';' or '[' are passed over; any other
// line that is not a value is not read, and its number is kept. Saving
// rewrites only the lines of values that were set, and adds new values at
// the end: every other line stays as it was written.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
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
  // made. Nothing when it cannot be had so. A key with lines that could not
  // be read opens with the values it could read, and is never written over.
  static std::optional<registry_key> open(const QString &path, bool create);
  // Opens a key that is only read (one the system keeps, such as the serial
  // device map); nothing when it is missing, unreadable or has a line that
  // could not be read.
  static std::optional<registry_key> open_read_only(const QString &path);

  // The numbers (from 1) of the lines that could not be read.
  const std::vector<int> &unreadable_lines() const { return unreadable_; }

  // The value names in the order the key holds them.
  std::vector<QString> names() const;

  std::optional<registry_value> value(const QString &name) const;
  // The number (from 1) of the line a value was read from; nothing for a
  // value not read from the file.
  std::optional<int> line_number(const QString &name) const;
  void set_text(const QString &name, const QString &text);
  void set_dword(const QString &name, quint32 number);

  // Writes the key back; false when the file cannot be written or holds
  // lines that could not be read.
  bool save() const;

  // The line of the file that holds "value" under "name".
  static QByteArray line_of(const QString &name, const registry_value &value);

 private:
  struct entry {
    QString name;
    registry_value value;
    qsizetype line = -1;  // where it was read from; -1 for a new value
    bool changed = false;
  };
  explicit registry_key(QString path) : path_(std::move(path)) {}
  entry *find(const QString &name);
  const entry *find(const QString &name) const;
  void set(const QString &name, registry_value value);
  void add(entry e);
  static std::optional<registry_key> read(const QString &path);
  void parse(const QByteArray &contents);
  bool parse_value(const QString &line, qsizetype index);

  QString path_;
  std::vector<entry> entries_;
  // Where each name's entry is in entries_, by its case-folded name: a
  // shop's key is read in one pass, however many values it holds.
  QHash<QString, std::size_t> index_;
  QList<QByteArray> lines_;  // the file as read, split at its line feeds
  std::vector<int> unreadable_;
};

}  // namespace platform
