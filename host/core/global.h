// State and helpers shared across the host program: the command words and
// switches, the program's version, the data directory, the two stop signals
// and the names of the objects the programs share.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>

#include "host/platform/named_event.h"

// Names shared between the host and the watchdog.
inline constexpr char kHostMutexName[] = "Global\\TavolyNb";
// One name for the watchdog's own lock and for the host's test of it.
inline constexpr char kWatchdogMutexName[] = "Global\\TavolyHestrel";
inline constexpr char kHostTerminateEvent[] = "TavolyNBTerminate";
inline constexpr char kWatchdogStopEvent[] = "TavolyHestrelStop";
// The host's request socket, which the watchdog also asks whether the host answers.
inline constexpr char kRequestSocketName[] = "TavolyNbRequests";
inline constexpr char kRequestSocketSuffix[] = ".sock";
// Held by the host from the start of its orderly end, and by the watchdog
// from its stop, until they have ended: a stop of the terminal is under way.
inline constexpr char kStoppingMutexName[] = "Global\\TavolyStopping";
// The bit of the watchdog's stop event that asks it, when no host runs,
// to start one that takes what the POS wrote meanwhile (/shutdown stops
// it then); a host's own orderly end sets the event's plain bit.
inline constexpr std::uint8_t kStopPassesPosInput = 2;
inline constexpr char kHostExecutable[] = "tavolynb";
inline constexpr char kWatchdogExecutable[] = "tavolyhestrel";
// On the watchdog's command line: the words after it are the host's arguments.
inline constexpr char kHostArgumentsMark[] = "--";

// Switches of the command line, with their defaults.
struct global_options {
  static constexpr qint32 kDefaultPingSeconds = 15;
  static constexpr qint32 kMinPingSeconds = 1;
  static constexpr qint32 kMaxPingSeconds = 30;
  static constexpr qint32 kNoPosition = -1;

  qint32 form_color = -1;
  bool keyboard_hook_enabled = true;
  qint32 form_x_percent = kNoPosition;
  qint32 form_y_percent = kNoPosition;
  qint32 ping_seconds = kDefaultPingSeconds;
  bool show_border = true;
  bool quit_disabled = false;
  QString slave_dir;
  bool no_reply = false;
  bool debug_mode = false;
  bool debug_panels = false;
  bool log_printing = false;
  bool no_minimise = false;
};

// Reads the switches of "arguments" (without the program name) over the defaults.
global_options parse_command_line(const QStringList &arguments);

// What the command line asks the program to do.
enum class start_action { run, shutdown, help, version, settings, unknown_word };

struct start_request {
  start_action action = start_action::run;
  bool force = false;    // "-force": stop a running host and take its place
  QString unknown_word;  // with start_action::unknown_word
};

// Reads the arguments in order. "/shutdown" or "-shutdown" (case ignored),
// "--help" or "-h", "--version" and "--settings" end the reading with their action, and so
// does the first argument that is neither "-force" nor a switch of
// parse_command_line.
start_request read_start_request(const QStringList &arguments);

// The host's usage text: its command words, its switches and exit statuses.
QString host_usage();

// Version text "a.b.c.d" to its number: each part's low byte, a highest.
// Nothing for text that is not four decimal parts.
std::optional<quint32> version_number_of(const QString &text);

// Makes the data directory and its "data" folder when missing and checks
// that files can be made in both. Empty when they can be used, else the
// message that says what is wrong.
QString make_data_dirs();

// The unit's state, set once by global_init(): the data folders are made
// (data_dir_problem() tells the outcome) and the switches read.
void global_init(const QStringList &arguments);
QString data_dir_problem();
const global_options &options();
qint32 form_color();
bool keyboard_hook_enabled();
qint32 form_x_percent();
qint32 form_y_percent();
qint32 get_ping_seconds();
bool show_border();
bool quit_disabled();
QString get_slave_dir();
bool no_reply();
bool debug_mode();
bool debug_panels();
bool log_printing();
quint32 get_com_baud();
void set_com_baud(quint32 baud);

// True for the window-sizing system commands that "NOMIN" blocks.
bool is_blocked_syscommand(quint32 command);

// Milliseconds since a tick count taken with get_ticks(), across the wrap.
quint32 get_ticks();
quint32 ticks_since(quint32 start);

// The data directory with a trailing slash.
std::string get_data_dir();
// The version built into the programs, "a.b.c.d", and its number.
QString get_version_text();
quint32 get_version_number();

// Ask a running host, or the watchdog, to end; false when none listens.
// A watchdog that this host started a moment ago may not listen yet:
// stop_hestrel waits for it a few seconds at most, while it runs. Its
// "bits" go with the stop event (kStopPassesPosInput, or the plain set).
bool terminate_tavolynb();
bool stop_hestrel(std::uint8_t bits = platform::kEventSet);
// This host has just started the watchdog "pid".
void note_watchdog_started(pid_t pid);

// Shows a message to the operator: on the standard error output, and in a
// message box where a screen can show it (not on the offscreen platform).
void show_message(const QString &text);
