#include "host/render/renderer.h"

#include <QMetaObject>
#include <chrono>
#include <future>

#include "host/render/render_page.h"
#include "host/core/utf16_text.h"
#include "host/platform/process.h"

Trenderer::Trenderer(host_log &log, QString pdf_folder, object_source objects, QObject *parent)
    : QObject(parent), log_(log), lines_(log), pdf_folder_(std::move(pdf_folder)), objects_(std::move(objects)) {
  worker_ = std::thread([this] { run(); });
}

Trenderer::~Trenderer() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    woken_ = true;
  }
  wake_.notify_all();
  lines_.stop();
  worker_.join();
  lines_.take_the_rest();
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

QByteArray Trenderer::fetch_object(const QByteArray &id) {
  if (!objects_) return {};
  // The engine is the GUI thread's: ask there and wait, unless the
  // renderer is being stopped (the GUI thread then waits for this thread).
  auto answer = std::make_shared<std::promise<QByteArray>>();
  std::future<QByteArray> result = answer->get_future();
  QMetaObject::invokeMethod(
      this, [this, id, answer] { answer->set_value(objects_(id)); }, Qt::QueuedConnection);
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return {};
  }
  return result.get();
}

void Trenderer::run() {
  render_services services;
  services.fetch_object = [this](const QByteArray &id) { return fetch_object(id); };
  services.log = [this](const QString &text, event_kind kind) { lines_.line(text, kind); };
  services.report = [this](const QString &text, event_kind kind) { lines_.report(text, kind); };
  services.page_printed = [this](const QString &output) {
    QMetaObject::invokeMethod(this, [this, output] { emit page_printed(output); }, Qt::QueuedConnection);
  };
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
      if (!any_selected || wanted != selected) {
        page.select_printer(wanted);
        selected = wanted;
        any_selected = true;
      }
      const QString job = jobs.Strings(0);
      lines_.begin_job();
      try {
        process_job(job, page);
      } catch (const std::exception &error) {
        lines_.report(QString("Render job failed: ") + error.what(), seError);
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
