#include "watchdog/hestrel.h"

#include <QCoreApplication>
#include <algorithm>

#include "host/global.h"
#include "host/platform/named_mutex.h"
#include "host/platform/process.h"

int next_check_interval(int interval_ms, bool host_seen, const hestrel_timing &timing) {
  if (host_seen) return timing.check_ms;
  const int doubled = interval_ms > timing.max_ms / 2 ? timing.max_ms : 2 * interval_ms;
  return std::max(timing.check_ms, std::min(doubled, timing.max_ms));
}

Thestrelform::Thestrelform(hestrel_timing timing, host_start host) : timing_(timing), host_(std::move(host)) {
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

void Thestrelform::Timer1Timer() {
  Timer1.stop();
  if (IsHostRunning()) {
    HostSeenRunning = true;
  } else {
    platform::start_process(host_.program, host_.arguments, host_.environment);
    HostSeenRunning = false;
  }
  Timer1.setInterval(next_check_interval(Timer1.interval(), HostSeenRunning, timing_));
  Timer1.start();
}

void Thestrelform::OnStopMessage() { QCoreApplication::quit(); }
