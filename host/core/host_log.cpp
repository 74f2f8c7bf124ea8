#include "host/core/host_log.h"

#include <QFile>
#include <QScopeGuard>
#include <QTime>

#include "host/core/global.h"

namespace {
constexpr char kDebugLogFile[] = "log.txt";
constexpr char kDebugLogBackup[] = "log.bak";
constexpr char kTimeOfDay[] = "hh:mm:ss.zzz";
}  // namespace

void host_log::log_event(const QString &text, event_kind kind) {
  if (held_ != nullptr) {
    held_->emplace_back(text, kind);
    return;
  }
  if (ending_ || sink_ == nullptr) return;
  // Print activity (every byte) only while its box is ticked; the system
  // log writes what it takes to the journal, under its comms box.
  if (kind == sePrint && !sink_->log_print) return;
  sink_->LogSysEvent(text, kind);
}

host_log::held_lines host_log::lines_of(const std::function<void()> &work) {
  held_lines lines;
  held_lines *const outer = std::exchange(held_, &lines);
  const auto restore = qScopeGuard([this, outer] { held_ = outer; });
  work();
  return lines;
}

void host_log::report(const QString &text, event_kind kind) {
  if (!ending_) {
    log_event(text, kind);
    return;
  }
  write_journal_line(QTime::currentTime(), kind, one_line_text(text));
}

void host_log::post_log(const QString &text, event_kind kind) {
  // The line travels with the queued call and goes with it when this log does.
  QMetaObject::invokeMethod(
      this, [this, text, kind] { log_event(text, kind); }, Qt::QueuedConnection);
}

void host_log::append_debug_log(const QString &text) const {
  if (!debug_mode()) return;
  const QString dir = QString::fromStdString(get_data_dir());
  QFile file(dir + kDebugLogFile);
  if (file.size() > kDebugLogLimit) {
    QFile::remove(dir + kDebugLogBackup);
    QFile::rename(dir + kDebugLogFile, dir + kDebugLogBackup);
  }
  if (!file.open(QIODevice::Append)) return;
  file.write((QTime::currentTime().toString(kTimeOfDay) + ' ' + one_line_text(text) + "\r\n").toLocal8Bit());
}
