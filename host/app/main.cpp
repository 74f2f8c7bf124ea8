// The host program's entry: the command words, one host per machine, the
// stop and take-over requests, the windows in their order, and the watchdog
// once the terminal has started.
#include <QApplication>
#include <QScopeGuard>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/browser/browser_setup.h"
#include "host/windows/forms.h"
#include "host/core/global.h"
#include "host/core/log_text.h"
#include "host/core/qt_messages.h"
#include "host/app/display_loss.h"
#include "host/app/mainform.h"
#include "host/platform/named_event.h"
#include "host/platform/named_mutex.h"
#include "host/platform/paths.h"
#include "host/platform/process.h"
#include "host/app/request_server.h"

namespace {

constexpr int kExitCannotStart = 1;
constexpr int kExitUnknownWord = 2;
constexpr int kExitRunsAlready = 3;
constexpr int kTakeOverTries = 15;
constexpr int kTakeOverWaitMs = 2000;
constexpr std::chrono::milliseconds kWatchdogEndWait{5000};
// A watchdog told to stop while no host runs starts one first, when its
// display answers: it ends once that host has taken its lock.
constexpr std::chrono::milliseconds kStoppingWatchdogEndWait{30000};
constexpr std::chrono::milliseconds kWatchdogEndPoll{50};
// A host that holds its lock may still wait for its display (15 s) before
// it listens; one that ends meanwhile is not waited for.
constexpr std::chrono::milliseconds kHostListenWait{30000};
constexpr std::chrono::seconds kDisplayOpenWait{15};
constexpr char kApplicationTitle[] = "Tavoly Nimbrel";
constexpr char kCannotRun[] = "Tavoly Interface program can not run for this user : ";

// One line each: an argument or a setting may hold line ends.
void print_error(const QString &text) { std::fprintf(stderr, "%s\n", one_line_text(text).toLocal8Bit().constData()); }

// The pause between take-over tries; TAVOLY_TAKEOVER_WAIT_MS shortens it for tests.
std::chrono::milliseconds take_over_wait() {
  const char *text = std::getenv("TAVOLY_TAKEOVER_WAIT_MS");
  const int ms = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::milliseconds(ms > 0 ? ms : kTakeOverWaitMs);
}

// The old watchdog ends soon after its host; until it has, a new one would end at once.
// "done" ends the wait early.
void wait_for_watchdog_end(std::chrono::milliseconds most = kWatchdogEndWait,
                           const std::function<bool()> &done = [] { return false; }) {
  const auto end = std::chrono::steady_clock::now() + most;
  while (platform::mutex_exists(kWatchdogMutexName) && !done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kWatchdogEndPoll);
  }
}

// A host that holds its lock but does not listen yet is coming up (the
// watchdog has just started it): it is told once it listens.
bool terminate_host() {
  const auto end = std::chrono::steady_clock::now() + kHostListenWait;
  while (!terminate_tavolynb()) {
    if (!platform::mutex_exists(kHostMutexName) || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kWatchdogEndPoll);
  }
  return true;
}

// /shutdown: the watchdog goes first, so that it starts no host meanwhile,
// then the host. A host that was killed a moment ago (its watchdog would
// start it again) has left what the POS wrote since in the POS port: the
// watchdog starts a host that takes it, and that host is stopped here in
// order, passing it on.
int shut_down_terminal() {
  const auto under_way = [] {
    std::puts("A stop of the Tavoly terminal is under way: it ends once what it holds has been passed on");
    return EXIT_SUCCESS;
  };
  if (platform::mutex_exists(kStoppingMutexName)) return under_way();
  const bool host_ran = platform::mutex_exists(kHostMutexName);
  const bool watchdog = stop_hestrel(kStopPassesPosInput);
  // The host the watchdog starts for the stop starts a watchdog of its own
  // once up, where the old one has gone: that one ends with the host.
  const auto started_host_listens = [host_ran] {
    return !host_ran && platform::named_event_waited_on(platform::kGlobalPrefix + std::string(kHostTerminateEvent));
  };
  if (watchdog) wait_for_watchdog_end(kStoppingWatchdogEndWait, started_host_listens);
  const bool host = terminate_host();
  if (!host && !watchdog) {
    // Neither takes a request any more while it ends.
    if (platform::mutex_exists(kStoppingMutexName) || platform::mutex_exists(kHostMutexName) ||
        platform::mutex_exists(kWatchdogMutexName)) {
      return under_way();
    }
    print_error("No running Tavoly terminal found (looked in " +
                QString::fromStdString(platform::object_folder_path(true)) + ")");
    return kExitCannotStart;
  }
  if (!host) {
    print_error("Stopped the Tavoly terminal's watchdog: no host ran, and none could be started to pass on what "
                "the POS wrote since the host ended (the watchdog's log, hestrel.log in the data directory, says "
                "why); it waits in the POS port for the next start");
    return EXIT_SUCCESS;
  }
  std::puts(!watchdog   ? "Stopping the Tavoly terminal: its host (no watchdog ran)"
            : host_ran ? "Stopping the Tavoly terminal: its host and its watchdog"
                       : "Stopping the Tavoly terminal: no host ran, so its watchdog started one that passes on "
                         "what the POS wrote meanwhile");
  return EXIT_SUCCESS;
}

// --settings: what a start would read, for ./run's banner and a technician;
// what it cannot read goes to the error output, as a start logs it.
int print_settings() {
  QStringList problems;
  try {
    const settings_paths paths = settings_paths::defaults();
    const host_settings settings = load_settings(paths, &problems);
    for (const QString &problem : problems) print_error(problem);
    std::printf("Source=%s\n", one_line_text(settings_origin(settings, paths)).toLocal8Bit().constData());
    for (const QString &line : settings_lines(settings)) std::printf("%s\n", line.toLocal8Bit().constData());
    return EXIT_SUCCESS;
  } catch (const settings_error &error) {
    print_error(QString::fromLocal8Bit(error.what()));
    return kExitCannotStart;
  }
}

// Stops the running host and its watchdog and waits for the host's mutex.
bool take_over(platform::named_mutex &own) {
  stop_hestrel();
  terminate_tavolynb();
  for (int attempt = 0; attempt < kTakeOverTries; ++attempt) {
    std::this_thread::sleep_for(take_over_wait());
    if (own.create(kHostMutexName) == platform::mutex_result::acquired) {
      wait_for_watchdog_end();
      return true;
    }
  }
  return false;
}

// The watchdog starts the host again the way this one was started: with its
// arguments after the mark, and with the environment it was started with.
void start_watchdog(const QStringList &arguments, const std::vector<std::string> &environment) {
  if (platform::mutex_exists(kWatchdogMutexName)) return;
  std::vector<std::string> words{kHostArgumentsMark};
  for (const QString &argument : arguments) words.push_back(argument.toLocal8Bit().toStdString());
  // A watchdog that cannot start leaves the terminal running without one.
  pid_t watchdog = 0;
  if (platform::start_process(platform::own_dir() + '/' + kWatchdogExecutable, words, environment, &watchdog)) {
    note_watchdog_started(watchdog);
  }
}

// Qt ends the program (abort) when it cannot start a platform, after lines
// of its own. While the application is made its lines are kept back: a fatal
// one becomes one line that says what to do and a failure status, the others
// are let through once the application stands.
struct held_message {
  QtMsgType type;
  QString text;
};
std::vector<held_message> g_held_messages;

QString no_display_message(const QString &qt_reason) {
  const auto unset = [](const char *name) { return qEnvironmentVariableIsEmpty(name); };
  const QString reason = unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY")
                             ? QStringLiteral("DISPLAY is not set")
                             : qt_reason.trimmed();
  return "Tavoly cannot start: no display to show its windows on (" + reason +
         "). QT_QPA_PLATFORM=offscreen runs it without one.";
}

void hold_start_message(QtMsgType type, const QMessageLogContext &, const QString &text) {
  if (type != QtFatalMsg) {
    g_held_messages.push_back({type, text});
    return;
  }
  print_error(no_display_message(g_held_messages.empty() ? text : g_held_messages.front().text));
  std::_Exit(kExitCannotStart);
}

// A display whose server takes the connection and never answers would hold
// the start for good. The application has this long to open on it; past
// that the start ends, saying so (the watchdog, which meanwhile saw the
// host's lock and started no other, starts it again later).
class display_deadline {
 public:
  display_deadline() : watcher_([this] { watch(); }) {}
  ~display_deadline() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      opened_ = true;
    }
    opened_signal_.notify_one();
    watcher_.join();
  }
  display_deadline(const display_deadline &) = delete;
  display_deadline &operator=(const display_deadline &) = delete;

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (opened_signal_.wait_for(lock, kDisplayOpenWait, [this] { return opened_; })) return;
    const QByteArray display = qgetenv("DISPLAY");
    print_error("Tavoly cannot start: its display" + (display.isEmpty() ? QString() : " " + QString(display)) +
                " did not answer within " + QString::number(kDisplayOpenWait.count()) + " s");
    std::_Exit(kExitCannotStart);
  }

  std::mutex mutex_;
  std::condition_variable opened_signal_;
  bool opened_ = false;
  std::thread watcher_;
};

std::unique_ptr<QApplication> make_application(int &argc, char **argv) {
  const QtMessageHandler previous = qInstallMessageHandler(hold_start_message);
  std::unique_ptr<QApplication> application;
  {
    const display_deadline deadline;
    application = std::make_unique<QApplication>(argc, argv);
  }
  qInstallMessageHandler(previous);
  const QMessageLogContext context;
  for (const held_message &message : std::exchange(g_held_messages, {})) {
    previous(message.type, context, message.text);
  }
  QApplication::setApplicationDisplayName(kApplicationTitle);
  return application;
}

int run_windows(const QStringList &arguments, const std::vector<std::string> &environment) {
  try {
    auto main_window = std::make_unique<Tmain>();
    // The end of the desktop session ends the terminal in order, as
    // /shutdown does, though the event loop cannot be gone back to. A
    // broken connection to a display that lives ends the host as well, but
    // as a failure its watchdog starts it again after.
    stop_on_display_loss([&main_window](const QString &display, bool display_gone) {
      if (display_gone) {
        main_window->log_event("Stop requested: the display " + display + " has gone (the desktop session ended)",
                               seInfo);
      } else {
        main_window->log_event("The connection to the display " + display +
                                   " broke while the display still answers: the host ends, and its watchdog "
                                   "starts it again",
                               seError);
        main_window->leave_watchdog_running();
      }
      main_window.reset();
    });
    const auto main_window_gone = qScopeGuard([] { stop_on_display_loss({}); });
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
    main_window->set_commands_window(commands.get());
    main_window->set_popup_windows(prompt.get(), num_prompt.get(), notify.get());
    main_window->set_settings_window(settings.get());
    main_window->set_log_window(sys_log.get());
    main_window->set_wizard_window(wizard.get());
    try {
      main_window->initialise();
    } catch (...) {
      // A start that fails is no orderly stop: the watchdog an earlier host
      // started goes on, and starts the host again after its pause.
      main_window->leave_watchdog_running();
      throw;
    }
    main_window->open_console_without_tray();
    auto status = std::make_unique<TStatusForm>();
    main_window->set_status_window(status.get());
    // Only a terminal that has started is worth starting again.
    start_watchdog(arguments, environment);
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
  // Taken before anything can change it: the watchdog passes it on to the host it starts.
  const std::vector<std::string> environment = platform::current_environment();
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

  // Words that only ask something start nothing and make no file.
  const start_request request = read_start_request(arguments);
  switch (request.action) {
    case start_action::help:
      std::fputs(host_usage().toLocal8Bit().constData(), stdout);
      return EXIT_SUCCESS;
    case start_action::version:
      std::printf("tavolynb %s\n", get_version_text().toLocal8Bit().constData());
      return EXIT_SUCCESS;
    case start_action::unknown_word:
      print_error("tavolynb: unknown argument \"" + request.unknown_word + "\"");
      std::fputs(host_usage().toLocal8Bit().constData(), stdout);
      return kExitUnknownWord;
    case start_action::shutdown:
      return shut_down_terminal();
    case start_action::settings:
      return print_settings();
    case start_action::run:
      break;
  }

  // Before the application, whose start may already warn.
  log_qt_messages_as_outside_text();
  // The browser learns its schemes before the application exists; dcef://
  // only in DEBUG mode.
  setup_browser_library(parse_command_line(arguments).debug_mode);

  // The lock before the display, whose server may keep the start waiting:
  // a host that waits on it holds the lock, and the watchdog starts no
  // other beside it.
  platform::named_mutex own;
  const platform::mutex_result created = own.create(kHostMutexName);
  if (created == platform::mutex_result::failed) {
    const std::string problem = platform::mutex_problem(kHostMutexName);
    print_error("Tavoly cannot start: its lock cannot be made in " +
                QString::fromStdString(platform::object_folder_path(true)) + ": " +
                QString::fromStdString(problem.empty() ? "it was in use for a moment; start again" : problem));
    return kExitCannotStart;
  }
  const std::unique_ptr<QApplication> application = make_application(argc, argv);
  if (created == platform::mutex_result::exists) {
    if (!request.force) {
      // Nothing of the running terminal is touched but its console: an
      // operator who starts the program again is looking for a way in
      // (without a system tray there is no other).
      const bool shown = send_host_request(request_socket_path(), kOpenWindow, {}) == Tmain::kOpenWindowResult;
      print_error(QString("Tavoly runs already") + (shown ? " and shows its console" : "") +
                  "; this copy ends (-force takes its place, /shutdown stops it)");
      return kExitRunsAlready;
    }
    if (!take_over(own)) {
      show_message("Could not shut down Tavoly");
      return EXIT_FAILURE;
    }
  }

  global_init(arguments);
  if (!data_dir_problem().isEmpty()) {
    print_error(data_dir_problem());
    return kExitCannotStart;
  }
  return run_windows(arguments, environment);
}
