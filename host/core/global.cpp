#include "host/core/global.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <unistd.h>

#include "host/core/log_text.h"
#include "host/platform/named_event.h"
#include "host/platform/named_mutex.h"
#include "host/platform/paths.h"

#ifndef TAVOLY_HOST_VERSION
#define TAVOLY_HOST_VERSION ""
#endif

namespace {

constexpr int kPrefixLength = 3;
constexpr int kMaxSwitchValue = 99;
constexpr qint32 kMaxPercent = 100;
constexpr int kVersionParts = 4;
constexpr quint32 kSyscommandMask = 0xFFF0;
constexpr quint32 kScSize = 0xF000;
constexpr quint32 kScMinimize = 0xF020;
constexpr quint32 kScMaximize = 0xF030;
constexpr char kDataFolder[] = "data";
// A watchdog listens for its stop event a moment after it starts; a host
// that ends in that moment waits for it rather than leave it to start the
// host again.
constexpr std::chrono::seconds kWatchdogListenWait{5};
// Once it holds its lock it listens within moments; one that holds its lock
// and does not listen for longer is ending (another copy told it to).
constexpr std::chrono::milliseconds kWatchdogLockedWait{500};
constexpr std::chrono::milliseconds kWatchdogListenPoll{20};
struct started_watchdog {
  pid_t pid;
  std::chrono::steady_clock::time_point when;
};
std::optional<started_watchdog> g_started_watchdog;

global_options g_options;
quint32 g_com_baud = 0;
QString g_data_dir_problem;

std::optional<qint32> whole_number(const QString &text) {
  bool ok = false;
  const qint32 number = text.toInt(&ok, 10);
  return ok ? std::optional<qint32>(number) : std::nullopt;
}

qint32 percent_or_none(std::optional<qint32> number, qint32 current) {
  if (!number) return current;
  return *number >= 0 && *number <= kMaxPercent ? *number : global_options::kNoPosition;
}

// How a switch is told from its argument: the first three characters exactly
// (the value follows), the whole argument exactly, or the whole argument
// ignoring case.
enum class switch_match { prefix, exact, word };

struct switch_row {
  switch_match match;
  const char *text;
  const char *help;
  void (*apply)(global_options &o, const QString &value);
};

const switch_row kSwitches[] = {
    {switch_match::prefix, "-C=", "colour of the prompt and notification windows",
     [](global_options &o, const QString &v) { o.form_color = whole_number(v).value_or(o.form_color); }},
    {switch_match::exact, "-K", "no keyboard hook",
     [](global_options &o, const QString &) { o.keyboard_hook_enabled = false; }},
    {switch_match::prefix, "-X=", "left edge of pop-up windows, 0..100 % of the screen",
     [](global_options &o, const QString &v) {
       o.form_x_percent = percent_or_none(whole_number(v), o.form_x_percent);
     }},
    {switch_match::prefix, "-Y=", "top edge of pop-up windows, 0..100 % of the screen",
     [](global_options &o, const QString &v) {
       o.form_y_percent = percent_or_none(whole_number(v), o.form_y_percent);
     }},
    {switch_match::prefix, "-P=", "seconds between pings of the engine, 1..30 (15)",
     [](global_options &o, const QString &v) {
       const std::optional<qint32> seconds = whole_number(v);
       if (!seconds) return;
       o.ping_seconds =
           *seconds >= global_options::kMinPingSeconds && *seconds <= global_options::kMaxPingSeconds
               ? *seconds
               : global_options::kDefaultPingSeconds;
     }},
    {switch_match::prefix, "-B=", "Y: windows with borders (the default), N: without",
     [](global_options &o, const QString &v) { o.show_border = v.startsWith('Y'); }},
    {switch_match::prefix, "-R=", "Y: the menu cannot quit the terminal",
     [](global_options &o, const QString &v) { o.quit_disabled = v.startsWith('Y'); }},
    {switch_match::prefix,
     "-L=", "folder of the engine libslave.so (default: beside the program, then ../lib/tavoly)",
     [](global_options &o, const QString &v) { o.slave_dir = v; }},
    {switch_match::word, "NOREPLY", "the engine sends no replies to the POS",
     [](global_options &o, const QString &) { o.no_reply = true; }},
    {switch_match::word, "DEBUG", "debug log (log.txt in the data directory) and panels",
     [](global_options &o, const QString &) { o.debug_mode = o.debug_panels = true; }},
    {switch_match::word, "LOGPRN", "copy of the printer output in print.txt in the data directory",
     [](global_options &o, const QString &) { o.log_printing = true; }},
    {switch_match::word, "NOMIN", "windows cannot be minimised, maximised or sized",
     [](global_options &o, const QString &) { o.no_minimise = true; }},
};

// The switch an argument sets; the first row that matches.
const switch_row *switch_of(const QString &argument) {
  for (const switch_row &row : kSwitches) {
    const bool matches = row.match == switch_match::prefix ? argument.left(kPrefixLength) == row.text
                         : row.match == switch_match::exact
                             ? argument == row.text
                             : argument.compare(row.text, Qt::CaseInsensitive) == 0;
    if (matches) return &row;
  }
  return nullptr;
}

bool is_word(const QString &argument, const char *word) {
  return argument.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// Whether files can be made in "dir": a probe file is made and removed.
bool writable_dir(const std::string &dir) {
  std::string probe = dir + ".write-probe-XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

}  // namespace

global_options parse_command_line(const QStringList &arguments) {
  global_options o;
  for (const QString &argument : arguments) {
    const switch_row *row = switch_of(argument);
    if (row != nullptr) row->apply(o, argument.mid(kPrefixLength, kMaxSwitchValue));
  }
  return o;
}

start_request read_start_request(const QStringList &arguments) {
  start_request request;
  for (const QString &argument : arguments) {
    if (is_word(argument, "/shutdown") || is_word(argument, "-shutdown")) {
      request.action = start_action::shutdown;
      return request;
    }
    if (argument == "--help" || argument == "-h") {
      request.action = start_action::help;
      return request;
    }
    if (argument == "--version") {
      request.action = start_action::version;
      return request;
    }
    if (argument == "--settings") {
      request.action = start_action::settings;
      return request;
    }
    if (is_word(argument, "-force")) {
      request.force = true;
    } else if (switch_of(argument) == nullptr) {
      request.action = start_action::unknown_word;
      request.unknown_word = argument;
      return request;
    }
  }
  return request;
}

QString host_usage() {
  QString text = QStringLiteral(
      "Usage: tavolynb [-force] [switch...]  start the terminal; -force stops a running one\n"
      "                                      and takes its place\n"
      "       tavolynb /shutdown             stop the running terminal\n"
      "       tavolynb --settings            print the settings as a start reads them\n"
      "       tavolynb --help | --version\n"
      "Switches:\n");
  for (const switch_row &row : kSwitches) {
    const QString name = QString::fromLatin1(row.text) + (row.match == switch_match::prefix ? "value" : "");
    text += QStringLiteral("  %1 %2\n").arg(name, -10).arg(QString::fromLatin1(row.help));
  }
  text += QStringLiteral(
      "Exit status: 0 after an orderly end, 1 when the terminal cannot start, 2 for an\n"
      "unknown word, 3 when a terminal runs already. /shutdown: 0 when a terminal (its\n"
      "host or its watchdog) was told to stop, 1 when none runs.\n");
  return text;
}

std::optional<quint32> version_number_of(const QString &text) {
  const QStringList parts = text.split('.');
  if (parts.size() != kVersionParts) return std::nullopt;
  quint32 number = 0;
  for (const QString &part : parts) {
    bool ok = false;
    const quint32 value = part.toUInt(&ok, 10);
    if (!ok) return std::nullopt;
    number = (number << 8) | (value & 0xFF);
  }
  return number;
}

QString make_data_dirs() {
  const std::string dir = get_data_dir();
  const QString shown = QString::fromStdString(dir);
  if (!platform::make_dirs(dir) || !platform::make_dirs(dir + kDataFolder)) {
    return "Could not create Tavoly data directory (" + shown + ")";
  }
  if (!writable_dir(dir) || !writable_dir(dir + kDataFolder + '/')) {
    return "Tavoly data directory cannot be written (" + shown + ")";
  }
  return {};
}

void global_init(const QStringList &arguments) {
  g_data_dir_problem = make_data_dirs();
  g_options = parse_command_line(arguments);
}

QString data_dir_problem() { return g_data_dir_problem; }
const global_options &options() { return g_options; }
qint32 form_color() { return g_options.form_color; }
bool keyboard_hook_enabled() { return g_options.keyboard_hook_enabled; }
qint32 form_x_percent() { return g_options.form_x_percent; }
qint32 form_y_percent() { return g_options.form_y_percent; }
qint32 get_ping_seconds() { return g_options.ping_seconds; }
bool show_border() { return g_options.show_border; }
bool quit_disabled() { return g_options.quit_disabled; }
QString get_slave_dir() { return g_options.slave_dir; }
bool no_reply() { return g_options.no_reply; }
bool debug_mode() { return g_options.debug_mode; }
bool debug_panels() { return g_options.debug_panels; }
bool log_printing() { return g_options.log_printing; }
quint32 get_com_baud() { return g_com_baud; }
void set_com_baud(quint32 baud) { g_com_baud = baud; }

bool is_blocked_syscommand(quint32 command) {
  if (!g_options.no_minimise) return false;
  const quint32 masked = command & kSyscommandMask;
  return masked == kScSize || masked == kScMinimize || masked == kScMaximize;
}

quint32 get_ticks() {
  using namespace std::chrono;
  return static_cast<quint32>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

quint32 ticks_since(quint32 start) { return get_ticks() - start; }

std::string get_data_dir() { return platform::data_dir(); }

// The version is built into the program; without one the text is empty and the number 0.
QString get_version_text() {
  return version_number_of(TAVOLY_HOST_VERSION) ? QString::fromLatin1(TAVOLY_HOST_VERSION) : QString();
}
quint32 get_version_number() { return version_number_of(TAVOLY_HOST_VERSION).value_or(0); }

bool terminate_tavolynb() {
  return platform::set_named_event(platform::kGlobalPrefix + std::string(kHostTerminateEvent));
}
bool stop_hestrel(std::uint8_t bits) {
  const std::string event = platform::kGlobalPrefix + std::string(kWatchdogStopEvent);
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const auto end = now() + kWatchdogListenWait;
  std::optional<std::chrono::steady_clock::time_point> locked_since;
  while (!platform::set_named_event(event, bits)) {
    // Only a watchdog this host started itself, and while it runs.
    if (!g_started_watchdog || now() >= end || now() - g_started_watchdog->when >= kWatchdogListenWait ||
        kill(g_started_watchdog->pid, 0) != 0) {
      return false;
    }
    if (platform::mutex_exists(kWatchdogMutexName)) {
      if (!locked_since) locked_since = now();
      if (now() - *locked_since > kWatchdogLockedWait) return false;
    }
    std::this_thread::sleep_for(kWatchdogListenPoll);
  }
  return true;
}

void note_watchdog_started(pid_t pid) { g_started_watchdog = started_watchdog{pid, std::chrono::steady_clock::now()}; }

void show_message(const QString &text) {
  // The standard error output keeps every message (a service manager's
  // journal reads it), one line each, whole: text from another program is
  // cut by its caller.
  std::fprintf(stderr, "%s\n", one_line_text(text).toLocal8Bit().constData());
  // A box only where a screen can show it: no application (it may have failed
  // for want of a display) or the offscreen platform shows none.
  if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr ||
      QGuiApplication::platformName() == "offscreen") {
    return;
  }
  QMessageBox::information(nullptr, QString(), text);
}
