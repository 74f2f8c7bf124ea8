#include "host/printing/raw_print_machine.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "host/core/global.h"
#include "host/core/log_text.h"
#include "host/platform/raw_printer.h"

namespace {

using machine = raw_print_machine;

constexpr char kDocName[] = "Raw Print";

}  // namespace

// What the owner and the worker share, held by both: the owner can still take
// the unprinted bytes when it stops waiting for a worker held by the print
// server, whenever that worker ends.
struct raw_print_buffers {
  std::mutex lock;
  QString queue;
  QByteArray waiting;  // for the next write
  QByteArray doc;      // written into the open document, kept until it ends
};

// The machine on its worker thread. The owner's calls reach it only through
// the shared buffers and the atomics; everything else is the worker's.
class raw_print_worker : public QObject {
  Q_OBJECT

 public:
  using win_prn_states = machine::win_prn_states;
  using enum machine::win_prn_states;

  explicit raw_print_worker(std::shared_ptr<raw_print_buffers> buffers) : buffers_(std::move(buffers)) {
    QObject::connect(&WinPrnTimer, &QTimer::timeout, this, [this] { WinPrnTimerTimer(); });
  }

  // The owner's side.
  void set_queue(const QString &name) {
    const std::lock_guard<std::mutex> hold(lock_);
    queue_ = name;
  }
  qsizetype room() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return std::max<qsizetype>(0, machine::kWinPrnBufBytes - winPrn_buf.size());
  }
  void put(const QByteArray &bytes) {
    const std::lock_guard<std::mutex> hold(lock_);
    winPrn_buf += bytes;
  }
  void service() {
    if (service_asked_.exchange(true)) return;
    QMetaObject::invokeMethod(this, [this] { asked_service(); }, Qt::QueuedConnection);
  }
  void end() {
    QMetaObject::invokeMethod(this, [this] { end_doc_and_quit(); }, Qt::QueuedConnection);
  }
  void set_idle_timeout(int ms) {
    winPrn_Timeout.store(ms);
    // The idle time counts again from now.
    QMetaObject::invokeMethod(this, [this] { winPrn_Time = get_ticks(); }, Qt::QueuedConnection);
  }
  win_prn_states state() const { return winPrn_state.load(); }
  qsizetype buffered() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return winPrn_buf.size() + winPrn_doc.size();
  }

 signals:
  void log(const QString &text, event_kind kind);
  void failed(const QString &text, event_kind kind);
  void printing_again(qint64 sent);

 private:
  void asked_service() {
    service_asked_.store(false);
    winprn_service();
  }
  void WinPrnTimerTimer() {
    WinPrnTimer.stop();
    winprn_service();
  }
  void winprn_set_state(win_prn_states state) {
    winPrn_state.store(state);
    winPrn_Time = get_ticks();
  }
  // A step failed: "text" tells which, of kind "kind".
  void winprn_failed(const QString &text, event_kind kind);
  void winprn_service();
  // A document was ended and printed: "bytes" of it.
  void winprn_printed(qsizetype bytes);
  void end_doc_and_quit();

  std::shared_ptr<raw_print_buffers> buffers_;
  std::mutex &lock_ = buffers_->lock;
  QString &queue_ = buffers_->queue;
  QByteArray &winPrn_buf = buffers_->waiting;
  QByteArray &winPrn_doc = buffers_->doc;
  std::atomic<bool> service_asked_{false};
  std::atomic<int> winPrn_Timeout{machine::kWinPrnTimeoutMs};
  std::atomic<win_prn_states> winPrn_state{winIdle};

  platform::raw_printer winPrn_printer;
  bool winPrn_active = false;
  quint32 winPrn_Time = 0;
  // Since a step failed and until all that was kept has been printed.
  bool failing_ = false;
  qint64 printed_since_failure_ = 0;
  QTimer WinPrnTimer{this};
};

// The open document is gone with the printer: what it held goes back in
// front of the bytes still waiting, to be written again.
void raw_print_worker::winprn_failed(const QString &text, event_kind kind) {
  if (!failing_) printed_since_failure_ = 0;
  failing_ = true;
  emit failed(text, kind);
  winPrn_printer.close();
  winPrn_active = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    winPrn_buf.prepend(winPrn_doc);
    winPrn_doc.clear();
  }
  winprn_set_state(winRetry);
}

void raw_print_worker::winprn_service() {
  for (bool again = true; again;) {
    again = false;
    switch (winPrn_state.load()) {
      case winIdle: {
        QString queue;
        {
          const std::lock_guard<std::mutex> hold(lock_);
          if (winPrn_buf.isEmpty()) return;
          queue = queue_;
        }
        again = true;
        if (!winPrn_active) {
          if (!winPrn_printer.open(queue.toStdString())) {
            winprn_failed("QFailed to open printer : " + logged_text(queue), seError);
            break;
          }
          winPrn_active = true;
        }
        if (!winPrn_printer.start_doc(kDocName)) {
          winprn_failed("QStart Doc Failed, Retry (" + QString::number(winPrn_printer.last_error()) + ")", seInfo);
          break;
        }
        emit log("QStart Doc", seInfo);
        // A raw document of this print system has no pages to start.
        winprn_set_state(winWrite);
        break;
      }
      case winWrite: {
        // The bytes stay waiting while they are written: the owner may add
        // more behind them, and a failure keeps them all.
        QByteArray bytes;
        {
          const std::lock_guard<std::mutex> hold(lock_);
          bytes = winPrn_buf;
        }
        if (winPrn_printer.write(bytes.constData(), static_cast<std::size_t>(bytes.size()))) {
          {
            const std::lock_guard<std::mutex> hold(lock_);
            winPrn_doc += bytes;
            winPrn_buf.remove(0, bytes.size());
          }
          winprn_set_state(winWaitWrite);
          WinPrnTimer.start(machine::kWinPrnWriteWaitMs);
        } else {
          winprn_failed("QWrite Failed, Retry (" + QString::number(winPrn_printer.last_error()) + ")", seInfo);
        }
        again = true;
        break;
      }
      case winWaitWrite: {
        bool waiting = false;
        {
          const std::lock_guard<std::mutex> hold(lock_);
          waiting = !winPrn_buf.isEmpty();
        }
        if (waiting && winPrn_doc.size() < machine::kWinPrnMaxDocBytes) {
          winPrn_state.store(winWrite);
          again = true;
        } else if (ticks_since(winPrn_Time) > static_cast<quint32>(winPrn_Timeout.load()) ||
                   winPrn_doc.size() >= machine::kWinPrnMaxDocBytes) {
          winprn_set_state(winIdle);
          emit log("QEnd Doc", seInfo);
          if (winPrn_printer.end_doc()) {
            qsizetype printed = 0;
            {
              const std::lock_guard<std::mutex> hold(lock_);
              printed = winPrn_doc.size();
              winPrn_doc.clear();
              again = !winPrn_buf.isEmpty();
            }
            winprn_printed(printed);
          } else {
            // Unlike a spooler's, this document is only printed once ended:
            // when that fails, it is sent again.
            winprn_failed("QEnd Doc Failed, Retry (" + QString::number(winPrn_printer.last_error()) + ")", seInfo);
            again = true;
          }
        } else {
          WinPrnTimer.start(machine::kWinPrnWriteWaitMs);
        }
        break;
      }
      case winRetry:
        winprn_set_state(winRetryWait);
        WinPrnTimer.start(machine::kWinPrnRetryTimerMs);
        break;
      case winRetryWait:
        if (ticks_since(winPrn_Time) > machine::kWinPrnRetryMs) {
          winprn_set_state(winIdle);
          WinPrnTimer.start(machine::kWinPrnRetryTimerMs);
          again = true;
        }
        break;
      case winOpen:
        return;
    }
  }
}

void raw_print_worker::winprn_printed(qsizetype bytes) {
  if (!failing_) return;
  printed_since_failure_ += bytes;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!winPrn_buf.isEmpty()) return;  // kept bytes still wait
  }
  failing_ = false;
  emit printing_again(printed_since_failure_);
}

// Runs after every step asked for before it. What an open document holds
// is printed rather than dropped; the bytes still waiting are not written.
void raw_print_worker::end_doc_and_quit() {
  WinPrnTimer.stop();
  if (winPrn_printer.doc_open() && winPrn_printer.end_doc()) {
    const std::lock_guard<std::mutex> hold(lock_);
    winPrn_doc.clear();
  }
  winPrn_printer.close();
  thread()->quit();
}

raw_print_machine::raw_print_machine(QObject *parent)
    : QObject(parent),
      buffers_(std::make_shared<raw_print_buffers>()),
      thread_(new QThread),
      worker_(new raw_print_worker(buffers_)) {
  thread_->setObjectName("raw print queue");
  worker_->moveToThread(thread_);
  QObject::connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
  QObject::connect(worker_, &raw_print_worker::log, this, &raw_print_machine::log, Qt::QueuedConnection);
  QObject::connect(worker_, &raw_print_worker::failed, this, &raw_print_machine::failed, Qt::QueuedConnection);
  QObject::connect(worker_, &raw_print_worker::printing_again, this, &raw_print_machine::printing_again,
                   Qt::QueuedConnection);
  thread_->start();
}

raw_print_machine::~raw_print_machine() { finish(); }

QByteArray raw_print_machine::finish() {
  if (thread_ == nullptr) return {};
  QThread *thread = std::exchange(thread_, nullptr);
  worker_->end();
  if (!thread->wait(kEndWaitMs)) {
    // The print server holds the worker in a call. It is left to end on its
    // own; its thread is deleted once it has (a QThread deleted while it
    // runs would abort the program).
    if (QCoreApplication *app = QCoreApplication::instance()) {
      QObject::connect(thread, &QThread::finished, app, [thread = QPointer<QThread>(thread)] { delete thread.data(); });
    }
    if (thread->isFinished()) delete thread;
  } else {
    delete thread;
  }
  const std::lock_guard<std::mutex> hold(buffers_->lock);
  QByteArray unprinted = buffers_->doc + buffers_->waiting;
  buffers_->doc.clear();
  buffers_->waiting.clear();
  return unprinted;
}

// After finish() the worker is gone: the calls do nothing.
void raw_print_machine::set_queue(const QString &name) {
  if (thread_ != nullptr) worker_->set_queue(name);
}
qsizetype raw_print_machine::room() const { return thread_ != nullptr ? worker_->room() : 0; }
void raw_print_machine::put(const QByteArray &bytes) {
  if (thread_ != nullptr) worker_->put(bytes);
}
void raw_print_machine::service() {
  if (thread_ != nullptr) worker_->service();
}
void raw_print_machine::set_idle_timeout(int ms) {
  if (thread_ != nullptr) worker_->set_idle_timeout(ms);
}
raw_print_machine::win_prn_states raw_print_machine::state() const {
  return thread_ != nullptr ? worker_->state() : winIdle;
}
qsizetype raw_print_machine::buffered() const { return thread_ != nullptr ? worker_->buffered() : 0; }

#include "raw_print_machine.moc"
