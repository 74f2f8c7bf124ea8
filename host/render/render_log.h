// The renderer's log lines on their way from its worker to the GUI thread's
// log. Every line a job causes counts against its bound: a job writes at
// most kLinesPerJob lines, of them at most kTraceLinesPerJob that trace its
// commands as they run (and the engine's lines while its pictures are
// copied), so that the lines telling what became of its commands and pages
// find room; the rest are counted and summed up in one line at its end.
// Only why a job was cut short and the pages a stop drops are always told,
// each once. The lines wait in one list that the GUI thread empties
// kLinesPerTurn at a time, a queued call a turn, so that its timers and the
// POS's ports are served between turns; the worker waits while
// kMaxWaitingLines have not been taken.
#pragma once

#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "host/core/host_log.h"

// What a line of a job tells.
enum class render_line {
  trace,         // a command as it runs, the engine's lines while a picture is copied
  outcome,       // what became of a command or a page: an error, a page written
  page_dropped,  // a page of the job that was dropped or never opened
  told,          // always told, at most once a job: why the job was cut short,
                 // or a page the renderer's stop drops
};

class render_log : public QObject {
  Q_OBJECT

 public:
  static constexpr int kLinesPerJob = 50;
  static constexpr int kTraceLinesPerJob = 40;
  static constexpr int kLinesPerTurn = 64;
  static constexpr int kMaxWaitingLines = 1024;

  // Made on the GUI thread, whose log takes the lines.
  explicit render_log(host_log &log) : log_(log) {}

  // The worker's side.
  void begin_job();
  void line(render_line what, const QString &text, event_kind kind);
  // Sums up what the job left out.
  void end_job();

  // The GUI thread no longer takes turns (the renderer is being stopped):
  // the worker waits no more, and its lines wait for take_the_rest.
  void stop();
  // The GUI thread's side, once the worker has ended: the lines still
  // waiting go to the log at once, or to the journal once the host ends.
  void take_the_rest();

  // Lines the GUI thread has yet to take.
  int waiting();

 private:
  void post(const QString &text, event_kind kind);
  void take_turn();

  host_log &log_;
  // The job's count; the worker's alone.
  int job_lines_ = 0;
  int trace_lines_ = 0;
  int left_out_ = 0;
  int pages_dropped_left_out_ = 0;
  bool errors_left_out_ = false;

  std::mutex lock_;
  std::condition_variable taken_;
  std::deque<std::pair<QString, event_kind>> waiting_;
  bool turn_posted_ = false;
  bool stopping_ = false;
};
