// The watchdog's entry: its command words, one watchdog at a time, then
// checks until stopped by its event or a stop signal.
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
    "A host that does not answer for 3 s has the keyboards it holds given back to the\n"
    "desktop; one that does not answer for 45 s is ended (SIGKILL) and started again.\n"
    "The terminal starts it by itself; a second watchdog ends at once.\n"
    "Each start it makes is logged, with its reason and the pause before the next\n"
    "one, to the standard error output and to hestrel.log in the data directory.\n";

// TAVOLY_WATCHDOG_TIMING="first,period,max[,give-back,end]" in
// milliseconds shortens the intervals for tests (the last two: how long a
// host that does not answer has before its keyboards are given back, and
// before it is ended); anything else keeps the normal ones.
hestrel_timing timing_from_environment() {
  hestrel_timing timing;
  const QStringList parts = QString::fromLocal8Bit(std::getenv("TAVOLY_WATCHDOG_TIMING")).split(',');
  if (parts.size() != 3 && parts.size() != 5) return timing;
  std::vector<int> values;
  for (const QString &part : parts) {
    bool ok = false;
    values.push_back(part.toInt(&ok));
    if (!ok || values.back() <= 0) return timing;
  }
  hestrel_timing wanted{values[0], values[1], values[2]};
  if (values.size() == 5) {
    wanted.give_back_keyboards_ms = values[3];
    wanted.end_silent_host_ms = values[4];
  }
  if (wanted.max_ms >= wanted.check_ms && wanted.end_silent_host_ms >= wanted.give_back_keyboards_ms) timing = wanted;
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
