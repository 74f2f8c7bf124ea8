#include "host/host_log.h"

#include <QFile>
#include <QTime>
#include <cstdio>

#include "host/global.h"

namespace {
constexpr char kDebugLogFile[] = "log.txt";
constexpr char kDebugLogBackup[] = "log.bak";
constexpr char kTimeOfDay[] = "hh:mm:ss.zzz";

void write_stderr(const QString &text, event_kind kind) {
  const QByteArray line =
      (QTime::currentTime().toString(kTimeOfDay) + ' ' + event_kind_text(kind) + ": " + text + '\n').toLocal8Bit();
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
  std::fflush(stderr);
}

}  // namespace

void host_log::log_event(const QString &text, event_kind kind) {
  if (ending_ || sink_ == nullptr) return;
  // What the window would drop, the journal drops too: print activity
  // (every byte) and comms activity unless their boxes are ticked.
  if (kind == sePrint && !sink_->log_print) return;
  if (kind != seComms || sink_->log_comms) write_stderr(text, kind);
  sink_->LogSysEvent(text, kind);
}

void host_log::report(const QString &text, event_kind kind) {
  if (!ending_) {
    log_event(text, kind);
    return;
  }
  write_stderr(text, kind);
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
  file.write((QTime::currentTime().toString(kTimeOfDay) + ' ' + text + "\r\n").toLocal8Bit());
}
