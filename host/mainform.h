// The host's main window: created first and kept hidden. It owns the
// settings, the system state, the status manager and the engine, is the one
// logging path of the host, and ends the program in an orderly way.
#pragma once

#include <QAction>
#include <QFile>
#include <QMainWindow>
#include <functional>
#include <memory>

#include "host/platform/stop_signal.h"
#include "host/request_server.h"
#include "host/settings.h"
#include "host/slave_host.h"
#include "host/statusmgr.h"
#include "host/sys_log.h"
#include "host/term_event.h"

// The question asked before quitting: it warns, when the POS prints through
// the host, that the POS's printer (and a serial scanner's) settings may need
// changing.
QString quit_question(bool pos_input_enabled, bool serial_scanner);

class Tmain : public QMainWindow, public slave_owner {
 public:
  static constexpr quint32 kShowTextResult = 2006;
  static constexpr quint32 kOpenWindowResult = 1;

  explicit Tmain(settings_paths paths = settings_paths::defaults(),
                 std::string library_path = slave_library_path());
  ~Tmain() override;

  // The system log the host logs into; set before initialise().
  void set_sys_log(sys_log *log) { syslog_ = log; }

  // Start-up, once all windows exist. Throws settings_error when a stored
  // setting has the wrong type, slave_error when the engine lacks an export.
  void initialise();

  void load_settings();
  void save_settings();
  void save_state();
  void Saveformposition(qint32 top, qint32 left, const QString &token);
  void Getformposition(qint32 &top, qint32 &left, const QString &token);

  // Switches the system state; "force" applies it even when unchanged.
  void set_system_state(quint8 state, bool force = false);
  quint8 system_state() const { return settings_.sysstate; }

  // slave_owner
  host_settings &settings() override { return settings_; }
  void log_event(const QString &text, event_kind kind) override;
  // From any thread: the line is logged on the window's thread.
  void post_log(const QString &text, event_kind kind) override;
  void append_debug_log(const QString &text) override;
  int allow_new_config() override;
  void apply_pending_enable() override;
  void upgrade_downloaded() override;

  // Quit after the operator confirms the question.
  void ShutDownClick();
  // Asks the operator; true for OK. A message box unless a test sets another.
  void set_confirm(std::function<bool(const QString &question)> confirm) { confirm_ = std::move(confirm); }

  // Runs a downloaded upgrade when its signature verifies; true when started.
  bool DoUpgrade();

  // The Windows session ends: the watchdog is told to stop, nothing more is handled.
  bool end_session();
  // A request from another program of this user.
  quint32 handle_request(quint8 code, const QByteArray &payload);

  bool session_ending() const { return SessionEnding; }
  TStatusManager *status() { return status_.get(); }
  slave_host *engine() { return slave_.get(); }
  QAction &standby_item() { return standby_; }
  QAction &disable_item() { return disable_; }
  QAction &enable_item() { return enable_; }
  QAction &quit_item() { return quit_; }

 private:
  void on_terminate_request();
  void MenuOpenClick();
  void open_output_copy();

  settings_paths paths_;
  std::string library_path_;
  host_settings settings_;
  bool SessionEnding = false;
  bool pending_enable_ = false;
  quint32 last_popup_request = 0;
  qint32 winPrn_Timeout = 0;
  bool reset_flag = false;
  sys_log *syslog_ = nullptr;
  std::unique_ptr<TStatusManager> status_;
  std::unique_ptr<slave_host> slave_;
  QAction standby_{"Standby"};
  QAction disable_{"Disable"};
  QAction enable_{"Enable"};
  QAction quit_{"Quit"};
  std::function<bool(const QString &)> confirm_;
  bool savingoutput = false;
  QFile output_copy_;
  term_event terminator;
  request_server requests_;
  platform::stop_signal stop_signal_;  // last: it goes first
};
