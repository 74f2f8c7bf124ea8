// The host's technical log: the last events with their kind, date and time,
// the two activity filters, the exception file and saving as a text table.
// Every event it takes also goes to the standard error output, the journal
// a service manager keeps. The window (syslogfrm.h) only shows it.
#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <deque>
#include <functional>
#include <string>

#include "host/core/log_text.h"

// The kind of a log line.
enum event_kind : quint8 { seInfo = 0, seError = 1, seComms = 2, sePrint = 3, seSlave = 4, seException = 5 };

// The text a kind shows in the log's first column.
QString event_kind_text(event_kind kind);


// Writes "hh:mm:ss.zzz Kind: text" to the standard error output; "text"
// is one line already.
void write_journal_line(const QTime &time, event_kind kind, const QString &text);

struct sys_log_row {
  QString kind;
  QString time;
  QString msg;
};

class sys_log {
 public:
  static constexpr int kMaxEvents = 200;
  static constexpr char kExceptionsFile[] = "exceptions.txt";

  using clock = std::function<QDateTime()>;

  // "data_dir" ends in a slash; exception lines go to a file in it.
  explicit sys_log(std::string data_dir, clock now = &QDateTime::currentDateTime);

  // Adds one event as one line (one_line_text) and writes it to the
  // journal; the oldest goes when the log is full. Comms events are dropped
  // unless log_comms is set.
  void LogSysEvent(const QString &msg, event_kind kind);
  // Empties the log but for one line saying so.
  void clear();
  // Appends the header and every row to "path" as quoted, comma-separated
  // lines; false when the file can be neither appended to nor created.
  bool save(const QString &path) const;

  const std::deque<sys_log_row> &rows() const { return rows_; }
  static sys_log_row header() { return {QString(), "Time", "Event"}; }

  // The two boxes of the window: log comms activity, log print activity.
  bool log_comms = false;
  bool log_print = false;

  // Called after every change of the rows.
  std::function<void()> on_change;

 private:
  void append_exception(const QDateTime &when, const QString &msg) const;

  std::string data_dir_;
  clock now_;
  std::deque<sys_log_row> rows_;
};
