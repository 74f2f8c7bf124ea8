// Where the engine's window commands and the keys it asks to type go: the
// one place the operator windows and the key sender connect to. Until they
// exist, what arrives is logged and announced by signal.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "host/host_log.h"

// The window a "??" command asks for, by its type field; none for any other text.
enum class window_command { none, timeout, text_prompt, numeric_prompt, notification, browser, alert };

// Reads a text as a window command: trailing bytes below 32 removed, the
// leading "??" removed, the first "|"-separated field is the type ("TIMEOUT",
// or its first letter S, C, F, N, B or A). Addresses and other texts are none.
window_command window_command_of(const QString &text);

class host_messages : public QObject {
  Q_OBJECT

 public:
  explicit host_messages(host_log &log, QObject *parent = nullptr) : QObject(parent), log_(log) {}

  // True when the text is a window command (it is then announced); an
  // address is announced too but answers false, as does any other text.
  bool handle_ui_command(const QString &text);
  // Bytes to type into the POS (0xF3 and 0xF4 mark a block).
  void send_keys(const QByteArray &keys);

 signals:
  void window_command_received(window_command command, const QString &text);
  void address_received(const QString &address);
  void keys_to_type(const QByteArray &keys);

 private:
  host_log &log_;
};
