#include "host/render/render_log.h"

#include <QMetaObject>
#include <vector>

void render_log::begin_job() {
  job_lines_ = 0;
  trace_lines_ = 0;
  left_out_ = 0;
  pages_dropped_left_out_ = 0;
  errors_left_out_ = false;
}

void render_log::line(render_line what, const QString &text, event_kind kind) {
  if (what == render_line::told) {
    post(text, kind);
    return;
  }
  const bool trace = what == render_line::trace;
  if (job_lines_ < kLinesPerJob && (!trace || trace_lines_ < kTraceLinesPerJob)) {
    ++job_lines_;
    if (trace) ++trace_lines_;
    post(text, kind);
    return;
  }
  ++left_out_;
  if (what == render_line::page_dropped) ++pages_dropped_left_out_;
  errors_left_out_ = errors_left_out_ || kind == seError;
}

void render_log::end_job() {
  if (left_out_ == 0) return;
  QString summary = "Render job: " + QString::number(left_out_) + " more lines left out (at most " +
                    QString::number(kLinesPerJob) + " a job)";
  if (pages_dropped_left_out_ > 0) {
    summary += ", " + QString::number(pages_dropped_left_out_) + (pages_dropped_left_out_ == 1 ? " page" : " pages") +
               " dropped among them";
  }
  post(summary, errors_left_out_ ? seError : seInfo);
  left_out_ = 0;
  pages_dropped_left_out_ = 0;
}

void render_log::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  taken_.notify_all();
}

void render_log::take_the_rest() {
  std::deque<std::pair<QString, event_kind>> rest;
  {
    std::lock_guard<std::mutex> hold(lock_);
    rest.swap(waiting_);
  }
  for (const auto &[text, kind] : rest) log_.report(text, kind);
}

int render_log::waiting() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(waiting_.size());
}

void render_log::post(const QString &text, event_kind kind) {
  std::unique_lock<std::mutex> hold(lock_);
  taken_.wait(hold, [this] { return waiting_.size() < static_cast<std::size_t>(kMaxWaitingLines) || stopping_; });
  waiting_.emplace_back(text, kind);
  // Once stopping, the GUI thread takes them all when the worker has ended:
  // a queued call would never run, the event loop having gone. The job's
  // bound holds what waits then.
  if (stopping_) return;
  if (turn_posted_) return;
  turn_posted_ = true;
  QMetaObject::invokeMethod(this, [this] { take_turn(); }, Qt::QueuedConnection);
}

void render_log::take_turn() {
  std::vector<std::pair<QString, event_kind>> turn;
  {
    std::lock_guard<std::mutex> hold(lock_);
    while (!waiting_.empty() && turn.size() < static_cast<std::size_t>(kLinesPerTurn)) {
      turn.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    // The next turn waits behind whatever else the thread has been given.
    turn_posted_ = !waiting_.empty();
    if (turn_posted_) QMetaObject::invokeMethod(this, [this] { take_turn(); }, Qt::QueuedConnection);
  }
  taken_.notify_all();
  for (const auto &[text, kind] : turn) log_.report(text, kind);
}
