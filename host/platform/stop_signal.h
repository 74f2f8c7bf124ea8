// SIGTERM as an orderly end: the signal only writes a byte into a socket
// pair, and the owner's thread reads it and runs the handler there.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace platform {

class stop_signal {
 public:
  stop_signal() = default;
  stop_signal(const stop_signal &) = delete;
  stop_signal &operator=(const stop_signal &) = delete;
  ~stop_signal();

  // Runs "on_stop" on the calling thread each time SIGTERM arrives. One
  // instance at a time; false when it could not be set up.
  bool install(std::function<void()> on_stop);

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> on_stop_;
};

}  // namespace platform
