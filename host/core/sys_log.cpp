#include "host/core/sys_log.h"

#include <QFile>
#include <QTime>
#include <array>
#include <cstdio>

namespace {

constexpr std::array<const char *, 6> kKindTexts{"Info", "Error", "Comms", "Print", "Slave", "Exception"};
constexpr char kTimeOfDay[] = "hh:mm:ss.zzz";
constexpr char kDateAndTime[] = "dd/MM/yy  hh:mm:ss.zzz";
constexpr char kLineEnd[] = "\r\n";

QByteArray quoted_row(const sys_log_row &row) {
  // A quote inside a cell stays as it is.
  const auto cell = [](const QString &text) { return '"' + text.toLocal8Bit() + '"'; };
  return cell(row.kind) + ',' + cell(row.time) + ',' + cell(row.msg) + kLineEnd;
}

}  // namespace


void write_journal_line(const QTime &time, event_kind kind, const QString &text) {
  const QByteArray line = (time.toString(kTimeOfDay) + ' ' + event_kind_text(kind) + ": " + text + '\n').toLocal8Bit();
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
  std::fflush(stderr);
}

QString event_kind_text(event_kind kind) {
  return kind < kKindTexts.size() ? QString(kKindTexts[kind]) : QString();
}

sys_log::sys_log(std::string data_dir, clock now) : data_dir_(std::move(data_dir)), now_(std::move(now)) {
  LogSysEvent("System Started", seInfo);
}

void sys_log::LogSysEvent(const QString &text, event_kind kind) {
  if (kind == seComms && !log_comms) return;
  const QString msg = one_line_text(text);
  const QDateTime when = now_();
  write_journal_line(when.time(), kind, msg);
  if (kind == seException) append_exception(when, msg);
  if (rows_.size() >= static_cast<std::size_t>(kMaxEvents)) rows_.pop_front();
  rows_.push_back({event_kind_text(kind), when.toString(kDateAndTime), msg});
  if (on_change) on_change();
}

void sys_log::append_exception(const QDateTime &when, const QString &msg) const {
  // Nothing is reported when this fails: that would log about logging.
  QFile file(QString::fromStdString(data_dir_) + kExceptionsFile);
  if (!file.open(QIODevice::Append)) return;
  file.write(when.toString(kTimeOfDay).toLocal8Bit() + ' ' + msg.toLocal8Bit() + kLineEnd);
}

void sys_log::clear() {
  rows_.clear();
  LogSysEvent("Log cleared", seInfo);
}

bool sys_log::save(const QString &path) const {
  QFile file(path);
  if (!file.open(QIODevice::Append)) return false;
  QByteArray text = quoted_row(header());
  for (const sys_log_row &row : rows_) text += quoted_row(row);
  return file.write(text) == text.size();
}
