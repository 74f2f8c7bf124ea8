// The watchdog's entry: one watchdog at a time, then checks until stopped.
#include <QCoreApplication>
#include <QStringList>
#include <cstdlib>

#include "host/global.h"
#include "host/platform/named_mutex.h"
#include "watchdog/hestrel.h"

namespace {

constexpr char kApplicationTitle[] = "Tavoly Hestrel";

// TAVOLY_WATCHDOG_TIMING="first,period,max" in milliseconds shortens the
// intervals for tests; anything else keeps the normal ones.
hestrel_timing timing_from_environment() {
  hestrel_timing timing;
  const QStringList parts = QString::fromLocal8Bit(std::getenv("TAVOLY_WATCHDOG_TIMING")).split(',');
  if (parts.size() != 3) return timing;
  bool ok[3] = {};
  const hestrel_timing wanted{parts[0].toInt(&ok[0]), parts[1].toInt(&ok[1]), parts[2].toInt(&ok[2])};
  if (ok[0] && ok[1] && ok[2] && wanted.first_check_ms > 0 && wanted.check_ms > 0 &&
      wanted.max_ms >= wanted.check_ms) {
    timing = wanted;
  }
  return timing;
}

}  // namespace

int main(int argc, char **argv) {
  platform::named_mutex own;
  if (own.create(kWatchdogMutexName) != platform::mutex_result::acquired) return EXIT_SUCCESS;
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName(kApplicationTitle);
  Thestrelform hestrelform(timing_from_environment());
  return QCoreApplication::exec();
}
