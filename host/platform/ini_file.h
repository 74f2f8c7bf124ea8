// Reading an INI file as a person writes it, one line at a time:
//   [section]            names the section of the keys below it
//   key = value          a value, the last one given for the key counts
//   ; comment, # comment, blank lines
// An unquoted value ends at a ';' (a comment follows); a value in double
// quotes is taken as it stands between them. Section and key names are
// matched without regard to case. A line that is none of these is not read
// and is kept in a list by its number; no line ever takes another one with
// it, so every line after a broken one is read as usual.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>
#include <vector>

namespace platform {

class ini_file {
 public:
  struct unreadable_line {
    int number;          // from 1
    const char *reason;  // what is wrong with it
  };

  // A missing or unreadable file reads as an empty one.
  explicit ini_file(const QString &path);
  // From the file's bytes.
  static ini_file from_bytes(const QByteArray &contents);

  // The text of [section] key, or nothing when it is missing.
  std::optional<QString> text(const QString &section, const QString &key) const;
  // The lines that were not read, in file order.
  const std::vector<unreadable_line> &unreadable_lines() const { return unreadable_; }

 private:
  ini_file() = default;
  void parse(const QByteArray &contents);
  void parse_line(const QByteArray &raw, int number);

  QHash<QString, QString> values_;  // by lower-case "section" '\n' "key"
  std::vector<unreadable_line> unreadable_;
  std::optional<QString> section_;  // the lines below belong to no section while unset
};

}  // namespace platform
