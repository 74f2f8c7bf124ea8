// The renderer: one worker thread that prints the engine's rendered pages
// (and the settings dialog's test page) on the promotional printer. Jobs are
// texts in the render language, queued from the GUI thread and taken in
// order by the worker, which lays the pages out and prints them itself:
// the GUI thread never waits for the print system. The page state outlives
// a job, so one job may open a page that a later one prints.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "host/core/host_log.h"
#include "host/render/page_pictures.h"
#include "host/render/render_log.h"
#include "host/render/threadstringlist.h"

class Trenderer : public QObject {
  Q_OBJECT

 public:
  // A flood of pages from the engine is cut off here, not in memory.
  static constexpr int kMaxQueuedJobs = 1000;
  static constexpr qsizetype kMaxQueuedUnits = 16 * 1024 * 1024;
  // The worker looks at its queue at least this often.
  static constexpr int kWakeMs = 1000;

  // Copies at most "length" bytes of the engine object a page's IMAGE
  // names, from "offset", into "into": on the GUI thread, a piece at a
  // time. The object's size, or -1 when the engine holds none.
  using object_source = std::function<qint64(const QByteArray &id, qint64 offset, char *into, qint64 length)>;

  // PDF pages (no promotional printer) go to "pdf_folder". The worker
  // starts at once.
  Trenderer(host_log &log, QString pdf_folder, object_source objects, QObject *parent = nullptr);
  ~Trenderer() override;
  Trenderer(const Trenderer &) = delete;
  Trenderer &operator=(const Trenderer &) = delete;

  // A job as UTF-16 code units, low byte first (an odd last byte is
  // ignored). Any thread; returns at once.
  void render_text(const QByteArray &utf16);
  void render_text(const QString &text);

  // The promotional printer's queue for pages opened from now on; empty for
  // PDF files. A queue the print system does not know keeps the printer.
  void setprinter(const QString &name);
  QString getprinter() const;

  // Jobs waiting or being drawn.
  int queued() const { return jobs.Count(); }
  // Log lines of the jobs done that the GUI thread has yet to take.
  int lines_waiting() { return lines_.waiting(); }
  // The CPU time the worker has spent, in seconds.
  double worker_cpu_seconds();

 signals:
  // A page has been printed: on the queue named, or into the PDF file.
  void page_printed(const QString &output);

 private:
  void run();
  object_read read_object(const QByteArray &id, qint64 offset, char *into, qint64 length);
  void post_log(const QString &text, event_kind kind);
  void report_jobs_dropped();

  host_log &log_;
  render_log lines_;
  QString pdf_folder_;
  object_source objects_;
  TThreadStringList jobs;
  std::atomic<qsizetype> queued_units_{0};

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool woken_ = false;  // the wake event; reset when the worker sees it
  // Set under the lock; atomic, so that a call to the print server reads it
  // without the lock.
  std::atomic<bool> stopping_{false};
  QString printername;

  std::thread worker_;
};
