// Reading an INI file as a person writes it, one line at a time:
//   [section]            names the section of the keys below it
//   key = value          a value, the last one given for the key counts
//   ; comment, # comment, blank lines
// An unquoted value ends at a ';' (a comment follows); a value in double
// quotes is taken as it stands between them. Section and key names are
// matched without regard to case. A line that is none of these is not read
// and is kept in a list by its number; no line ever takes another one with
// it, so every line after a broken one is read as usual.
//
// Values can be changed and the file written back: only the line of a
// changed value changes (its key's spelling, its spacing and its comment
// stay), a new key goes below the last line of its section, a new section
// at the end; every other line, read or not, is written back byte for byte.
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
  // For changing: a missing file is an empty one; nothing, and why in
  // "error", when the file is there but cannot be read.
  static std::optional<ini_file> open(const QString &path, QString &error);

  // The text of [section] key, or nothing when it is missing.
  std::optional<QString> text(const QString &section, const QString &key) const;
  // The number (from 1) of the line that gives [section] key its value;
  // nothing when it is missing.
  std::optional<int> line_number(const QString &section, const QString &key) const;
  // The lines that were not read, in file order.
  const std::vector<unreadable_line> &unreadable_lines() const { return unreadable_; }

  // Why "text" cannot be a value that reads back as it stands; nothing when
  // it can.
  static const char *unwritable(const QString &text);
  // Makes [section] key read as "text" (one that unwritable() lets pass).
  void set_text(const QString &section, const QString &key, const QString &text);
  // The file's bytes with the changes made.
  QByteArray bytes() const;
  // Writes bytes() to "path" whole (making its folder); false, and why in
  // "error", when it cannot.
  bool save(const QString &path, QString &error) const;

 private:
  struct raw_line {
    QByteArray content;  // without its end
    QByteArray end;      // "\n", "\r\n", "\r" or nothing for a last line without one
  };
  // Where the value of a key stands in its line, in characters of the
  // decoded line: from "start", "length" long, quotes included.
  struct place {
    qsizetype line = 0;
    qsizetype start = 0;
    qsizetype length = 0;
    bool quoted = false;
  };

  ini_file() = default;
  void parse(const QByteArray &contents);
  void parse_line(qsizetype index);
  QByteArray line_end() const;

  QByteArray byte_order_mark_;
  std::vector<raw_line> lines_;
  QHash<QString, QString> values_;  // by lower-case "section" '\n' "key"
  QHash<QString, place> places_;    // the same keys
  // The last line of each section (its header or one of its keys), by lower-case name.
  QHash<QString, qsizetype> section_ends_;
  std::vector<unreadable_line> unreadable_;
  std::optional<QString> section_;  // the lines below belong to no section while unset
};

}  // namespace platform
