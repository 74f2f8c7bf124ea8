// The host program's entry: one host per machine, the stop and take-over
// requests, the watchdog, and the windows in their order.
#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "host/forms.h"
#include "host/global.h"
#include "host/mainform.h"
#include "host/platform/named_mutex.h"
#include "host/platform/paths.h"
#include "host/platform/process.h"

namespace {

constexpr int kTakeOverTries = 15;
constexpr int kTakeOverWaitMs = 2000;
constexpr char kApplicationTitle[] = "Tavoly Nimbrel";
constexpr char kCannotRun[] = "Tavoly Interface program can not run for this user : ";

bool is_word(const QString &argument, const char *word) {
  return argument.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// The pause between take-over tries; TAVOLY_TAKEOVER_WAIT_MS shortens it for tests.
std::chrono::milliseconds take_over_wait() {
  const char *text = std::getenv("TAVOLY_TAKEOVER_WAIT_MS");
  const int ms = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::milliseconds(ms > 0 ? ms : kTakeOverWaitMs);
}

// Stops the running host and its watchdog and waits for the host's mutex.
bool take_over(platform::named_mutex &own) {
  stop_hestrel();
  terminate_tavolynb();
  for (int attempt = 0; attempt < kTakeOverTries; ++attempt) {
    std::this_thread::sleep_for(take_over_wait());
    if (own.create(kHostMutexName) == platform::mutex_result::acquired) return true;
  }
  return false;
}

void start_watchdog() {
  if (platform::mutex_exists(kWatchdogMutexName)) return;
  platform::start_process(platform::own_dir() + '/' + kWatchdogExecutable);  // failure is silent
}

int run_windows(int argc, char **argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(kApplicationTitle);
  try {
    auto main_window = std::make_unique<Tmain>();
    auto sys_log = std::make_unique<TSysLog>();
    auto num_prompt = std::make_unique<TNumPromptForm>();
    auto notify = std::make_unique<Tnotifyform>();
    auto print_log = std::make_unique<TPrintLog>();
    auto settings = std::make_unique<Tsettings>();
    auto wizard = std::make_unique<TWizForm>();
    auto commands = std::make_unique<TCommands>();
    auto prompt = std::make_unique<TPromptForm>();
    main_window->set_sys_log(&sys_log->log());
    main_window->set_print_log(print_log.get());
    main_window->initialise();
    auto status = std::make_unique<TStatusForm>();
    QApplication::exec();
    // The main window goes first: its end is the host's orderly shutdown.
    main_window.reset();
    return EXIT_SUCCESS;
  } catch (const std::exception &error) {
    show_message(kCannotRun + QString::fromLocal8Bit(error.what()));
    return EXIT_FAILURE;
  }
}

}  // namespace

int main(int argc, char **argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  global_init(arguments);

  bool force = false;
  for (const QString &argument : arguments) {
    if (is_word(argument, "/shutdown") || is_word(argument, "-shutdown")) {
      terminate_tavolynb();
      return EXIT_SUCCESS;
    }
    if (is_word(argument, "-force")) force = true;
  }

  platform::named_mutex own;
  const platform::mutex_result created = own.create(kHostMutexName);
  if (created == platform::mutex_result::failed) return EXIT_SUCCESS;
  if (created == platform::mutex_result::exists) {
    if (!force) return EXIT_SUCCESS;
    if (!take_over(own)) {
      show_message("Could not shut down Tavoly");
      return EXIT_FAILURE;
    }
  }

  start_watchdog();
  return run_windows(argc, argv);
}
