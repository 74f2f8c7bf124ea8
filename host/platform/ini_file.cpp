#include "host/platform/ini_file.h"

#include <QFile>
#include <QStringDecoder>

namespace platform {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

QString lookup_name(const QString &section, const QString &key) { return section.toLower() + '\n' + key.toLower(); }

bool is_comment(const QString &text) { return text.startsWith(';') || text.startsWith('#'); }

bool has_control_character(const QString &line) {
  for (const QChar c : line) {
    if ((c.unicode() < 0x20 && c != '\t') || c.unicode() == 0x7F) return true;
  }
  return false;
}

}  // namespace

ini_file::ini_file(const QString &path) {
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) parse(file.readAll());
}

ini_file ini_file::from_bytes(const QByteArray &contents) {
  ini_file ini;
  ini.parse(contents);
  return ini;
}

std::optional<QString> ini_file::text(const QString &section, const QString &key) const {
  const auto found = values_.constFind(lookup_name(section, key));
  if (found == values_.cend()) return std::nullopt;
  return *found;
}

// Lines end at LF, CR LF or a lone CR, as editors count them.
void ini_file::parse(const QByteArray &contents) {
  const qsizetype size = contents.size();
  qsizetype start = contents.startsWith(kByteOrderMark) ? qsizetype(sizeof kByteOrderMark) - 1 : 0;
  int number = 1;
  while (start < size) {
    qsizetype end = start;
    while (end < size && contents[end] != '\n' && contents[end] != '\r') ++end;
    parse_line(contents.sliced(start, end - start), number++);
    if (end < size && contents[end] == '\r' && end + 1 < size && contents[end + 1] == '\n') ++end;
    start = end + 1;
  }
}

void ini_file::parse_line(const QByteArray &raw, int number) {
  const auto unreadable = [&](const char *reason) { unreadable_.push_back({number, reason}); };
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString line = decoder.decode(raw);
  if (decoder.hasError()) return unreadable("it is not UTF-8 text");
  if (has_control_character(line)) return unreadable("it holds a control character");
  const QString text = line.trimmed();
  if (text.isEmpty() || is_comment(text)) return;

  if (text.startsWith('[')) {
    // Until the next good section line, the keys below belong to none.
    section_.reset();
    const qsizetype close = text.indexOf(']');
    if (close < 0) return unreadable("the section name has no closing ']'");
    const QString name = text.sliced(1, close - 1).trimmed();
    const QString rest = text.sliced(close + 1).trimmed();
    if (name.isEmpty()) return unreadable("the section name is empty");
    if (!rest.isEmpty() && !is_comment(rest)) return unreadable("text follows the section name");
    section_ = name;
    return;
  }

  const qsizetype equals = text.indexOf('=');
  if (equals < 0) return unreadable("it is neither a section, a key with '=' nor a comment");
  const QString key = text.first(equals).trimmed();
  if (key.isEmpty()) return unreadable("the key before '=' is missing");
  QString value = text.sliced(equals + 1).trimmed();
  if (value.startsWith('"')) {
    const qsizetype close = value.indexOf('"', 1);
    if (close < 0) return unreadable("the quote of the value is not closed");
    const QString rest = value.sliced(close + 1).trimmed();
    if (!rest.isEmpty() && !is_comment(rest)) return unreadable("text follows the quoted value");
    value = value.sliced(1, close - 1);
  } else {
    const qsizetype comment = value.indexOf(';');
    if (comment >= 0) value = value.first(comment).trimmed();
  }
  if (!section_) return unreadable("the key is in no section");
  values_.insert(lookup_name(*section_, key), value);
}

}  // namespace platform
