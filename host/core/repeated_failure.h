// A fault that repeats while something is tried again and again (a printer
// that is away, a device that refuses every write): its first failure is
// told in full, its repeats are summed up at most once an interval, and
// its end is told once, so that a log shows the fault without being
// flooded by it. The caller words the lines; this keeps the count and the
// clock (milliseconds of get_ticks(), across the wrap).
#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

class repeated_failure {
 public:
  // Repeats are summed up at most this often.
  static constexpr quint32 kSummaryIntervalMs = 60000;

  enum class report { none, first, summary };

  explicit repeated_failure(quint32 summary_interval_ms = kSummaryIntervalMs) : interval_ms_(summary_interval_ms) {}

  // One failure at "now". A reason other than the one last told is a new
  // fault, told in full.
  report failed(const QString &reason, quint32 now) { return failed(reason, now, std::nullopt); }
  // The same for a fault that holds work back ("held" units of it, such as
  // bytes for a printer): while nothing is held, and nothing was when the
  // last line was told, the repeats are only counted, for a summary would
  // tell nothing new; they are summed up once something is held.
  report failed_holding(const QString &reason, quint32 now, qint64 held) { return failed(reason, now, held); }
  // For a fault told in two wordings only: the line one failure at "now"
  // gives, if any: "first", or "still" with the repeats it sums up
  // ("... (12 more in 60 s)").
  std::optional<QString> line(const QString &reason, quint32 now, const QString &first, const QString &still);
  // What the last summary sums up: the failures since the line before it
  // and the milliseconds since that line.
  int summed_failures() const { return summed_failures_; }
  quint32 summed_ms() const { return summed_ms_; }
  // The fault is over; true when it was told, so that its end is told too.
  bool ended();
  // The next failure is told in full again (the device was set up anew);
  // the fault itself is not over.
  void tell_next_in_full() { told_ = false; }
  bool failing() const { return failing_; }

 private:
  report failed(const QString &reason, quint32 now, std::optional<qint64> held);

  const quint32 interval_ms_;
  bool failing_ = false;
  bool told_ = false;  // the fault's first line is out
  QString reason_;
  quint32 told_at_ = 0;
  std::optional<qint64> held_when_told_;
  int untold_ = 0;  // failures since the last line
  int summed_failures_ = 0;
  quint32 summed_ms_ = 0;
};
