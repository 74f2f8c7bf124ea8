// The host's main window: created first and kept hidden. It owns the
// settings and the system state, and the objects the host's work is split
// into: the logging path, the status manager, the engine link and the port
// set with its printer outputs. It wires them together, answers other
// programs' requests and ends the program in an orderly way.
#pragma once

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

#include "host/windows/alert_list.h"
#include "host/windows/alertfrm.h"
#include "host/browser/browserfrm.h"
#include "host/windows/cmdform.h"
#include "host/core/host_log.h"
#include "host/engine/host_messages.h"
#include "host/keyboard/key_sender.h"
#include "host/keyboard/keyboard_hook.h"
#include "host/windows/logoutput.h"
#include "host/windows/notifyfrm.h"
#include "host/windows/numfrm.h"
#include "host/windows/promptfrm.h"
#include "host/platform/named_mutex.h"
#include "host/platform/stop_signal.h"
#include "host/platform/x11_focus.h"
#include "host/keyboard/x11_keys.h"
#include "host/streams/port_set.h"
#include "host/windows/receipt_lines.h"
#include "host/engine/remote_link.h"
#include "host/render/renderer.h"
#include "host/app/request_server.h"
#include "host/core/settings.h"
#include "host/windows/settingsfrm.h"
#include "host/engine/site_pages.h"
#include "host/engine/slave_host.h"
#include "host/windows/statusfrm.h"
#include "host/core/statusmgr.h"
#include "host/core/sys_log.h"
#include "host/windows/syslogfrm.h"
#include "host/core/term_event.h"
#include "host/windows/tray_icon.h"
#include "host/engine/upgrade_beacon.h"
#include "host/windows/wizfrm.h"

// The question asked before quitting: it warns, when the POS prints through
// the host, that the POS's printer (and a serial scanner's) settings may need
// changing.
QString quit_question(bool pos_input_enabled, bool serial_scanner);

// A typed entry as the engine takes scanner input: the ScanFraming
// setting's end (0 none, 1 CR, 2 LF, 3 CR LF, 4 space, 5 TAB, 6 ETX in
// front and EOT after, 7 to 18 the function-key bytes 0x80 to 0x8B, none
// above).
QByteArray frame_scan(const QByteArray &text, qint32 framing);

class Tmain : public QMainWindow, public slave_owner {
  Q_OBJECT

 public:
  static constexpr quint32 kShowTextResult = 2006;
  static constexpr quint32 kOpenWindowResult = 1;

  explicit Tmain(settings_paths paths = settings_paths::defaults(),
                 std::string library_path = slave_library_path());
  ~Tmain() override;

  // The system log the host logs into; set before initialise().
  void set_sys_log(sys_log *log) { log_.set_sys_log(log); }
  // The print log window; without one the window keeps its own.
  void set_print_log(TPrintLog *log) { printlog_ = log; }
  // The commands window; without one the window keeps its own.
  void set_commands_window(TCommands *window) { commands_ = window; }
  // The operator's pop-up windows; without them the window keeps its own.
  void set_popup_windows(TPromptForm *prompt, TNumPromptForm *num_prompt, Tnotifyform *notify) {
    prompt_ = prompt;
    num_prompt_ = num_prompt;
    notify_ = notify;
  }
  // The settings dialog, the status window and the system log window the
  // menu opens and the pop-up hold hides; each may be absent.
  void set_settings_window(Tsettings *window) { settings_form_ = window; }
  void set_status_window(TStatusForm *window);
  void set_log_window(TSysLog *window) { syslog_form_ = window; }
  // The configuration assistant: while it is shown it gets the lines the POS prints.
  void set_wizard_window(TWizForm *window) { wizard_ = window; }

  // Start-up, once all windows exist. Throws settings_error when a stored
  // setting has the wrong type, slave_error when the engine lacks an export.
  void initialise();

  void load_settings();
  // Saves the settings that differ from "before", the settings as they
  // were before the change.
  void save_settings(const host_settings &before);
  void save_state();
  void Saveformposition(qint32 top, qint32 left, const QString &token);
  void Getformposition(qint32 &top, qint32 &left, const QString &token);

  // Switches the system state; "force" applies it even when unchanged.
  void set_system_state(quint8 state, bool force = false);
  quint8 system_state() const { return settings_.sysstate; }

  // slave_owner
  host_settings &settings() override { return settings_; }
  int allow_new_config() override;
  bool queue_stream_byte(int stream, uint8_t c) override;

  host_log &log() { return log_; }
  void log_event(const QString &text, event_kind kind) { log_.log_event(text, kind); }
  // From any thread: the line is logged on the window's thread.
  void post_log(const QString &text, event_kind kind) { log_.post_log(text, kind); }
  void apply_pending_enable();
  void upgrade_downloaded();

  // (Re)opens every port from the settings.
  void setup_ports();
  void testprint() { ports_->testprint(); }
  bool slave_unusable() const { return ports_->slave_unusable(); }
  port_set &ports() { return *ports_; }
  TPrintLog &print_log() { return *printlog_; }
  QAction &print_log_item() { return printlog_item_; }

  // Quit after the operator confirms the question.
  void ShutDownClick();
  // Asks the operator; true for OK. A message box unless a test sets another.
  void set_confirm(std::function<bool(const QString &question)> confirm) { confirm_ = std::move(confirm); }

  // Runs a downloaded upgrade when its signature verifies; true when started.
  bool DoUpgrade();

  // The Windows session ends: the watchdog is told to stop, nothing more is handled.
  bool end_session();
  // The host ends as after a failure: its end does not stop the watchdog,
  // which starts it again.
  void leave_watchdog_running() { watchdog_restarts_host_ = true; }
  // A request from another program of this user.
  quint32 handle_request(quint8 code, const QByteArray &payload);

  bool session_ending() const { return SessionEnding; }
  TStatusManager *status() { return status_.get(); }
  slave_host *engine() { return slave_.get(); }
  Trenderer *renderer() { return renderer_.get(); }
  remote_link *link() { return link_.get(); }
  // Types the engine's keys into the POS.
  key_sender *keys() { return keys_.get(); }
  keyboard_hook *hook() { return hook_.get(); }
  host_messages &messages() { return ui_; }
  upgrade_beacon *beacon() { return beacon_.get(); }
  site_page_server *web_page() { return web_.get(); }
  TCommands &commands_window() { return *commands_; }
  QAction &commands_item() { return commands_item_; }
  QAction &site_controller_item() { return site_controller_item_; }

  // A window command from the engine (after its "??" was read): a browser
  // request's table is emptied at once; the window is made and shown once
  // the engine's call has returned (open_window), in the commands' order,
  // so that the engine never waits on a window.
  void queue_window(const window_fields &fields);
  // Hides the main window, logs the form and fills the window its type names.
  void open_window(const window_fields &fields);
  // An address from the engine, opened in the desktop's browser: only
  // http and https, the site controller's name replaced by its address.
  void open_engine_address(const QString &address);
  TPromptForm &prompt_window() { return *prompt_; }
  TNumPromptForm &num_prompt_window() { return *num_prompt_; }
  Tnotifyform &notify_window() { return *notify_; }
  // The browser window; nullptr when the browser is not available.
  Tbrowser *browser() { return browser_.get(); }
  // The window the last window command filled (restored after a hold).
  QWidget *active_window() const { return active_window_; }

  // "Setup...": the settings dialog, modal; on OK its values are saved and
  // the engine and the ports set up again.
  void SettingsBtnClick();
  // "Print System Info": the commands window, sending through the link.
  void PrintStatus1Click();
  // "Site Controller": its page in the default browser, or why it cannot be
  // reached. Returns the message shown (empty when the page was opened).
  QString SiteController1Click();
  QAction &standby_item() { return standby_; }
  QAction &disable_item() { return disable_; }
  QAction &enable_item() { return enable_; }
  QAction &quit_item() { return quit_; }

  // The tray icon for the current state; "activity" for a POS input burst.
  void update_tray_icon(bool activity);
  // The status manager's change: the icon, the console's labels.
  void status_changed(const QString &text, bool enabled, bool ok);
  tray_state &tray() { return *tray_state_; }
  QMenu &tray_menu() { return tray_->menu(); }
  QAction &upgrade_item() { return upgrade_item_; }
  QAction &browser_item() { return browser_item_; }

  // Opens the console in front of everything.
  void MenuOpenClick();
  // At start, on a desktop without a system tray: says so in the log and
  // opens the console, whose Tavoly button holds the tray's menu, so the
  // operator has a way in. Nothing where there is a tray or no screen.
  void open_console_without_tray();
  // OK in the console: the entry goes to the engine as keyboard data,
  // framed as a scan, and the console hides to the tray.
  void SendBtnClick();

  // The pop-up hold around typed blocks: the last visible pop-up is
  // remembered and hidden, and shown again on restore.
  void hide_windows();
  bool any_popup_visible() const;
  void restore_windows();
  // Another program became active: the first visible prompt goes back on top.
  void keep_prompts_on_top();
  bool windows_suppressed() const { return suppress_windows; }

  // The focus tracker: the window of another program the operator last
  // worked in is the POS's, and its titles are offered for POSTitle.
  void FocusTimerTimer();
  // The status window's "POS n" label.
  void show_pos_number();
  // The settings dialog's "Start Assistant": the assistant runs its script,
  // or says it has none.
  void start_assistant();
  // The keyboard wedge, unless the hook switch is off.
  void make_keyboard_hook();
  void bring_pos_window_to_front(platform::x11_focus::window_id window);
  QString get_window_title(platform::x11_focus::window_id window) const { return focus_.window_title(window); }
  platform::x11_focus::window_id pos_window() const { return pos_window_; }
  const QStringList &recent_titles() const { return recent_titles_; }
  const QTimer &focus_timer() const { return FocusTimer; }

  // The alert window of a token; nullptr until the engine gives it a picture.
  TAlertForm *alert_window(const QString &token);
  // An operator's answer from an alert or prompt window: to the engine,
  // under the kind of the last window command, while the main window is
  // enabled. An empty one only marks that a window answers.
  void handleformdata(const QByteArray &text);

 protected:
  void closeEvent(QCloseEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void changeEvent(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void build_console();
  void connect_menu();
  void TavolyBtnClick();
  // The entry is offered while the system is enabled and all is well: the
  // site controller, which the tray icon also weighs, plays no part in it.
  void offer_entry(bool offered);
  // A scan in the console's display, until the display timer brings "[Ready]" back.
  void show_scan(const QString &shown);
  void DispTimerTimer();
  void pad_key(QChar key);
  void show_window(QWidget *window);
  // The console makes way for a window (from its menu, the engine's, or
  // none: a message, an entry sent). Without a system tray nothing else
  // would bring it back: a console that was shown is owed back, and comes
  // back once the windows it made way for have closed, no message is open,
  // no hold is on and the keys typed into the POS are done.
  void make_way_for(QWidget *window);
  // Shows a message (or the desktop's browser) in front of the console,
  // which comes back once it is answered.
  void in_front_of_console(const std::function<void()> &show);
  // Asks for the console's return after a settling moment: what an answer
  // or an entry sets off in the engine has come by then.
  void schedule_console_return();
  bool console_may_return() const;
  // Shown again without taking the keyboard from the POS.
  void bring_console_back();
  // Shown without taking the focus: the POS keeps the keyboard.
  void show_console_quietly();
  // On the screen to type into: shown and not minimised.
  bool console_open() const { return isVisible() && !isMinimized(); }
  // Forgets the windows the console made way for.
  void stop_watching();
  // The host's own top-level windows, which the focus tracker passes over.
  bool is_host_window(platform::x11_focus::window_id window) const;
  void connect_alerts();
  // The status window reads the status manager and the engine.
  void wire_status_window();
  void hide_browser();
  void set_alert_image(const QString &token, const QString &guid, const QByteArray &bitmap);
  void display_alert_image(int start, int end, int cycle, const QString &token, bool cancel_btn);
  void free_alerts();

  void on_terminate_request();
  // Sets "SessionEnding": from here on nothing is logged or handled.
  void begin_ending();

  host_log log_;
  settings_paths paths_;
  std::string library_path_;
  host_settings settings_;
  bool SessionEnding = false;
  bool watchdog_restarts_host_ = false;
  bool pending_enable_ = false;
  std::unique_ptr<TStatusManager> status_;
  std::unique_ptr<Trenderer> renderer_;
  std::unique_ptr<slave_host> slave_;
  host_messages ui_{log_};
  std::unique_ptr<platform::x11_key_output> key_output_;
  std::unique_ptr<key_sender> keys_;
  // The keyboard wedge; none with the hook switched off.
  std::unique_ptr<keyboard_hook> hook_;
  std::unique_ptr<remote_link> link_;
  std::unique_ptr<port_set> ports_;
  std::unique_ptr<upgrade_beacon> beacon_;
  std::unique_ptr<site_page_server> web_;
  QAction standby_{"Standby"};
  QAction disable_{"Disable"};
  QAction enable_{"Enable"};
  QAction quit_{"Quit"};
  std::function<bool(const QString &)> confirm_;
  TPrintLog *printlog_ = nullptr;
  std::unique_ptr<TPrintLog> own_printlog_;
  QAction printlog_item_{"View Print Log"};
  TCommands *commands_ = nullptr;
  std::unique_ptr<TCommands> own_commands_;
  TPromptForm *prompt_ = nullptr;
  TNumPromptForm *num_prompt_ = nullptr;
  Tnotifyform *notify_ = nullptr;
  std::unique_ptr<TPromptForm> own_prompt_;
  std::unique_ptr<TNumPromptForm> own_num_prompt_;
  std::unique_ptr<Tnotifyform> own_notify_;
  std::unique_ptr<Tbrowser> browser_;
  QWidget *active_window_ = nullptr;
  bool suppress_windows = false;
  // Without a tray: the console is owed back, once the windows it made way
  // for have closed.
  bool console_owed_ = false;
  QList<QPointer<QWidget>> made_way_for_;
  QTimer console_return_;
  QAction commands_item_{"Print System Info"};
  QAction site_controller_item_{"Site Controller"};
  QAction status_item_{"Status"};
  QAction setup_item_{"Setup..."};
  QAction techlog_item_{"Show Technical Log"};
  QAction upgrade_item_{"Upgrade"};
  QAction browser_item_{"Browser"};
  Tsettings *settings_form_ = nullptr;
  TStatusForm *status_form_ = nullptr;
  TSysLog *syslog_form_ = nullptr;
  TWizForm *wizard_ = nullptr;
  receipt_lines wizard_lines_;
  std::unique_ptr<tray_state> tray_state_;
  std::unique_ptr<tray_icon> tray_;
  bool status_ok = false;

  // The console.
  QLabel *MainLabel = nullptr;
  QLineEdit *ManEdit = nullptr;
  QPushButton *SendBtn = nullptr;
  QPushButton *TavolyBtn = nullptr;
  QWidget *numeric_pad_ = nullptr;
  QLabel *DispLabel = nullptr;
  QTimer DispTimer;

  platform::x11_focus focus_;
  QTimer FocusTimer;
  platform::x11_focus::window_id pos_window_ = 0;
  QStringList recent_titles_;
  // The alert windows by token, bounded; they live until the engine clears
  // them or the bound makes one give way.
  alert_list alertlist{[this](const QString &text, event_kind kind) { log_event(text, kind); }};
  term_event terminator;
  // Held from the start of the orderly end: another /shutdown meanwhile
  // says that a stop is under way.
  platform::named_mutex stopping_mark_;
  request_server requests_;
  platform::stop_signal stop_signal_;  // last: it goes first
};
