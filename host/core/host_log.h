// The host's one logging path. Lines from the GUI thread go straight to the
// system log window's log, which also writes them to the standard error
// output (the journal a service manager keeps); lines from other threads are
// posted to the GUI thread first. Once the program is ending only report()
// still writes, to the standard error output. Every line is written as one
// line (one_line_text), here and in the debug trace file.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <utility>
#include <vector>

#include "host/core/sys_log.h"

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
  // Runs "work" on the GUI thread and gives back the lines it logged there,
  // which are not logged: the caller logs them as its own, within its own
  // bound (the renderer's job that had the engine copy a picture).
  using held_lines = std::vector<std::pair<QString, event_kind>>;
  held_lines lines_of(const std::function<void()> &work);
  // From any thread: the line is logged on the GUI thread.
  void post_log(const QString &text, event_kind kind);
  // Also while the program ends (what its end did with the printer's bytes).
  void report(const QString &text, event_kind kind);
  // With "DEBUG": the line with the time of day, appended to "log.txt" in
  // the data directory, which is moved to "log.bak" when it has grown past
  // kDebugLogLimit.
  void append_debug_log(const QString &text) const;

  static constexpr qint64 kDebugLogLimit = 67108864;

 private:
  sys_log *sink_ = nullptr;
  bool ending_ = false;
  held_lines *held_ = nullptr;
};
