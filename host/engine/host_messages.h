// Where the engine's window commands, addresses and keys to type go: the
// one place the operator windows, the browser and the key sender connect
// to. A "??" text is read here into its fields; the main window opens the
// window it names.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <optional>

#include "host/core/host_log.h"

// The eleven "|"-separated fields of a "??" window command, in order.
struct window_fields {
  QString type;         // its first character picks the window; also the data type
  QString title;        // B: the address; TIMEOUT: seconds
  QString token;        // begins every answer; A: the alert's key
  QString shortprompt;  // label beside the input; N, A: the heading
  QString prompt;       // the message ("\\" pairs break lines)
  QString range;        // kept, unused
  QString def;          // initial text or value; N: time-out in seconds
  QString second;       // caption of the second answer's button
  QString third;        // caption of the third answer's button
  QString oktext;       // OK's caption; empty: "OK"
  QString fieldname;    // the bold heading
};
Q_DECLARE_METATYPE(window_fields)

// Commands of more fields than this lose the rest.
inline constexpr int kWindowCommandFields = 11;
// The idle time-out of the raw print queue a TIMEOUT command sets when its
// seconds are not 1 to 60.
inline constexpr int kDefaultPrinterTimeoutMs = 500;
// Addresses the engine asks to open are cut to this many characters.
inline constexpr qsizetype kMaxAddressLength = 999;
// The engine keeps one host input (a scan, an operator's answer) in 1,500
// bytes, its NUL among them: a longer one never reaches its triggers.
inline constexpr qsizetype kMaxEngineInput = 1499;

// The text before the first "|", or all of it.
QString next_field(const QString &text);

// A "??" text read into its fields: trailing characters below 32 and the
// leading "??" removed. Nothing for an address or any other text.
std::optional<window_fields> parse_window_command(const QString &text);

// TIMEOUT's seconds as the raw print queue's idle time-out.
int printer_timeout_ms(const QString &seconds);

// Whether a window command's type letter names a window (S, C, F, N, B, A).
bool is_window_type(const QString &type);

class host_messages : public QObject {
  Q_OBJECT

 public:
  explicit host_messages(host_log &log, QObject *parent = nullptr) : QObject(parent), log_(log) {}

  // True for the window commands TIMEOUT, S, C, F, N, B and A. Every other
  // "??" text still asks for its window (which hides the main window and is
  // logged) but answers false, as do addresses (announced to be opened)
  // and any other text.
  bool handle_ui_command(const QString &text);
  // Bytes to type into the POS (0xF3 and 0xF4 mark a block).
  void send_keys(const QByteArray &keys);

 signals:
  void window_requested(const window_fields &fields);
  void printer_timeout(int ms);
  void address_received(const QString &address);
  void keys_to_type(const QByteArray &keys);

 private:
  host_log &log_;
};
