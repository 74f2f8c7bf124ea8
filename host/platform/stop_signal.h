// SIGTERM, SIGINT (Ctrl-C) and SIGHUP (the terminal closed) as an orderly
// end: the signal only writes a byte into a socket pair, and the owner's
// thread reads it and runs the handler there. SIGINT and SIGHUP that the
// program was started with ignored (a background job, nohup) stay ignored.
// SIGPIPE ends nothing: a log line to an output whose reader has gone (a
// pipe to tee ended by the same Ctrl-C) fails, and the program goes on to
// its orderly end.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

class stop_signal {
 public:
  stop_signal() = default;
  stop_signal(const stop_signal &) = delete;
  stop_signal &operator=(const stop_signal &) = delete;
  ~stop_signal();

  // Runs "on_stop" on the calling thread each time a stop signal arrives.
  // One instance at a time; false when it could not be set up.
  bool install(std::function<void()> on_stop);
  // The last stop signal that arrived (SIGTERM, SIGINT or SIGHUP); 0 before one.
  int last_signal() const { return last_signal_; }

 private:
  struct taken_signal {
    int number;
    struct sigaction before;
  };

  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> on_stop_;
  std::vector<taken_signal> taken_;
  int last_signal_ = 0;
};

}  // namespace platform
