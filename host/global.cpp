#include "host/global.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <chrono>
#include <cstdio>
#include <memory>

#include "host/platform/named_event.h"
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

global_options g_options;
quint32 g_com_baud = 0;
QString g_version_text;
quint32 g_version_number = 0;

std::optional<qint32> whole_number(const QString &text) {
  bool ok = false;
  const qint32 number = text.toInt(&ok, 10);
  return ok ? std::optional<qint32>(number) : std::nullopt;
}

qint32 percent_or_none(std::optional<qint32> number, qint32 current) {
  if (!number) return current;
  return *number >= 0 && *number <= kMaxPercent ? *number : global_options::kNoPosition;
}

}  // namespace

global_options parse_command_line(const QStringList &arguments) {
  global_options o;
  for (const QString &argument : arguments) {
    const QString prefix = argument.left(kPrefixLength);
    const QString value = argument.mid(kPrefixLength, kMaxSwitchValue);
    const auto word = [&argument](const char *name) {
      return argument.compare(name, Qt::CaseInsensitive) == 0;
    };
    if (prefix == "-C=") {
      o.form_color = whole_number(value).value_or(o.form_color);
    } else if (argument == "-K") {
      o.keyboard_hook_enabled = false;
    } else if (prefix == "-X=") {
      o.form_x_percent = percent_or_none(whole_number(value), o.form_x_percent);
    } else if (prefix == "-Y=") {
      o.form_y_percent = percent_or_none(whole_number(value), o.form_y_percent);
    } else if (prefix == "-P=") {
      const std::optional<qint32> seconds = whole_number(value);
      if (seconds) {
        o.ping_seconds = *seconds >= global_options::kMinPingSeconds &&
                                 *seconds <= global_options::kMaxPingSeconds
                             ? *seconds
                             : global_options::kDefaultPingSeconds;
      }
    } else if (prefix == "-B=") {
      o.show_border = value.startsWith('Y');
    } else if (prefix == "-R=") {
      o.quit_disabled = value.startsWith('Y');
    } else if (prefix == "-L=") {
      o.slave_dir = value;
    } else if (word("NOREPLY")) {
      o.no_reply = true;
    } else if (word("DEBUG")) {
      o.debug_mode = true;
      o.debug_panels = true;
    } else if (word("LOGPRN")) {
      o.log_printing = true;
    } else if (word("NOMIN")) {
      o.no_minimise = true;
    }
  }
  return o;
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

void global_init(const QStringList &arguments) {
  // The data directory and its "data" folder; failures are reported below.
  const std::string dir = get_data_dir();
  platform::make_dirs(dir + "data");
  g_options = parse_command_line(arguments);
  // The version is built into the program; without one both stay empty.
  const std::optional<quint32> version = version_number_of(TAVOLY_HOST_VERSION);
  g_version_text = version ? QString::fromLatin1(TAVOLY_HOST_VERSION) : QString();
  g_version_number = version.value_or(0);
  if (!platform::make_dirs(dir)) {
    show_message("Could not create Tavoly data directory (" + QString::fromStdString(dir) + ")");
  }
}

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
QString get_version_text() { return g_version_text; }
quint32 get_version_number() { return g_version_number; }

void terminate_tavolynb() { platform::set_named_event(platform::kGlobalPrefix + std::string(kHostTerminateEvent)); }
void stop_hestrel() { platform::set_named_event(platform::kGlobalPrefix + std::string(kWatchdogStopEvent)); }

void show_message(const QString &text) {
  // A message may come before the program block made its application.
  static int argc = 1;
  static char name[] = "tavolynb";
  static char *argv[] = {name, nullptr};
  std::unique_ptr<QApplication> own;
  if (QCoreApplication::instance() == nullptr) own = std::make_unique<QApplication>(argc, argv);
  if (QGuiApplication::platformName() == "offscreen") {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    return;
  }
  QMessageBox::information(nullptr, QString(), text);
}
