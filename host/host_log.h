// The host's one logging path. Lines from the GUI thread go straight to the
// system log; lines from other threads are posted to the GUI thread first.
// Once the program is ending nothing more is logged.
#pragma once

#include <QObject>
#include <QString>

#include "host/sys_log.h"

class host_log : public QObject {
  Q_OBJECT

 public:
  explicit host_log(QObject *parent = nullptr) : QObject(parent) {}

  // The system log that shows the lines; none until its window exists.
  void set_sys_log(sys_log *log) { sink_ = log; }
  sys_log *sys_log_sink() const { return sink_; }
  // Print activity is logged only while the system log's box says so.
  bool logs_print() const { return sink_ != nullptr && sink_->log_print; }

  void set_ending() { ending_ = true; }
  bool ending() const { return ending_; }

  // From the GUI thread. Print lines are dropped unless their box is ticked.
  void log_event(const QString &text, event_kind kind);
  // From any thread: the line is logged on the GUI thread.
  void post_log(const QString &text, event_kind kind);
  // With "DEBUG": the line with the time of day, appended to "log.txt" in
  // the data directory.
  void append_debug_log(const QString &text) const;

 private:
  sys_log *sink_ = nullptr;
  bool ending_ = false;
};
