// The POS spool: every byte the host reads from the POS, on disk until the
// printer has taken what it caused, so that a kill -9 or a power cut loses
// at most the last moment of it and the next start passes the rest on.
//
// The file is a run of records, each checked: the POS's bytes in the order
// read, how many of them the engine (or the bypass) had taken, and the
// files of unread POS bytes taken in at the start. Appends are written on
// a thread of their own and synced at most every kSyncGap, so a byte is on
// disk within kSyncGap and one sync of its reading; in memory only until
// then. A crash tears at most the last record, which the next start leaves
// out. Emptied once everything it holds has been printed; started anew
// whole (a new file synced and renamed over the old) at the start and
// whenever it is emptied.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

class pos_spool {
 public:
  static constexpr char kFileName[] = "pos-spool.prn";
  static constexpr std::chrono::milliseconds kSyncGap{100};
  // A write that failed is tried again after this.
  static constexpr std::chrono::milliseconds kRetryGap{1000};
  // Bytes past this are not spooled until the spool is emptied: a till
  // whose printer is away all day, or that never pauses long enough for the
  // spool to empty, spools a few MiB a day; a raster coupon on each of a
  // thousand receipts about 30 MiB.
  static constexpr qint64 kMaxBytes = qint64{128} << 20;

  // What a spool holds: the POS's bytes, how many of the first of them the
  // engine (or the bypass) had taken, and the names of the files of unread
  // POS bytes it took in (each "path:device:inode:size").
  struct contents {
    QByteArray bytes;
    qint64 taken = 0;
    std::vector<std::string> absorbed;
    bool torn = false;  // a record at its end was cut short or damaged
    // A stop's mark: everything the spool caused that the printer had not
    // taken was being kept in a file of this size and check.
    std::optional<std::pair<qint64, quint32>> kept_at_stop;
  };
  static quint32 check_of(const QByteArray &bytes);
  static contents parse(const QByteArray &file);

  // Told on the writer's thread: quick, and never back into the spool.
  struct reports {
    std::function<void(const std::string &error)> failed;  // the first of a run of failures
    std::function<void()> writing_again;                    // the first write after them
  };

  pos_spool(std::string path, reports told);
  // Writes what is asked, waiting up to kEndWait; a writer held longer by
  // the disk finishes on its own.
  ~pos_spool();
  pos_spool(const pos_spool &) = delete;
  pos_spool &operator=(const pos_spool &) = delete;
  static constexpr std::chrono::milliseconds kEndWait{5000};

  // The spool starts anew with "first" (what the last run left, and what it
  // takes in now): written whole before any append. "taken_in", a file
  // whose bytes "first" holds, is removed once the spool is on disk.
  void begin(const contents &first, std::string taken_in = {});
  // Bytes read from the POS; false when they were past kMaxBytes and are
  // not spooled.
  bool append(const char *data, qsizetype size);
  // Of the bytes spooled since begin() or empty(), how many the engine or
  // the bypass has taken.
  void set_taken(qint64 taken);
  qint64 size() const;
  // Everything spooled has been printed.
  void empty();
  // A stop keeps "bytes" (what the printer has not taken of everything
  // spooled) in a file of its own: once that file holds them, the spool is
  // passed over at the next start, though the stop ended before emptying it.
  void mark_kept(const QByteArray &bytes);
  // Waits until everything asked so far is on disk; false when a write
  // failed or "limit" passed first.
  bool flush(std::chrono::milliseconds limit);

  const std::string &path() const { return path_; }

 private:
  struct state;
  std::string path_;
  std::shared_ptr<state> state_;
  qint64 size_ = 0;
  bool full_ = false;
};

// One absorbed file's identity: a second start finds the file it already took in.
std::string spool_identity(const std::string &path, qint64 device, qint64 inode, qint64 size);
