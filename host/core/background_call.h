// Runs a call that may wait on the outside world (a print-server question,
// a name look-up) on a thread of its own and hands its result to "done" on
// the receiver's thread. When the receiver is gone by then, the result is
// dropped; the thread ends on its own either way.
#pragma once

#include <QObject>
#include <QThread>
#include <memory>
#include <utility>

template <typename Work, typename Done>
void run_in_background(QObject *receiver, Work work, Done done) {
  using result_t = decltype(work());
  auto result = std::make_shared<result_t>();
  // No parent: the thread must outlive a receiver destroyed while it waits.
  QThread *thread = QThread::create([result, work = std::move(work)]() mutable { *result = work(); });
  QObject::connect(thread, &QThread::finished, receiver,
                   [result, done = std::move(done)]() mutable { done(std::move(*result)); });
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}
