#include "host/core/term_event.h"

#include <QMetaObject>

#include "host/platform/named_event.h"
#include "host/platform/paths.h"

bool term_event::start(QObject *owner, std::function<void()> on_terminate, const std::string &name,
                       bool global) {
  if (started_.load()) return true;
  msghandle_ = owner;
  on_terminate_ = std::move(on_terminate);
  stop_request_ = false;
  eventname_ = global ? platform::kGlobalPrefix + name : name;
  started_ = true;
  try {
    thr_ = std::thread(&term_event::run, this);
  } catch (const std::system_error &) {
    started_ = false;
    return false;
  }
  // The worker may already have ended (its event could not be made); it was started.
  return true;
}

void term_event::run() {
  platform::named_event event;
  // Without its event the worker ends at once rather than spin on a failing wait.
  if (event.create(eventname_)) {
    while (!stop_request_.load()) {
      std::uint8_t bits = 0;
      const platform::wait_result result = event.wait(kWaitSliceMs, &bits);
      if (result == platform::wait_result::failed) break;
      if (result == platform::wait_result::set) {
        // Before the call is queued: the handler reads them.
        bits_ |= bits;
        stop_request_ = true;
        QMetaObject::invokeMethod(msghandle_, on_terminate_, Qt::QueuedConnection);
      }
    }
  }
  event.close();
  started_ = false;
}

void term_event::terminate() {
  if (!thr_.joinable()) return;
  // The worker takes the set and queues the one last call; a worker that
  // cannot be reached has no event yet, or none at all, and is only told to
  // stop.
  if (started_.load() && !platform::set_named_event(eventname_)) stop_request_ = true;
  thr_.join();
}
