// The commands window ("Slave Information"): seven buttons that send the
// engine's operator commands, the test print, and a history of what was
// sent and of the engine's answers. It shows what it is given and turns
// clicks into calls; it holds no port or engine logic. Its controls are
// made when it is first shown; until then only the history is kept.
#pragma once

#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <array>
#include <functional>

#include "host/core/sys_log.h"

class TCommands : public QWidget {
  Q_OBJECT

 public:
  // Sends one text to the engine as keyboard data; false when it could not.
  using TSendProc = std::function<bool(const QString &text)>;

  struct command_button {
    const char *caption;
    const char *command;
  };
  static constexpr std::array<command_button, 7> kCommands{{
      {"Print Settings", "/$-PSLAVE"},
      {"Print Config", "/$-CONFIG"},
      {"Print Site Status", "/$-SSITE"},
      {"Reload Graphics", "/$-SFLSH"},
      {"Print Diagnostics", "/$-SDIAG"},
      {"Print Errors", "/$-ERROR"},
      {"Reset Slave", "/$-RESET"},
  }};
  static constexpr char kFailedMessage[] = "Failed to send command";

  explicit TCommands(QWidget *parent = nullptr);

  void set_send_proc(TSendProc send) { SendProc = std::move(send); }
  // The controls, once the window has been shown.
  QPushButton &command(std::size_t tag) { return *buttons_.at(tag); }
  QPushButton &test_print_button() { return *TestPrintBtn; }
  QPushButton &close_button() { return *Button8; }
  const QString &history() const { return history_; }

 public slots:
  // The engine's answer to a command.
  void add_response(const QString &text);

 signals:
  void test_print();
  void log(const QString &text, event_kind kind);

 protected:
  void showEvent(QShowEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  void make_controls();
  void Button1Click(std::size_t tag);
  void add_history(const QString &line);

  TSendProc SendProc;
  std::array<QPushButton *, kCommands.size()> buttons_{};
  QPushButton *TestPrintBtn = nullptr;
  QPushButton *Button8 = nullptr;
  QPlainTextEdit *HistoryList = nullptr;
  QString history_;
};
