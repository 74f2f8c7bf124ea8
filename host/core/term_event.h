// Lets another process stop a program by setting a named event: a worker
// thread waits on the event and, each time it is set, queues a call of the
// owner's handler to the owner's thread; it never waits for that thread.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class term_event {
 public:
  // How long one wait lasts before the worker looks at stop_request again.
  static constexpr int kWaitSliceMs = 10000;

  term_event() = default;
  term_event(const term_event &) = delete;
  term_event &operator=(const term_event &) = delete;
  ~term_event() { terminate(); }

  // Starts listening on "name" ("Global\" + name when global). The handler
  // runs on the owner's thread, and not at all once the owner is gone.
  // False when no worker could be started.
  bool start(QObject *owner, std::function<void()> on_terminate, const std::string &name,
             bool global);
  // Ends the worker: wakes it through its own event and waits for it. The
  // wake-up queues one more handler call, which the owner receives when its
  // event loop next runs.
  void terminate();
  bool started() const { return started_.load(); }
  // The bits of every set taken so far, or-ed (platform::set_named_event).
  std::uint8_t set_bits() const { return bits_.load(); }

 private:
  void run();

  std::thread thr_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_request_{false};
  std::atomic<std::uint8_t> bits_{0};
  QObject *msghandle_ = nullptr;
  std::function<void()> on_terminate_;
  std::string eventname_;
};
