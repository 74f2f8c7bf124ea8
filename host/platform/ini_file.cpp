#include "host/platform/ini_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include "bsp/file_replace.h"
#include "host/platform/paths.h"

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

// Unquoted, a value loses its spaces at both ends, ends at a ';', and one
// that begins with a quote is read as quoted.
bool needs_quotes(const QString &text) {
  return text.contains(';') || text != text.trimmed() || text.startsWith('"');
}

QString quoted(const QString &text) { return '"' + text + '"'; }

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

std::optional<ini_file> ini_file::open(const QString &path, QString &error) {
  if (!QFileInfo::exists(path)) return ini_file();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = file.errorString();
    return std::nullopt;
  }
  return from_bytes(file.readAll());
}

std::optional<QString> ini_file::text(const QString &section, const QString &key) const {
  const auto found = values_.constFind(lookup_name(section, key));
  if (found == values_.cend()) return std::nullopt;
  return *found;
}

std::optional<int> ini_file::line_number(const QString &section, const QString &key) const {
  const auto found = places_.constFind(lookup_name(section, key));
  if (found == places_.cend()) return std::nullopt;
  return static_cast<int>(found->line) + 1;
}

// Lines end at LF, CR LF or a lone CR, as editors count them.
void ini_file::parse(const QByteArray &contents) {
  const qsizetype size = contents.size();
  qsizetype start = 0;
  if (contents.startsWith(kByteOrderMark)) {
    byte_order_mark_ = kByteOrderMark;
    start = byte_order_mark_.size();
  }
  while (start < size) {
    qsizetype end = start;
    while (end < size && contents[end] != '\n' && contents[end] != '\r') ++end;
    qsizetype next = end;
    if (next < size) next += contents[next] == '\r' && next + 1 < size && contents[next + 1] == '\n' ? 2 : 1;
    lines_.push_back({contents.sliced(start, end - start), contents.sliced(end, next - end)});
    start = next;
  }
  for (qsizetype index = 0; index < qsizetype(lines_.size()); ++index) parse_line(index);
}

void ini_file::parse_line(qsizetype index) {
  const int number = static_cast<int>(index) + 1;
  const auto unreadable = [&](const char *reason) { unreadable_.push_back({number, reason}); };
  // Stateless: a character cut short at the end of the line is an error too.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString line = decoder.decode(lines_[index].content);
  if (decoder.hasError()) return unreadable("it is not UTF-8 text");
  if (has_control_character(line)) return unreadable("it holds a control character");
  const QString text = line.trimmed();
  if (text.isEmpty() || is_comment(text)) return;
  const qsizetype lead = line.indexOf(text);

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
    section_ends_.insert(name.toLower(), index);
    return;
  }

  const qsizetype equals = text.indexOf('=');
  if (equals < 0) return unreadable("it is neither a section, a key with '=' nor a comment");
  const QString key = text.first(equals).trimmed();
  if (key.isEmpty()) return unreadable("the key before '=' is missing");
  qsizetype start = equals + 1;
  while (start < text.size() && text[start].isSpace()) ++start;
  QString value;
  place where{index, lead + start, 0, false};
  if (start < text.size() && text[start] == '"') {
    const qsizetype close = text.indexOf('"', start + 1);
    if (close < 0) return unreadable("the quote of the value is not closed");
    const QString rest = text.sliced(close + 1).trimmed();
    if (!rest.isEmpty() && !is_comment(rest)) return unreadable("text follows the quoted value");
    value = text.sliced(start + 1, close - start - 1);
    where.length = close + 1 - start;
    where.quoted = true;
  } else {
    const qsizetype comment = text.indexOf(';', start);
    qsizetype end = comment < 0 ? text.size() : comment;
    while (end > start && text[end - 1].isSpace()) --end;
    value = text.sliced(start, end - start);
    where.length = end - start;
  }
  if (!section_) return unreadable("the key is in no section");
  values_.insert(lookup_name(*section_, key), value);
  places_.insert(lookup_name(*section_, key), where);
  section_ends_.insert(section_->toLower(), index);
}

const char *ini_file::unwritable(const QString &text) {
  if (has_control_character(text)) return "it holds a control character";
  if (needs_quotes(text) && text.contains('"')) {
    return "it needs quotes (for a ';', a quote first or spaces at an end) and holds a double quote, "
           "which a quoted value cannot";
  }
  return nullptr;
}

QByteArray ini_file::line_end() const {
  for (const raw_line &l : lines_) {
    if (!l.end.isEmpty()) return l.end;
  }
  return "\n";
}

void ini_file::set_text(const QString &section, const QString &key, const QString &text) {
  const QString name = lookup_name(section, key);
  const QString value = needs_quotes(text) ? quoted(text) : text;
  if (const auto found = places_.constFind(name); found != places_.cend()) {
    const place where = *found;
    const QString old = QString::fromUtf8(lines_[where.line].content);
    // A value that was quoted stays so where it can.
    const QString written = where.quoted && !text.contains('"') ? quoted(text) : value;
    QString after = old.sliced(where.start + where.length);
    if (!written.isEmpty() && after.startsWith(';')) after.prepend(' ');
    lines_[where.line].content = (old.first(where.start) + written + after).toUtf8();
  } else {
    qsizetype at = qsizetype(lines_.size());
    const auto section_end = section_ends_.constFind(section.toLower());
    if (section_end != section_ends_.cend()) at = *section_end + 1;
    // New lines end as the line above them does, so that no end of theirs
    // joins the next line's into another one.
    if (at > 0 && lines_[at - 1].end.isEmpty()) lines_[at - 1].end = line_end();
    const QByteArray end = at > 0 ? lines_[at - 1].end : line_end();
    std::vector<raw_line> added;
    if (section_end == section_ends_.cend()) added.push_back({('[' + section + ']').toUtf8(), end});
    added.push_back({(key + '=' + value).toUtf8(), end});
    lines_.insert(lines_.begin() + at, added.begin(), added.end());
  }
  // Read again, so that every place and section end is where it now is.
  values_.clear();
  places_.clear();
  section_ends_.clear();
  unreadable_.clear();
  section_.reset();
  for (qsizetype index = 0; index < qsizetype(lines_.size()); ++index) parse_line(index);
}

QByteArray ini_file::bytes() const {
  QByteArray out = byte_order_mark_;
  for (const raw_line &l : lines_) out += l.content + l.end;
  return out;
}

bool ini_file::save(const QString &path, QString &error) const {
  if (!make_dirs(QFile::encodeName(QFileInfo(path).absolutePath()).toStdString())) {
    error = "its folder cannot be made";
    return false;
  }
  const QByteArray out = bytes();
  // Written aside, synced and renamed over the file, so a crash never
  // leaves half of it; where the folder does not allow that, it is
  // rewritten in place. The folder is synced too, so that a power cut does
  // not take the change back.
  QSaveFile file(path);
  file.setDirectWriteFallback(true);
  if (file.open(QIODevice::WriteOnly) && file.write(out) == out.size() && file.commit()) {
    file_sync_folder(QFile::encodeName(path).constData());
    return true;
  }
  error = file.errorString();
  return false;
}

}  // namespace platform
