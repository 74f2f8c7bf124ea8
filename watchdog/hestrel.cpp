#include "watchdog/hestrel.h"

#include <QCoreApplication>
#include <algorithm>
#include <string_view>
#include <utility>

#include "host/core/global.h"
#include "host/platform/named_event.h"
#include "host/platform/named_mutex.h"
#include "host/platform/paths.h"
#include "host/platform/process.h"
#include "host/platform/x11_display.h"

namespace {

// How long a stop waits for a host started a moment before to take its
// lock, and how often it looks.
constexpr qint64 kStartedHostWaitMs = 10000;
constexpr int kStartedHostLookMs = 20;
// The longest pause between tries of a display that stays silent.
constexpr int kSilentDisplayMaxPauseMs = 60000;

QString seconds_text(qint64 ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1) + " s"; }

std::string display_of(const std::vector<std::string> &environment) {
  constexpr std::string_view kDisplay = "DISPLAY=";
  for (const std::string &entry : environment) {
    if (entry.starts_with(kDisplay)) return entry.substr(kDisplay.size());
  }
  return {};
}

}  // namespace

int next_check_interval(int interval_ms, bool host_seen, const hestrel_timing &timing) {
  if (host_seen) return timing.check_ms;
  const int doubled = interval_ms > timing.max_ms / 2 ? timing.max_ms : 2 * interval_ms;
  return std::max(timing.check_ms, std::min(doubled, timing.max_ms));
}

Thestrelform::Thestrelform(hestrel_timing timing, host_start host, const hestrel_log &log)
    : timing_(timing), host_(std::move(host)), log_(log) {
  display_ = display_of(host_.environment);
  if (!display_.empty() && !platform::x11_display_reachable(display_)) display_.clear();
  const host_answers::timing asking{std::clamp(timing_.give_back_keyboards_ms / 2, 100, 1000),
                                    timing_.give_back_keyboards_ms, timing_.end_silent_host_ms};
  answers_ = std::make_unique<host_answers>(asking, display_, log_, [this] {
    ended_silent_host_ = true;
    Timer1.setInterval(timing_.first_check_ms);
    Timer1.start();
  });
  StopListener.start(
      this, [this] { OnStopMessage(); }, kWatchdogStopEvent, true);
  HostSeenRunning = true;
  Timer1.setSingleShot(true);
  Timer1.setInterval(timing_.first_check_ms);
  QObject::connect(&Timer1, &QTimer::timeout, [this] { Timer1Timer(); });
  Timer1.start();
}

Thestrelform::~Thestrelform() { StopListener.terminate(); }

bool Thestrelform::IsHostRunning() { return platform::mutex_exists(kHostMutexName); }

bool Thestrelform::IsHostListening() {
  return platform::named_event_waited_on(platform::kGlobalPrefix + std::string(kHostTerminateEvent));
}

// The host is looked for often while one that was started comes up: a host
// that runs only a short while is seen all the same, so that its end is a
// host gone (started again within the period) and not a failed start (which
// doubles the pause). A host is up once it takes stop requests, at the end
// of its start: one that holds its lock and ends before (a setting it
// cannot read) has failed, and the pause before the next start grows.
void Thestrelform::Timer1Timer() {
  Timer1.stop();
  // A host that came up meanwhile (started by hand) needs no start.
  if (display_test_ && IsHostRunning()) {
    display_test_.reset();
    silent_pause_ms_ = 0;
  }
  if (display_test_) {
    try_display();
    // At a stop the display was tried for one last host.
    if (display_test_ || !ending_) {
      Timer1.start();
    } else {
      end_after_starting_host();
    }
    return;
  }
  const bool first_check = std::exchange(first_check_, false);
  const bool host_holds_lock = IsHostRunning();
  if (host_holds_lock && (HostSeenRunning || IsHostListening())) {
    if (!HostSeenRunning) {
      log_.write("The host is up (seen " + seconds_text(since_start_.elapsed()) + " after its start); next check in " +
                 seconds_text(timing_.check_ms));
    }
    HostSeenRunning = true;
    Timer1.setInterval(timing_.check_ms);
    answers_->watch();
  } else if (HostSeenRunning) {
    StartHost(first_check                          ? "no host runs"
              : std::exchange(ended_silent_host_, false) ? "the host did not answer and was ended"
                                                 : "the host has gone",
              next_check_interval(Timer1.interval(), false, timing_));
  } else if (host_holds_lock) {
    // Coming up (its display, its settings, the engine): another start
    // would only find its lock. One that ends before it listens has failed.
    Timer1.setInterval(timing_.first_check_ms);
  } else if (since_start_.elapsed() >= start_pause_ms_) {
    StartHost("the host started " + seconds_text(since_start_.elapsed()) + " ago did not come up",
              next_check_interval(start_pause_ms_, false, timing_));
  } else {
    const qint64 left = start_pause_ms_ - since_start_.elapsed();
    Timer1.setInterval(static_cast<int>(std::min<qint64>(timing_.first_check_ms, left)));
  }
  if (!ending_) Timer1.start();
}

void Thestrelform::StartHost(const QString &reason, int pause_ms) {
  answers_->stop_watching();
  if (display_.empty()) {
    start_host_process(reason, pause_ms);
    return;
  }
  display_test_.emplace(display_);
  waiting_reason_ = reason;
  waiting_pause_ms_ = pause_ms;
  try_display();
}

void Thestrelform::try_display() {
  switch (display_test_->try_once()) {
    case platform::x11_display_end_test::verdict::lives:
      display_test_.reset();
      if (silent_pause_ms_ > 0) {
        log_.write("The display " + QString::fromStdString(display_) + " answers again after " +
                   seconds_text(silent_since_.elapsed()) + ": the host is started");
        silent_pause_ms_ = 0;
      }
      start_host_process(waiting_reason_, waiting_pause_ms_);
      break;
    case platform::x11_display_end_test::verdict::try_again:
      Timer1.setInterval(platform::kDisplayTryGapMs);
      break;
    case platform::x11_display_end_test::verdict::silent:
      if (!ending_) {
        wait_for_silent_display();
        break;
      }
      display_test_.reset();
      log_.write("The display " + QString::fromStdString(display_) + " does not answer (" + waiting_reason_ +
                 "): no host can be started to pass on what the POS wrote, which waits in the POS port for the "
                 "next start; the watchdog ends");
      if (unorderly_end_.isEmpty()) unorderly_end_ = "its display did not answer";
      QCoreApplication::quit();
      break;
    case platform::x11_display_end_test::verdict::gone:
      // The session has ended: a host started now could not run, and there
      // is nothing left to keep running.
      log_.write("The display " + QString::fromStdString(display_) + " has gone (the desktop session ended; " +
                 waiting_reason_ + "): no host is started, the watchdog ends");
      ending_ = true;
      display_test_.reset();
      unorderly_end_ = "its display has gone";
      QCoreApplication::quit();
      break;
  }
}

// A host started now would wait for the display and end (a start waits
// 15 s for it), again and again: none is started while it stays
// silent, and it is tried less and less often, said once.
void Thestrelform::wait_for_silent_display() {
  hestrel_timing silent = timing_;
  silent.max_ms = std::min(kSilentDisplayMaxPauseMs, timing_.max_ms);
  silent.check_ms = std::min(timing_.check_ms, silent.max_ms);
  if (silent_pause_ms_ == 0) {
    silent_pause_ms_ = silent.check_ms;
    silent_since_.start();
    log_.write("The display " + QString::fromStdString(display_) + " takes connections but does not answer (" +
               waiting_reason_ + "): no host is started while it stays silent; it is tried again after " +
               seconds_text(silent_pause_ms_) + ", then less often, up to every " + seconds_text(silent.max_ms));
  } else {
    silent_pause_ms_ = next_check_interval(silent_pause_ms_, false, silent);
  }
  Timer1.setInterval(silent_pause_ms_);
}

void Thestrelform::start_host_process(const QString &reason, int pause_ms) {
  const bool started = platform::start_process(host_.program, host_.arguments, host_.environment, &started_host_);
  if (!started) started_host_ = 0;
  HostSeenRunning = false;
  start_pause_ms_ = pause_ms;
  since_start_.start();
  const QString next = "; next start in " + seconds_text(pause_ms) + " unless it comes up";
  log_.write(started ? "Started the host (" + reason + ")" + next
                     : "Could not start the host " + QString::fromStdString(host_.program) + " (" + reason + ")" +
                           next);
  Timer1.setInterval(std::min(timing_.first_check_ms, pause_ms));
}

// A host ending in order sets the plain bit, and has passed on what the
// POS wrote itself. /shutdown's bit alone, while no host runs (one was
// killed, and the watchdog has not started it again yet): the bytes the
// POS wrote meanwhile wait in its port, and a host started now takes them
// and is stopped by /shutdown once up.
void Thestrelform::OnStopMessage() {
  if (std::exchange(stopping_, true)) return;
  ending_ = true;
  Timer1.stop();
  answers_->stop_watching();
  stopping_mark_.create(kStoppingMutexName);
  const std::uint8_t bits = StopListener.set_bits();
  // The plain bit is a host's own orderly end.
  if ((bits & platform::kEventSet) == 0 && !(IsHostRunning() && (HostSeenRunning || IsHostListening()))) {
    stopped_without_host_ = HostSeenRunning ? "the stop came while its host was gone"
                                            : "the stop came while its host was not up (its last start, " +
                                                  seconds_text(since_start_.elapsed()) + " before, had not come up)";
  }
  const bool pass_on = (bits & kStopPassesPosInput) != 0 && (bits & platform::kEventSet) == 0;
  if (pass_on && !IsHostRunning() && !host_coming_up()) {
    log_.write("Stop requested while no host runs: a host is started to pass on what the POS wrote meanwhile, and "
               "stopped once it is up");
    StartHost("the terminal stops while no host runs", kStartedHostWaitMs);
    // The display is tried on the timer's ticks, then the end follows.
    if (display_test_) {
      Timer1.start();
      return;
    }
  }
  end_after_starting_host();
}

void Thestrelform::end_by_signal() {
  if (unorderly_end_.isEmpty() && !stopping_) unorderly_end_ = "a stop signal ended it";
  QCoreApplication::quit();
}

bool Thestrelform::host_coming_up() const {
  return !HostSeenRunning && since_start_.isValid() && since_start_.elapsed() < kStartedHostWaitMs &&
         platform::process_alive(started_host_) && !IsHostListening();
}

void Thestrelform::end_after_starting_host() {
  if (!host_coming_up()) {
    // A host started for the stop that came up passes on what the POS
    // wrote, and is stopped in order.
    if (!stopped_without_host_.isEmpty() && unorderly_end_.isEmpty() && !IsHostListening()) {
      unorderly_end_ = stopped_without_host_ + ", and no host started for it came up";
    }
    QCoreApplication::quit();
    return;
  }
  QTimer::singleShot(kStartedHostLookMs, this, [this] { end_after_starting_host(); });
}
