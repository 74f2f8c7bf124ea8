#include "host/render/threadstringlist.h"

#include <QFile>
#include <QIODevice>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStringDecoder>
#include <algorithm>

namespace {

constexpr QChar kQuote = u'"';

bool is_blank(QChar c) { return c <= u' '; }

QStringList split_lines(QStringView text) {
  QStringList lines;
  qsizetype start = 0;
  qsizetype at = 0;
  while (at < text.size()) {
    const QChar c = text[at];
    if (c != u'\r' && c != u'\n') {
      ++at;
      continue;
    }
    lines.append(text.sliced(start, at - start).toString());
    at += (c == u'\r' && at + 1 < text.size() && text[at + 1] == u'\n') ? 2 : 1;
    start = at;
  }
  if (start < text.size()) lines.append(text.sliced(start).toString());
  return lines;
}

QString join_delimited(const QStringList &list, QChar delimiter) {
  QString text;
  for (qsizetype i = 0; i < list.size(); ++i) {
    if (i > 0) text += delimiter;
    const QString &entry = list[i];
    const bool quoted = entry.isEmpty() || std::any_of(entry.begin(), entry.end(), [delimiter](QChar c) {
                          return is_blank(c) || c == kQuote || c == delimiter;
                        });
    if (!quoted) {
      text += entry;
      continue;
    }
    text += kQuote;
    for (const QChar c : entry) {
      if (c == kQuote) text += kQuote;
      text += c;
    }
    text += kQuote;
  }
  return text;
}

// Blanks around entries are dropped and an unquoted blank ends an entry; a
// quoted entry runs to its closing quote (or the end), "" standing for one
// quote inside. A delimiter that ends the text adds an empty entry.
QStringList split_delimited(QStringView text, QChar delimiter) {
  QStringList list;
  qsizetype at = 0;
  const auto skip_blanks = [&] {
    while (at < text.size() && is_blank(text[at])) ++at;
  };
  skip_blanks();
  while (at < text.size()) {
    QString entry;
    if (text[at] == kQuote) {
      for (++at; at < text.size(); ++at) {
        if (text[at] == kQuote) {
          if (at + 1 == text.size() || text[at + 1] != kQuote) {
            ++at;
            break;
          }
          ++at;
        }
        entry += text[at];
      }
    } else {
      const qsizetype start = at;
      while (at < text.size() && !is_blank(text[at]) && text[at] != delimiter) ++at;
      entry = text.sliced(start, at - start).toString();
    }
    list.append(entry);
    skip_blanks();
    if (at < text.size() && text[at] == delimiter) {
      ++at;
      if (at == text.size()) list.append(QString());
      skip_blanks();
    }
  }
  return list;
}

}  // namespace

QStringList &TThreadStringList::LockList() {
  lock_.lock();
  return list_;
}

void TThreadStringList::UnlockList() { lock_.unlock(); }

int TThreadStringList::Add(const QString &text) {
  const QMutexLocker locker(&lock_);
  list_.append(text);
  return static_cast<int>(list_.size() - 1);
}

void TThreadStringList::AddStrings(const QStringList &strings) {
  const QMutexLocker locker(&lock_);
  list_.append(strings);
}

bool TThreadStringList::Delete(int index) {
  const QMutexLocker locker(&lock_);
  if (!in_range(index)) return false;
  list_.removeAt(index);
  return true;
}

void TThreadStringList::Clear() {
  const QMutexLocker locker(&lock_);
  list_.clear();
}

bool TThreadStringList::Exchange(int index1, int index2) {
  const QMutexLocker locker(&lock_);
  if (!in_range(index1) || !in_range(index2)) return false;
  list_.swapItemsAt(index1, index2);
  return true;
}

bool TThreadStringList::Insert(int index, const QString &text) {
  const QMutexLocker locker(&lock_);
  if (index < 0 || index > list_.size()) return false;
  list_.insert(index, text);
  return true;
}

bool TThreadStringList::Find(const QString &text, int &index) const {
  const QMutexLocker locker(&lock_);
  // The same order as Sort's; on an unsorted list the answer means nothing
  // but the search still stays within the list.
  qsizetype low = 0;
  qsizetype high = list_.size();
  while (low < high) {
    const qsizetype middle = low + (high - low) / 2;
    if (list_[middle] < text) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  index = static_cast<int>(low);
  return low < list_.size() && list_[low] == text;
}

int TThreadStringList::IndexOf(const QString &text) const {
  const QMutexLocker locker(&lock_);
  return static_cast<int>(list_.indexOf(text));
}

int TThreadStringList::IndexOfName(const QString &name) const {
  const QMutexLocker locker(&lock_);
  for (qsizetype i = 0; i < list_.size(); ++i) {
    const qsizetype equals = list_[i].indexOf(u'=');
    if (equals >= 0 && QStringView(list_[i]).first(equals) == name) return static_cast<int>(i);
  }
  return -1;
}

void TThreadStringList::Sort() {
  const QMutexLocker locker(&lock_);
  std::sort(list_.begin(), list_.end());
}

QString TThreadStringList::Text() const {
  const QMutexLocker locker(&lock_);
  QString text;
  for (const QString &entry : list_) {
    text += entry;
    text += u"\r\n";
  }
  return text;
}

QString TThreadStringList::GetText() const { return Text(); }

void TThreadStringList::SetText(const QString &text) {
  const QMutexLocker locker(&lock_);
  list_ = split_lines(text);
}

bool TThreadStringList::LoadFromFile(const QString &path) {
  const QMutexLocker locker(&lock_);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return false;
  set_lines(bytes);
  return true;
}

bool TThreadStringList::LoadFromStream(QIODevice &device) {
  const QMutexLocker locker(&lock_);
  if (!device.isReadable()) return false;
  set_lines(device.readAll());
  return true;
}

void TThreadStringList::set_lines(const QByteArray &utf8) {
  // The decoder drops a byte order mark at the start.
  QStringDecoder decode(QStringDecoder::Utf8);
  list_ = split_lines(QString(decode(utf8)));
}

bool TThreadStringList::SaveToFile(const QString &path) const {
  const QMutexLocker locker(&lock_);
  QSaveFile file(path);
  return file.open(QIODevice::WriteOnly) && SaveToStream(file) && file.commit();
}

bool TThreadStringList::SaveToStream(QIODevice &device) const {
  const QMutexLocker locker(&lock_);
  if (!device.isWritable()) return false;
  const QByteArray bytes = Text().toUtf8();
  return device.write(bytes) == bytes.size();
}

TThreadStringList::duplicates_mode TThreadStringList::Duplicates() const {
  const QMutexLocker locker(&lock_);
  return duplicates_;
}

void TThreadStringList::SetDuplicates(duplicates_mode mode) {
  const QMutexLocker locker(&lock_);
  duplicates_ = mode;
}

int TThreadStringList::Capacity() const {
  const QMutexLocker locker(&lock_);
  return static_cast<int>(list_.capacity());
}

void TThreadStringList::SetCapacity(int capacity) {
  const QMutexLocker locker(&lock_);
  if (capacity > 0) list_.reserve(capacity);
}

QString TThreadStringList::CommaText() const {
  const QMutexLocker locker(&lock_);
  return join_delimited(list_, u',');
}

void TThreadStringList::SetCommaText(const QString &text) {
  const QMutexLocker locker(&lock_);
  list_ = split_delimited(text, u',');
}

QChar TThreadStringList::Delimiter() const {
  const QMutexLocker locker(&lock_);
  return delimiter_;
}

void TThreadStringList::SetDelimiter(QChar delimiter) {
  const QMutexLocker locker(&lock_);
  delimiter_ = delimiter;
}

QString TThreadStringList::DelimitedText() const {
  const QMutexLocker locker(&lock_);
  return join_delimited(list_, delimiter_);
}

void TThreadStringList::SetDelimitedText(const QString &text) {
  const QMutexLocker locker(&lock_);
  list_ = split_delimited(text, delimiter_);
}

int TThreadStringList::Count() const {
  const QMutexLocker locker(&lock_);
  return static_cast<int>(list_.size());
}

QString TThreadStringList::Strings(int index) const {
  const QMutexLocker locker(&lock_);
  return in_range(index) ? list_[index] : QString();
}
