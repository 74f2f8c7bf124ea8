#include "host/render/renderer.h"

#include <QMetaObject>
#include <chrono>
#include <memory>

#include "host/render/render_page.h"
#include "host/core/log_text.h"
#include "host/core/utf16_text.h"
#include "host/platform/process.h"

namespace {

QString pages_text(int pages) { return QString::number(pages) + (pages == 1 ? " page" : " pages"); }

}  // namespace

Trenderer::Trenderer(host_log &log, QString pdf_folder, object_source objects, QObject *parent)
    : QObject(parent), log_(log), lines_(log), pdf_folder_(std::move(pdf_folder)), objects_(std::move(objects)) {
  worker_ = std::thread([this] { run(); });
  platform::name_thread(worker_.native_handle(), "renderer");
}

Trenderer::~Trenderer() {
  // The worker ends its queue, and a call to the print server it is in, at once.
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    woken_ = true;
  }
  wake_.notify_all();
  lines_.stop();
  worker_.join();
  lines_.take_the_rest();
  report_jobs_dropped();
}

// The jobs the worker never took: those that open pages are named, for
// the shop to know which vouchers did not print. The rest only had text for
// a page already open, named as it was dropped.
void Trenderer::report_jobs_dropped() {
  for (int i = 0; i < jobs.Count(); ++i) {
    const QString job = jobs.Strings(i);
    const int pages = count_page_starts(job);
    if (pages == 0) continue;
    log_.report("Render page dropped: the renderer stopped before its job was drawn (" + pages_text(pages) + ", " +
                    QString::number(job.size()) + " characters: " + logged_text(job) + ")",
                seError);
  }
}

void Trenderer::render_text(const QByteArray &utf16) { render_text(utf16le_text(utf16)); }

void Trenderer::render_text(const QString &text) {
  if (jobs.Count() >= kMaxQueuedJobs || queued_units_ + text.size() > kMaxQueuedUnits) {
    post_log("Render queue full: a page of " + QString::number(text.size()) + " characters was dropped", seError);
    return;
  }
  queued_units_ += text.size();
  jobs.Add(text);
  {
    std::lock_guard<std::mutex> hold(lock_);
    woken_ = true;
  }
  wake_.notify_one();
}

void Trenderer::setprinter(const QString &name) {
  std::lock_guard<std::mutex> hold(lock_);
  printername = name;
}

QString Trenderer::getprinter() const {
  std::lock_guard<std::mutex> hold(lock_);
  return printername;
}

double Trenderer::worker_cpu_seconds() { return platform::thread_cpu_seconds(worker_.native_handle()); }

void Trenderer::post_log(const QString &text, event_kind kind) { log_.post_log(text, kind); }

object_read Trenderer::read_object(const QByteArray &id, qint64 offset, char *into, qint64 length) {
  if (!objects_) return {};
  // The engine is the GUI thread's: the copy is made there, into this
  // thread's memory, while this thread waits, unless the renderer is being
  // stopped (the GUI thread then waits for this thread): a copy given up
  // is never made afterwards. What it costs there is the page's.
  struct handover {
    std::mutex lock;
    std::condition_variable done_signal;
    bool done = false, given_up = false;
    object_read read;
    host_log::held_lines lines;
  };
  auto copy = std::make_shared<handover>();
  QMetaObject::invokeMethod(
      this,
      [this, id, offset, into, length, copy] {
        std::lock_guard<std::mutex> hold(copy->lock);
        if (copy->given_up) return;
        const double before = platform::thread_cpu_seconds();
        // What the engine logs meanwhile is the job's, counted as its lines.
        copy->lines = log_.lines_of([&] { copy->read.size = objects_(id, offset, into, length); });
        copy->read.cpu_seconds = platform::thread_cpu_seconds() - before;
        copy->done = true;
        copy->done_signal.notify_one();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> hold(copy->lock);
  while (!copy->done_signal.wait_for(hold, std::chrono::milliseconds(50), [&] { return copy->done; })) {
    std::lock_guard<std::mutex> state(lock_);
    if (stopping_) {
      copy->given_up = true;
      return {};
    }
  }
  for (const auto &[text, kind] : copy->lines) lines_.line(render_line::trace, text, kind);
  return copy->read;
}

void Trenderer::run() {
  render_services services;
  services.read_object = [this](const QByteArray &id, qint64 offset, char *into, qint64 length) {
    return read_object(id, offset, into, length);
  };
  services.log = [this](render_line what, const QString &text, event_kind kind) { lines_.line(what, text, kind); };
  services.page_printed = [this](const QString &output) {
    QMetaObject::invokeMethod(this, [this, output] { emit page_printed(output); }, Qt::QueuedConnection);
  };
  services.stopping = &stopping_;
  render_page page(pdf_folder_, services);
  QString selected;
  bool any_selected = false;
  for (;;) {
    while (jobs.Count() > 0) {
      QString wanted;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) return;
        wanted = printername;
      }
      // A line about the printer chosen anew counts against the job that
      // first goes to it.
      lines_.begin_job();
      if (!any_selected || wanted != selected) {
        page.select_printer(wanted);
        selected = wanted;
        any_selected = true;
      }
      const QString job = jobs.Strings(0);
      try {
        // A stop ends the job after the command it is in.
        const qsizetype done = process_job(job, page);
        if (done < job.size() && stopping_) {
          const QString rest = job.mid(done);
          if (const int pages = count_page_starts(rest); pages > 0) {
            lines_.line(render_line::told,
                        "Render page dropped: the renderer stopped before the rest of its job was drawn (" +
                            pages_text(pages) + ", " + QString::number(rest.size()) + " of its " +
                            QString::number(job.size()) + " characters: " + logged_text(rest) + ")",
                        seError);
          }
        }
      } catch (const std::exception &error) {
        lines_.line(render_line::told, QString("Render job failed: ") + error.what(), seError);
      }
      lines_.end_job();
      jobs.Delete(0);
      queued_units_ -= job.size();
    }
    std::unique_lock<std::mutex> hold(lock_);
    wake_.wait_for(hold, std::chrono::milliseconds(kWakeMs), [this] { return woken_; });
    woken_ = false;
    if (stopping_) return;
  }
}
