// A string list that several threads use at once, as the renderer's job
// queue: every operation runs under one re-entrant lock and copies its result
// out before the lock is left. Nothing in here waits for anything but that
// lock. Comparisons are case-sensitive.
#pragma once

#include <QByteArray>
#include <QChar>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

class QIODevice;

class TThreadStringList {
 public:
  // What a sorted list would do with an equal string. Kept as a setting only:
  // this list is never sorted on its own, so Add keeps every equal string.
  enum duplicates_mode { dup_ignore, dup_accept, dup_error };

  TThreadStringList() = default;
  TThreadStringList(const TThreadStringList &) = delete;
  TThreadStringList &operator=(const TThreadStringList &) = delete;

  // Enters the lock and leaves it entered: the caller works on the list
  // itself until UnlockList. The same thread may call the operations below
  // meanwhile; other threads wait.
  QStringList &LockList();
  void UnlockList();

  // The index of the new entry.
  int Add(const QString &text);
  void AddStrings(const QStringList &strings);
  // An index out of range changes nothing and gives false.
  bool Delete(int index);
  void Clear();
  bool Exchange(int index1, int index2);
  // Inserting at Count() appends.
  bool Insert(int index, const QString &text);

  // Binary search, so only meaningful once Sort has run: true when found,
  // with index where the text is (its first place) or would go.
  bool Find(const QString &text, int &index) const;
  int IndexOf(const QString &text) const;
  // The first entry "name=value" with this name (the part before its first
  // '='); -1 when none.
  int IndexOfName(const QString &name) const;
  void Sort();

  // One line per entry, each ending in CR LF.
  QString Text() const;
  QString GetText() const;
  // Splits at CR LF, LF or CR; a line break at the end ends the last line.
  void SetText(const QString &text);

  // The entries become the lines of the file or device (UTF-8); false, and
  // the entries unchanged, when it cannot be read.
  bool LoadFromFile(const QString &path);
  bool LoadFromStream(QIODevice &device);
  // Writes the entries as Text in UTF-8. A file is replaced only once it is
  // written whole.
  bool SaveToFile(const QString &path) const;
  bool SaveToStream(QIODevice &device) const;

  duplicates_mode Duplicates() const;
  void SetDuplicates(duplicates_mode mode);
  int Capacity() const;
  void SetCapacity(int capacity);

  // The entries joined by commas; an entry holding a blank, a control
  // character, a double quote or the delimiter is quoted, with inner quotes
  // doubled, and an empty one is "". Reading splits at the delimiter and at
  // unquoted blanks and control characters.
  QString CommaText() const;
  void SetCommaText(const QString &text);
  // The same with Delimiter in place of the comma.
  QChar Delimiter() const;
  void SetDelimiter(QChar delimiter);
  QString DelimitedText() const;
  void SetDelimitedText(const QString &text);

  int Count() const;
  // A copy of the entry; empty when the index is out of range.
  QString Strings(int index) const;

 private:
  bool in_range(int index) const { return index >= 0 && index < list_.size(); }
  // Replaces the entries with the lines of UTF-8 text; the lock is held.
  void set_lines(const QByteArray &utf8);

  mutable QRecursiveMutex lock_;
  QStringList list_;
  duplicates_mode duplicates_ = dup_ignore;
  QChar delimiter_ = u',';
};
