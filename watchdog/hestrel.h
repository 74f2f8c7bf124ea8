// The watchdog: checks that a host process runs, starts the host from the
// watchdog's own folder when none does, backs off while it stays away, and
// ends when its stop event is set.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <string>

#include "host/term_event.h"

struct hestrel_timing {
  int first_check_ms = 1000;
  int check_ms = 10000;
  int max_ms = 1800000;
};

// The pause before the next check: the check period while the host is seen,
// else twice the last pause, at least the period and at most the maximum.
int next_check_interval(int interval_ms, bool host_seen, const hestrel_timing &timing);

class Thestrelform : public QObject {
 public:
  explicit Thestrelform(hestrel_timing timing);
  ~Thestrelform() override;

  static bool IsProcessRunning(const std::string &name);
  static bool IsHostRunning();

 private:
  void Timer1Timer();
  void OnStopMessage();

  hestrel_timing timing_;
  QTimer Timer1;
  term_event StopListener;
  bool HostSeenRunning = true;
};
