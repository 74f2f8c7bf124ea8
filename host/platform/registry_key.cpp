#include "host/platform/registry_key.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <unistd.h>
#include <utility>

#include "bsp/file_replace.h"
#include "host/platform/paths.h"

namespace platform {
namespace {

constexpr char kDwordPrefix[] = "dword:";
constexpr int kDwordDigits = 8;

QString quoted(const QString &text) {
  QString out = "\"";
  for (const QChar c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + '"';
}

// Reads a quoted text at "pos", leaving "pos" after its closing quote.
std::optional<QString> unquote(const QString &line, qsizetype &pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  QString out;
  for (++pos; pos < line.size(); ++pos) {
    QChar c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\\') {
      if (++pos >= line.size()) return std::nullopt;
      c = line[pos] == 'n' ? QChar('\n') : line[pos];
    }
    out += c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<registry_key> registry_key::open(const QString &path, bool create) {
  const QByteArray native = QFile::encodeName(path);
  if (create && !QFileInfo::exists(path)) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!make_dirs(QFile::encodeName(folder).toStdString())) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return std::nullopt;
  }
  // Full access: the key is there, readable and changeable by this account.
  if (access(native.constData(), R_OK | W_OK) != 0) return std::nullopt;
  return read(path);
}

std::optional<registry_key> registry_key::open_read_only(const QString &path) {
  std::optional<registry_key> key = read(path);
  if (!key || !key->unreadable_.empty()) return std::nullopt;
  return key;
}

std::optional<registry_key> registry_key::read(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  registry_key key(path);
  key.parse(file.readAll());
  return key;
}

void registry_key::parse(const QByteArray &contents) {
  lines_ = contents.split('\n');
  for (qsizetype index = 0; index < lines_.size(); ++index) {
    const QString line = QString::fromUtf8(lines_[index]).trimmed();
    if (line.isEmpty() || line.startsWith(';') || line.startsWith('[')) continue;
    if (!parse_value(line, index)) unreadable_.push_back(static_cast<int>(index) + 1);
  }
}

bool registry_key::parse_value(const QString &line, qsizetype index) {
  qsizetype pos = 0;
  const std::optional<QString> name = unquote(line, pos);
  if (!name || pos >= line.size() || line[pos] != '=') return false;
  ++pos;
  registry_value value;
  if (line.mid(pos).startsWith(kDwordPrefix)) {
    const QString digits = line.mid(pos + qsizetype(sizeof kDwordPrefix) - 1);
    bool ok = false;
    const quint32 number = digits.toUInt(&ok, 16);
    if (!ok || digits.size() != kDwordDigits) return false;
    value = {value_type::dword, {}, number};
  } else {
    const std::optional<QString> text = unquote(line, pos);
    if (!text || pos != line.size()) return false;
    value = {value_type::text, *text, 0};
  }
  // A name given twice takes the later line, as reading does.
  if (entry *existing = find(*name)) {
    existing->value = std::move(value);
    existing->line = index;
  } else {
    add({*name, std::move(value), index, false});
  }
  return true;
}

// Names match as QString::compare without case does: character by
// character, each folded.
const registry_key::entry *registry_key::find(const QString &name) const {
  const auto found = index_.constFind(name.toCaseFolded());
  return found == index_.cend() ? nullptr : &entries_[*found];
}

registry_key::entry *registry_key::find(const QString &name) {
  return const_cast<entry *>(std::as_const(*this).find(name));
}

void registry_key::add(entry e) {
  index_.insert(e.name.toCaseFolded(), entries_.size());
  entries_.push_back(std::move(e));
}

std::vector<QString> registry_key::names() const {
  std::vector<QString> out;
  out.reserve(entries_.size());
  for (const entry &e : entries_) out.push_back(e.name);
  return out;
}

std::optional<registry_value> registry_key::value(const QString &name) const {
  const entry *e = find(name);
  return e != nullptr ? std::optional(e->value) : std::nullopt;
}

std::optional<int> registry_key::line_number(const QString &name) const {
  const entry *e = find(name);
  if (e == nullptr || e->line < 0) return std::nullopt;
  return static_cast<int>(e->line) + 1;
}

void registry_key::set(const QString &name, registry_value value) {
  if (entry *existing = find(name)) {
    existing->value = std::move(value);
    existing->changed = true;
  } else {
    add({name, std::move(value), -1, true});
  }
}

void registry_key::set_text(const QString &name, const QString &text) {
  set(name, {value_type::text, text, 0});
}

void registry_key::set_dword(const QString &name, quint32 number) {
  set(name, {value_type::dword, {}, number});
}

QByteArray registry_key::line_of(const QString &name, const registry_value &value) {
  QString line = quoted(name) + '=';
  if (value.type == value_type::dword) {
    line += kDwordPrefix + QString("%1").arg(value.number, kDwordDigits, 16, QChar('0'));
  } else {
    line += quoted(value.text);
  }
  return line.toUtf8();
}

bool registry_key::save() const {
  // Writing would lose the lines that could not be read: the key is left
  // for mending by hand.
  if (!unreadable_.empty()) return false;
  // The file's pieces between its line feeds, the last one what follows
  // the last feed; new values go at the end, each ending as the last line
  // of the file ends, so that a file of CR LF ends keeps them.
  QList<QByteArray> lines = lines_.isEmpty() ? QList<QByteArray>{{}} : lines_;
  const QByteArray end_of_new = lines.size() > 1 && lines[lines.size() - 2].endsWith('\r') ? "\r" : "";
  for (const entry &e : entries_) {
    if (!e.changed) continue;
    if (e.line < 0) {
      if (!lines.back().isEmpty()) {
        lines.back() += end_of_new;
        lines.push_back({});
      }
      lines.insert(lines.size() - 1, line_of(e.name, e.value) + end_of_new);
      continue;
    }
    // A line that ended in CR LF keeps its end.
    const bool crlf = lines[e.line].endsWith('\r');
    lines[e.line] = line_of(e.name, e.value) + (crlf ? "\r" : "");
  }
  const QByteArray out = lines.join('\n');
  // Written aside, synced and renamed over the key, so a crash never leaves
  // half a key; where the folder does not allow that, the key is rewritten
  // in place. The folder is synced too: a power cut after the operator's OK
  // must not take the change back.
  QSaveFile file(path_);
  file.setDirectWriteFallback(true);
  if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) return false;
  file_sync_folder(QFile::encodeName(path_).constData());
  return true;
}

}  // namespace platform
