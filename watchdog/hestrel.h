// The watchdog: checks that the host holds its single-instance lock, starts
// the host from the watchdog's own folder the way it was first started when
// none does, backs off while the hosts it starts do not come up, and ends
// when its stop event is set, or when the display of its session has gone
// by the time a host would be started (its server cannot be reached for a
// few seconds: one that refuses a client lives). While that display takes
// connections and never answers, no host is started. A host that is up and
// stops answering has its keyboards given back, then is ended and started
// again (host_answers).
#pragma once

#include <sys/types.h>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/term_event.h"
#include "host/platform/named_mutex.h"
#include "host/platform/x11_display.h"
#include "watchdog/hestrel_log.h"
#include "watchdog/host_answers.h"

struct hestrel_timing {
  // The first check after the watchdog's start, and the checks while a
  // host it started comes up.
  int first_check_ms = 1000;
  // The checks while the host runs.
  int check_ms = 10000;
  int max_ms = 1800000;
  // While the host does not answer: when its keyboards are given back to
  // the desktop, and when it is ended to be started again.
  int give_back_keyboards_ms = 3000;
  int end_silent_host_ms = 45000;
};

// The pause before the next check: the check period while the host is seen,
// else twice the last pause, at least the period and at most the maximum.
// After a start it is the time the host has to come up before the next one.
int next_check_interval(int interval_ms, bool host_seen, const hestrel_timing &timing);

// How the host is started: its program with its arguments and environment.
struct host_start {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

class Thestrelform : public QObject {
 public:
  Thestrelform(hestrel_timing timing, host_start host, const hestrel_log &log);
  ~Thestrelform() override;

  // Whether a host holds the single-instance lock in this account's runtime
  // folder. A process of the host's name that does not hold it (another
  // user's, another installation's, a copy under test) does not count.
  static bool IsHostRunning();
  // Whether the host takes stop requests: it has come up.
  static bool IsHostListening();

  // Empty when the watchdog ends in an orderly stop of the terminal (its
  // event came while its host was up); else why it ends.
  QString unorderly_end() const { return unorderly_end_; }
  // A stop signal ends it.
  void end_by_signal();

 private:
  void Timer1Timer();
  // Starts the host unless the display has gone; while that is not yet
  // known, the display is tried again on the timer's next ticks.
  void StartHost(const QString &reason, int pause_ms);
  void start_host_process(const QString &reason, int pause_ms);
  // A try of the display while a start waits on it.
  void try_display();
  // The display takes connections and says nothing: the next try waits longer.
  void wait_for_silent_display();
  void OnStopMessage();
  // A host it started a moment ago is not up yet.
  bool host_coming_up() const;
  // At a stop: a host started a moment ago that is not up yet would run on
  // with nobody to stop it, so the watchdog ends once it is (and
  // /shutdown, which waits for the watchdog, finds it) or has gone.
  void end_after_starting_host();

  hestrel_timing timing_;
  host_start host_;
  const hestrel_log &log_;
  QTimer Timer1;
  term_event StopListener;
  // Seen since the last start (and taken for seen before the first check).
  bool HostSeenRunning = true;
  bool first_check_ = true;
  // Since the last start, and how long that host has to come up.
  QElapsedTimer since_start_;
  int start_pause_ms_ = 0;
  pid_t started_host_ = 0;
  // The host's display (DISPLAY of its environment), when it answered at
  // the watchdog's start: its end is the end of the desktop session, where
  // no host can run any more.
  std::string display_;
  // While the display could not be reached: its test, and the start that waits on it.
  std::optional<platform::x11_display_end_test> display_test_;
  QString waiting_reason_;
  int waiting_pause_ms_ = 0;
  // While the display stays silent: the pause before its next try, and since when.
  int silent_pause_ms_ = 0;
  QElapsedTimer silent_since_;
  std::unique_ptr<host_answers> answers_;
  // The host was ended for it did not answer: the reason of the next start.
  bool ended_silent_host_ = false;
  // Why the stop came with no host up, until a host started for it comes up.
  QString stopped_without_host_;
  QString unorderly_end_;
  bool ending_ = false;
  bool stopping_ = false;
  // Held from the stop on: a stop of the terminal is under way.
  platform::named_mutex stopping_mark_;
};
