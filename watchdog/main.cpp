// The watchdog's entry: its command words, one watchdog at a time, then
// checks until stopped by its event or a stop signal.
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "host/core/global.h"
#include "host/platform/named_mutex.h"
#include "host/platform/paths.h"
#include "host/platform/process.h"
#include "host/platform/stop_signal.h"
#include "watchdog/hestrel.h"
#include "watchdog/hestrel_log.h"

namespace {

constexpr int kExitUnknownWord = 2;
constexpr char kApplicationTitle[] = "Tavoly Hestrel";
constexpr char kUsage[] =
    "Usage: tavolyhestrel [-- host-argument...]\n"
    "       tavolyhestrel --help | --version\n"
    "Keeps the Tavoly terminal running: whenever no terminal holds its lock, starts\n"
    "tavolynb from this program's folder with the host arguments and this program's\n"
    "environment. Ends when the terminal stops in order, or on SIGTERM, SIGINT or SIGHUP,\n"
    "or when the display it was started on has gone by the time it would start one.\n"

    "The terminal starts it by itself; a second watchdog ends at once.\n"
    "Each start it makes is logged, with its reason and the pause before the next\n"
    "one, to the standard error output and to hestrel.log in the data directory.\n";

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
  // Taken before anything can change it: the host is started with it.
  host_start host{platform::own_dir() + '/' + kHostExecutable, {}, platform::current_environment()};
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == kHostArgumentsMark) {
      host.arguments.assign(argv + i + 1, argv + argc);
      break;
    }
    if (word == "--help" || word == "-h") {
      std::fputs(kUsage, stdout);
      return EXIT_SUCCESS;
    }
    if (word == "--version") {
      std::printf("tavolyhestrel %s\n", get_version_text().toLocal8Bit().constData());
      return EXIT_SUCCESS;
    }
    std::fprintf(stderr, "tavolyhestrel: unknown argument \"%s\"\n", word.c_str());
    std::fputs(kUsage, stdout);
    return kExitUnknownWord;
  }

  const hestrel_log log(QString::fromStdString(platform::data_dir()));
  platform::named_mutex own;
  if (own.create(kWatchdogMutexName) != platform::mutex_result::acquired) {
    log.write("Another watchdog runs; this one ends");
    return EXIT_SUCCESS;
  }
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName(kApplicationTitle);
  const hestrel_timing timing = timing_from_environment();
  log.write("Watchdog started (pid " + QString::number(QCoreApplication::applicationPid()) + "); first check in " +
            QString::number(timing.first_check_ms) + " ms");
  Thestrelform *form = nullptr;
  platform::stop_signal stop;
  stop.install([&form] {
    if (form != nullptr) form->end_by_signal();
  });
  Thestrelform hestrelform(timing, std::move(host), log);
  form = &hestrelform;
  const int status = QCoreApplication::exec();
  // ./run tells from this line whether the terminal ended in order.
  const QString unorderly = hestrelform.unorderly_end();
  log.write(unorderly.isEmpty() ? QString("Watchdog ended")
                                : "Watchdog ended without an orderly stop of the terminal: " + unorderly);
  return status;
}
