// The raw print queue output: printer bytes gathered into one buffer and
// written as raw documents to a queue of the print system. A document stays
// open while data keeps coming and is ended after the idle time-out; a queue
// that fails is tried again 5 s later with every byte kept.
//
// The print server's calls block (for seconds when it does not answer), so
// the machine and its printer live on a worker thread of their own. Every
// call here is made on the owner's thread and returns at once: the bytes,
// the queue name and the state are shared under a lock that no print server
// call is made under.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

#include "host/core/sys_log.h"

class QThread;
class raw_print_worker;
struct raw_print_buffers;

class raw_print_machine : public QObject {
  Q_OBJECT

 public:
  // Bytes gathered for one write, the waits of the machine, the size at
  // which an open document is ended early (it is kept until the queue has
  // taken it whole) and the idle time after which a document ends.
  static constexpr qsizetype kWinPrnBufBytes = 10000;
  static constexpr int kWinPrnWriteWaitMs = 200;
  static constexpr int kWinPrnRetryTimerMs = 1000;
  static constexpr quint32 kWinPrnRetryMs = 5000;
  static constexpr qsizetype kWinPrnMaxDocBytes = 1 << 20;
  static constexpr int kWinPrnTimeoutMs = 500;
  // How long the end waits for the open document to be ended.
  static constexpr unsigned long kEndWaitMs = 1000;

  enum win_prn_states { winIdle, winOpen, winWrite, winWaitWrite, winRetry, winRetryWait };

  explicit raw_print_machine(QObject *parent = nullptr);
  ~raw_print_machine() override;
  // Ends the machine: an open document is ended, so what it holds is
  // printed, waiting at most kEndWaitMs; a worker still held by the print
  // server then is left to finish on its own. Returns the bytes not known
  // to be printed: the open document's when it could not be ended, then
  // those still waiting. Nothing else may be called afterwards.
  QByteArray finish();
  raw_print_machine(const raw_print_machine &) = delete;
  raw_print_machine &operator=(const raw_print_machine &) = delete;

  // The queue the next open uses.
  void set_queue(const QString &name);
  // Bytes the waiting buffer still takes.
  qsizetype room() const;
  // Appends bytes for the next write; the caller keeps to room().
  void put(const QByteArray &bytes);
  // Asks for one step of the machine on the worker; steps asked for and not
  // yet run count once.
  void service();
  // The idle time after which an open document is ended.
  void set_idle_timeout(int ms);

  win_prn_states state() const;
  // Bytes waiting, being written and written into the open document.
  qsizetype buffered() const;

 signals:
  // The machine's log lines, delivered on the owner's thread.
  void log(const QString &text, event_kind kind);
  // A step failed (the queue could not be opened, a document started,
  // written or ended): the line telling which, at every failure; the
  // owner sums them up.
  void failed(const QString &text, event_kind kind);
  // After failures, everything kept has been printed: "sent" bytes.
  void printing_again(qint64 sent);

 private:
  std::shared_ptr<raw_print_buffers> buffers_;
  QThread *thread_;
  raw_print_worker *worker_;  // deletes itself when the thread ends
};
