#include "host/app/mainform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/windows/assistant_steps.h"
#include "host/browser/browser_setup.h"
#include "host/core/global.h"
#include "host/streams/serial_scanner.h"
#include "host/windows/title_bar.h"
#include "host/windows/tray_pictures.h"
#include "host/engine/upgrade.h"
#include "host/core/utf16_text.h"

namespace {
constexpr char kCaptionPrefix[] = "Tavoly Console - POS ";
constexpr char kLocalEngineAddress[] = "127.0.0.1";
constexpr quint8 kUpgradeAtOnce = 0;
constexpr quint8 kUpgradeAnnounced = 1;
// An address from the engine that begins so names the site controller.
constexpr char kSiteControllerPrefix[] = "http://sitecontroller";
// Rendered pages without a promotional printer, in the data directory.
constexpr char kRenderedPagesFolder[] = "vouchers";
// The browser's profile and cache.
constexpr char kBrowserFolder[] = "browser";

constexpr char kReady[] = "[Ready]";
constexpr char kNoTray[] =
    "No system tray on this desktop: the console is shown instead, its Tavoly button opens the menu; "
    "closing it minimises it, and starting tavolynb again shows it";
constexpr int kDispTimerMs = 400;
constexpr int kFocusTimerMs = 100;
// How long the console waits, without a tray, after a window it made way
// for closed or the keys were typed: what an answer sets off in the engine
// (keys, the next window) comes within a few of its 25 ms service passes.
constexpr int kConsoleReturnMs = 300;
// Qt's window property that maps a window without asking for the focus.
constexpr char kShowWithoutActivating[] = "_q_showWithoutActivating";
// The most window titles offered for POSTitle.
constexpr qsizetype kRecentTitles = 5;
// The window-sizing system commands the NOMIN switch blocks.
constexpr quint32 kScMinimize = 0xF020;

// The end a ScanFraming value puts after a typed entry, by value.
constexpr const char *kScanEnds[] = {"", "\r", "\n", "\r\n", " ", "\t", "\x04"};
constexpr qint32 kEtxFraming = 6;
constexpr qint32 kFirstFunctionKeyFraming = 7;
constexpr qint32 kLastFunctionKeyFraming = 18;
// F1 in the ANSI code page; F2 to F12 follow it.
constexpr char kFunctionKeyF1 = '\x80';

struct state_row {
  const char *log;
  bool standby, disable, enable;  // which menu items stay enabled
};
// Per state (enabled, disabled, standby): its log line and its menu items.
constexpr state_row kStates[] = {
    {"System Enabled", true, true, false},
    {"System Disabled", true, false, true},
    {"System Standby", false, true, true},
};

// Which file saving wrote, and what it could not write, in the log window.
void log_saving(host_log &log, const settings_saved &saved) {
  for (const QString &line : saved.done) log.log_event(line, seInfo);
  for (const QString &line : saved.problems) log.log_event(line, seError);
}

// The console opens as wide as its title needs, also where it cannot be
// sized (NOMIN): its entry panel asks for the room.
void keep_title_whole(QMainWindow &console) {
  auto *entry = console.findChild<QWidget *>("Entrypanel");
  if (entry == nullptr || console.centralWidget() == nullptr) return;
  const QMargins around = console.centralWidget()->layout()->contentsMargins();
  entry->setMinimumWidth(title_bar_width(console) - around.left() - around.right());
}

// The text of a UTF-16 payload, ending at its first NUL.
QString utf16_text(const QByteArray &payload) {
  const QString text = utf16le_text(payload);
  const qsizetype end = text.indexOf(QChar(0));
  return end < 0 ? text : text.left(end);
}

}  // namespace

QByteArray frame_scan(const QByteArray &text, qint32 framing) {
  if (framing >= kFirstFunctionKeyFraming && framing <= kLastFunctionKeyFraming) {
    return text + char(kFunctionKeyF1 + (framing - kFirstFunctionKeyFraming));
  }
  if (framing < 0 || framing >= static_cast<qint32>(std::size(kScanEnds))) return text;
  const QByteArray framed = text + kScanEnds[framing];
  return framing == kEtxFraming ? '\x03' + framed : framed;
}

Tmain::Tmain(settings_paths paths, std::string library_path)
    : paths_(std::move(paths)), library_path_(std::move(library_path)) {
  // The host lives in the tray: its windows come and go, and closing the
  // last one shown closes that window alone. Quit, /shutdown, a signal or
  // the end of the session end the program.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // From here on SIGTERM ends the host in order, also during start-up.
  stop_signal_.install([this] {
    const char *name = sigabbrev_np(stop_signal_.last_signal());
    log_event(QString("Stop requested: SIG") + (name != nullptr ? name : "?"), seInfo);
    on_terminate_request();
  });
  tray_state_ = std::make_unique<tray_state>([this] {
    if (settings_.sysstate != ssEnabled) return tray_condition::disabled;
    return status_ok && status_ && status_->sc() ? tray_condition::healthy : tray_condition::failing;
  });
  build_console();
  QGuiApplication::setWindowIcon(program_icon());
  tray_ = std::make_unique<tray_icon>(tray_menu_items{&quit_, &enable_, &disable_, &standby_, &status_item_,
                                                      &setup_item_, &techlog_item_, &commands_item_, &printlog_item_,
                                                      &site_controller_item_, &upgrade_item_, &browser_item_});
  QObject::connect(tray_state_.get(), &tray_state::icon_changed, tray_.get(), &tray_icon::show_icon);
  QObject::connect(tray_.get(), &tray_icon::open_requested, this, &Tmain::MenuOpenClick);
  QObject::connect(tray_.get(), &tray_icon::balloon_clicked, this, &Tmain::DoUpgrade);
  connect_menu();
  FocusTimer.setInterval(kFocusTimerMs);
  QObject::connect(&FocusTimer, &QTimer::timeout, this, &Tmain::FocusTimerTimer);
  console_return_.setSingleShot(true);
  console_return_.setInterval(kConsoleReturnMs);
  QObject::connect(&console_return_, &QTimer::timeout, this, &Tmain::bring_console_back);
  if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    QObject::connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationInactive) keep_prompts_on_top();
    });
  }
}

void Tmain::build_console() {
  setObjectName("main");
  // A small console above every other window; with NOMIN it cannot be
  // minimised, maximised or sized.
  if (is_blocked_syscommand(kScMinimize)) {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint);
  } else {
    setWindowFlag(Qt::WindowStaysOnTopHint);
  }
  auto *central = new QWidget(this);
  auto *layout = new QVBoxLayout(central);
  if (is_blocked_syscommand(kScMinimize)) layout->setSizeConstraint(QLayout::SetFixedSize);

  auto *Entrypanel = new QWidget(central);
  Entrypanel->setObjectName("Entrypanel");
  auto *entry_layout = new QGridLayout(Entrypanel);
  MainLabel = new QLabel("Barcode Entry", Entrypanel);
  MainLabel->setObjectName("MainLabel");
  ManEdit = new QLineEdit(Entrypanel);
  ManEdit->setObjectName("ManEdit");
  SendBtn = new QPushButton("OK", Entrypanel);
  SendBtn->setObjectName("SendBtn");
  SendBtn->setDefault(true);
  TavolyBtn = new QPushButton("Tavoly", Entrypanel);
  TavolyBtn->setObjectName("TavolyBtn");
  TavolyBtn->setToolTip("Click for menu");
  TavolyBtn->setContextMenuPolicy(Qt::CustomContextMenu);
  entry_layout->addWidget(MainLabel, 0, 0, 1, 2);
  entry_layout->addWidget(TavolyBtn, 0, 2);
  entry_layout->addWidget(ManEdit, 1, 0, 1, 2);
  entry_layout->addWidget(SendBtn, 1, 2);
  layout->addWidget(Entrypanel);

  numeric_pad_ = new QWidget(central);
  numeric_pad_->setObjectName("NumericPad");
  auto *pad_layout = new QGridLayout(numeric_pad_);
  const auto pad_button = [&](const QString &name, const QString &caption, int row, int column) {
    auto *button = new QPushButton(caption, numeric_pad_);
    button->setObjectName(name);
    button->setFocusPolicy(Qt::NoFocus);  // the caret stays in the entry
    pad_layout->addWidget(button, row, column);
    return button;
  };
  for (int digit = 0; digit <= 9; ++digit) {
    const int place = digit == 0 ? 10 : digit - 1;
    QPushButton *button = pad_button("SpeedButton" + QString::number(digit), QString::number(digit), place / 3,
                                     digit == 0 ? 1 : place % 3);
    QObject::connect(button, &QPushButton::clicked, this, [this, button] { pad_key(button->text().front()); });
  }
  QObject::connect(pad_button("SpeedButtonC", "C", 3, 0), &QPushButton::clicked, this, [this] { ManEdit->clear(); });
  QObject::connect(pad_button("SpeedButton10", "Del", 3, 2), &QPushButton::clicked, this, [this] {
    QString text = ManEdit->text();
    text.chop(1);
    ManEdit->setText(text);
    ManEdit->end(false);
  });
  numeric_pad_->hide();
  layout->addWidget(numeric_pad_);

  auto *CtrlPanel = new QWidget(central);
  CtrlPanel->setObjectName("CtrlPanel");
  auto *ctrl_layout = new QHBoxLayout(CtrlPanel);
  DispLabel = new QLabel(kReady, CtrlPanel);
  DispLabel->setObjectName("DispLabel");
  ctrl_layout->addWidget(DispLabel);
  layout->addWidget(CtrlPanel);
  setCentralWidget(central);

  QObject::connect(SendBtn, &QPushButton::clicked, this, &Tmain::SendBtnClick);
  QObject::connect(ManEdit, &QLineEdit::returnPressed, this, &Tmain::SendBtnClick);
  QObject::connect(TavolyBtn, &QPushButton::clicked, this, &Tmain::TavolyBtnClick);
  QObject::connect(TavolyBtn, &QWidget::customContextMenuRequested, this, &Tmain::TavolyBtnClick);
  // Once after each shown text, not all the time: the label starts as "[Ready]".
  DispTimer.setInterval(kDispTimerMs);
  DispTimer.setSingleShot(true);
  QObject::connect(&DispTimer, &QTimer::timeout, this, &Tmain::DispTimerTimer);
}

void Tmain::connect_menu() {
  QObject::connect(&quit_, &QAction::triggered, this, &Tmain::ShutDownClick);
  QObject::connect(&enable_, &QAction::triggered, this, [this] { set_system_state(ssEnabled); });
  QObject::connect(&disable_, &QAction::triggered, this, [this] { set_system_state(ssDisabled); });
  QObject::connect(&standby_, &QAction::triggered, this, [this] { set_system_state(ssStandby); });
  QObject::connect(&status_item_, &QAction::triggered, this, [this] {
    make_way_for(status_form_);
    if (status_form_ == nullptr) return;
    status_form_->refresh();
    show_pos_number();
    show_window(status_form_);
  });
  QObject::connect(&setup_item_, &QAction::triggered, this, &Tmain::SettingsBtnClick);
  QObject::connect(&techlog_item_, &QAction::triggered, this, [this] {
    make_way_for(syslog_form_);
    show_window(syslog_form_);
  });
  QObject::connect(&printlog_item_, &QAction::triggered, this, [this] {
    make_way_for(printlog_);
    show_window(printlog_);
  });
  QObject::connect(&upgrade_item_, &QAction::triggered, this, &Tmain::DoUpgrade);
  QObject::connect(&browser_item_, &QAction::triggered, this, [this] {
    // An operator who asks for the browser is told why there is none.
    if (browser_ == nullptr) {
      const QString why = browser_problem().isEmpty() ? QStringLiteral("it could not be set up") : browser_problem();
      log_event("The browser window is not available: " + why, seError);
      return;
    }
    show_window(browser_.get());
  });
  upgrade_item_.setVisible(false);
  browser_item_.setVisible(debug_panels());
}

void Tmain::set_status_window(TStatusForm *window) {
  status_form_ = window;
  wire_status_window();
}

void Tmain::wire_status_window() {
  if (status_form_ == nullptr || !status_) return;
  status_form_->set_sources({status_.get(), get_version_text(), [this] {
                               if (!slave_ || !slave_->library().loaded()) return QString();
                               const char *name = slave_->library().exports().slave_printer_name();
                               return name != nullptr ? QString::fromLocal8Bit(name) : QString();
                             }, {}});
}

void Tmain::show_window(QWidget *window) {
  if (window == nullptr) return;
  window->show();
  window->raise();
  window->activateWindow();
}

void Tmain::make_way_for(QWidget *window) {
  if (tray_->icon() == nullptr && (isVisible() || console_owed_)) {
    console_owed_ = true;
    if (window != nullptr && !made_way_for_.contains(window)) {
      made_way_for_.append(window);
      window->installEventFilter(this);
    }
    schedule_console_return();
  }
  hide();
}

void Tmain::in_front_of_console(const std::function<void()> &show) {
  // The console is kept above other windows: it makes way first, or it
  // would cover what shows until that was answered.
  make_way_for(nullptr);
  show();
  schedule_console_return();
}

void Tmain::schedule_console_return() {
  if (console_owed_) console_return_.start();
}

bool Tmain::console_may_return() const {
  // Pop-ups held around typed keys come back at the hold's end; the console
  // with them.
  if (!console_owed_ || SessionEnding || suppress_windows) return false;
  if (QApplication::activeModalWidget() != nullptr || (keys_ && !keys_->idle())) return false;
  return std::none_of(made_way_for_.begin(), made_way_for_.end(),
                      [](const QPointer<QWidget> &window) { return window != nullptr && window->isVisible(); });
}

void Tmain::bring_console_back() {
  // Otherwise the next window that closes, the hold's end or the keys' end asks again.
  if (!console_may_return()) return;
  console_owed_ = false;
  stop_watching();
  if (isVisible()) return;
  show_console_quietly();
}

void Tmain::show_console_quietly() {
  // The operator works in the POS: the console is there to be picked, keys
  // go on to the POS, and the focus tracker follows it from the start.
  winId();
  windowHandle()->setProperty(kShowWithoutActivating, true);
  show();
  raise();
  windowHandle()->setProperty(kShowWithoutActivating, QVariant());
  if (settings_.track_focus && focus_.available() && !FocusTimer.isActive()) FocusTimer.start();
}

void Tmain::stop_watching() {
  for (const QPointer<QWidget> &window : std::exchange(made_way_for_, {})) {
    if (window != nullptr) window->removeEventFilter(this);
  }
}

bool Tmain::eventFilter(QObject *watched, QEvent *event) {
  // Once the window has gone (a modal one's loop has ended too).
  if (event->type() == QEvent::Hide && made_way_for_.contains(qobject_cast<QWidget *>(watched))) {
    schedule_console_return();
  }
  return QMainWindow::eventFilter(watched, event);
}

Tmain::~Tmain() {
  // The windows this owns hide as they go: no longer watched for the console.
  stop_watching();
  FocusTimer.stop();
  // The keyboards go back to the desktop first.
  hook_.reset();
  if (slave_) slave_->service_timer().stop();
  if (link_) link_->stop();
  if (web_) web_->stop_web_server();
  if (beacon_) beacon_->stop();
  // Told on every orderly end, so that the watchdog does not start the host again.
  if (!watchdog_restarts_host_) stop_hestrel();
  begin_ending();
  if (ports_) ports_->stop_ports();
  terminator.terminate();
  requests_.close();
  // The engine goes before the ports it hands bytes to and the status
  // manager its callbacks report to.
  // The renderer asks the engine for images: it stops first.
  renderer_.reset();
  // The browser's pages ask the engine.
  browser_.reset();
  slave_.reset();
  ports_.reset();
  link_.reset();
  status_.reset();
}

void Tmain::begin_ending() {
  if (!stopping_mark_.held()) stopping_mark_.create(kStoppingMutexName);
  SessionEnding = true;
  log_.set_ending();
  if (ports_) ports_->set_ending();
}

void Tmain::initialise() {
  QFile::remove(QString::fromStdString(get_data_dir()) + kUpgradeFile);
  if (printlog_ == nullptr) {
    own_printlog_ = std::make_unique<TPrintLog>();
    printlog_ = own_printlog_.get();
  }
  if (commands_ == nullptr) {
    own_commands_ = std::make_unique<TCommands>();
    commands_ = own_commands_.get();
  }
  if (prompt_ == nullptr) {
    own_prompt_ = std::make_unique<TPromptForm>();
    own_num_prompt_ = std::make_unique<TNumPromptForm>();
    own_notify_ = std::make_unique<Tnotifyform>();
    set_popup_windows(own_prompt_.get(), own_num_prompt_.get(), own_notify_.get());
  }
  // The renderer comes before the ports and the engine that feed it.
  renderer_ = std::make_unique<Trenderer>(log_, QString::fromStdString(get_data_dir()) + kRenderedPagesFolder,
                                          [this](const QByteArray &id, qint64 offset, char *into, qint64 length) {
                                            return slave_ ? slave_->read_object(id, offset, into, length) : -1;
                                          });
  status_ = std::make_unique<TStatusManager>(log_.sys_log_sink());
  QObject::connect(status_.get(), &TStatusManager::Event_status, this, &Tmain::status_changed);
  status_->set_sc(true);
  hide();
  load_settings();
  numeric_pad_->setVisible(settings_.show_numericpad);
  quit_.setEnabled(!quit_disabled());
  setWindowTitle(kCaptionPrefix + settings_.POS_Id);
  status_->set_if_enabled(isEnabled());
  status_->refresh();
  slave_ = std::make_unique<slave_host>(*this, log_, *status_, library_path_);
  link_ = std::make_unique<remote_link>(settings_, log_, *status_, *slave_, ui_);
  ports_ = std::make_unique<port_set>(settings_, log_, *status_, *slave_, *link_);
  link_->set_rings(ports_.get());
  wire_status_window();
  QObject::connect(ports_.get(), &port_set::promo_printer_cleared, this,
                   [this] { renderer_->setprinter(settings_.PromoPrn); });
  QObject::connect(ports_.get(), &port_set::pos_activity, this, [this] { update_tray_icon(true); });
  QObject::connect(ports_.get(), &port_set::serial_scan_sent, this,
                   [this](const QByteArray &scan) { show_scan(printable_keys(scan)); });
  if (settings_form_ != nullptr)
    QObject::connect(settings_form_, &Tsettings::assistant_requested, this, &Tmain::start_assistant);
  QObject::connect(ports_.get(), &port_set::pos_input, this, [this](const QByteArray &bytes) {
    if (wizard_ == nullptr) return;
    const QStringList lines = wizard_lines_.feed(bytes, get_ticks());
    if (!wizard_->isVisible()) return;
    for (const QString &line : lines) wizard_->newline(line);
  });
  beacon_ = std::make_unique<upgrade_beacon>(settings_, [this] { return link_->broadcast_address(); });
  if (!browser_problem().isEmpty()) log_event("The browser window is not available: " + browser_problem(), seInfo);
  if (browser_available()) {
    const QString data_dir = QString::fromStdString(get_data_dir());
    browser_ = std::make_unique<Tbrowser>(
        Tbrowser::sources{z8_engine_of(*slave_), z8_bridge_engine_of(*slave_), data_dir + kBrowserFolder, data_dir});
    QObject::connect(browser_.get(), &Tbrowser::browserdata, this, &Tmain::handleformdata);
  }
  web_ = std::make_unique<site_page_server>(log_, [this] { return slave_->site_controller(); });
  QObject::connect(slave_.get(), &slave_host::engine_message, link_.get(),
                   [this](quint16 kind, const QByteArray &text) {
                     link_->handle_pos_message(kind, text, false, -1, kLocalEngineAddress);
                   });
  QObject::connect(link_.get(), &remote_link::command_response, commands_, &TCommands::add_response);
  QObject::connect(commands_, &TCommands::log, &log_, &host_log::log_event);
  QObject::connect(commands_, &TCommands::test_print, this, &Tmain::testprint);
  QObject::connect(&ui_, &host_messages::window_requested, this, &Tmain::queue_window);
  QObject::connect(&ui_, &host_messages::address_received, this, &Tmain::open_engine_address);
  QObject::connect(&ui_, &host_messages::printer_timeout, ports_.get(), &port_set::set_winprn_timeout);
  key_output_ = std::make_unique<platform::x11_key_output>();
  if (!key_output_->available())
    log_event("Keys cannot be typed into the POS: " + key_output_->unavailable_reason(), seInfo);
  keys_ = std::make_unique<key_sender>(
      *key_output_, key_sender::hooks{[this] { return any_popup_visible(); }, [this] { hide_windows(); },
                                      [this] { restore_windows(); }, [this] { bring_pos_window_to_front(pos_window_); },
                                      {}, [this] { schedule_console_return(); }});
  QObject::connect(&ui_, &host_messages::keys_to_type, keys_.get(), &key_sender::send_keys);
  QObject::connect(keys_.get(), &key_sender::log, &log_, &host_log::log_event);
  make_keyboard_hook();
  QObject::connect(prompt_, &TPromptForm::formdata, this, &Tmain::handleformdata);
  QObject::connect(num_prompt_, &TNumPromptForm::formdata, this, &Tmain::handleformdata);
  QObject::connect(notify_, &Tnotifyform::formdata, this, &Tmain::handleformdata);
  QObject::connect(&commands_item_, &QAction::triggered, this, &Tmain::PrintStatus1Click);
  QObject::connect(&site_controller_item_, &QAction::triggered, this, &Tmain::SiteController1Click);
  QObject::connect(slave_.get(), &slave_host::service_starting, this, &Tmain::apply_pending_enable);
  QObject::connect(slave_.get(), &slave_host::serviced, ports_.get(), &port_set::service_printer);
  QObject::connect(slave_.get(), &slave_host::upgrade_downloaded, this, &Tmain::upgrade_downloaded);
  QObject::connect(slave_.get(), &slave_host::render_text, renderer_.get(),
                   qOverload<const QByteArray &>(&Trenderer::render_text));
  QObject::connect(ports_.get(), &port_set::print_log_line, printlog_, &TPrintLog::Addline);
  QObject::connect(ports_.get(), &port_set::print_log_partial, printlog_, &TPrintLog::AddPartial);
  connect_alerts();
  slave_->start_slave();
  // The saved state is applied even when it equals the current one.
  set_system_state(settings_.sysstate, true);
  terminator.start(
      this,
      [this] {
        log_event("Stop requested by another program (tavolynb /shutdown or -force)", seInfo);
        on_terminate_request();
      },
      kHostTerminateEvent, true);
  ports_->open_output_copy();
  QObject::connect(&requests_, &request_server::log, &log_, &host_log::log_event);
  requests_.listen(request_socket_path(),
                   [this](quint8 code, const QByteArray &payload) { return handle_request(code, payload); });
  if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    QObject::connect(gui, &QGuiApplication::commitDataRequest, this, [this] { end_session(); });
  }
}

void Tmain::make_keyboard_hook() {
  if (!keyboard_hook_enabled()) return;
  keyboard_wedge::outputs outputs;
  outputs.hook_allowed = [this] {
    return !console_open() && !(prompt_ != nullptr && prompt_->isVisible()) &&
           !(num_prompt_ != nullptr && num_prompt_->isVisible());
  };
  outputs.hot_key_opens = [this] { return !console_open() && settings_.hot_key; };
  outputs.open_console = [this] { MenuOpenClick(); };
  outputs.engine_unusable = [this] { return slave_unusable(); };
  outputs.send_to_engine = [this](const QByteArray &message) { return link_->send_data(kKeyboardKind, message); };
  outputs.send_keys = [this](const QByteArray &keys) { keys_->send_keys(keys); };
  outputs.pos_window_title = [this] { return pos_window_ != 0 ? focus_.window_title(pos_window_) : QString(); };
  outputs.show_scan = [this](const QString &shown) { show_scan(shown); };
  outputs.set_network = [this](bool up) { status_->set_network(up); };
  outputs.set_cr_prefix = [this](bool on) { link_->set_cr_prefix(on); };
  hook_ = std::make_unique<keyboard_hook>(std::move(outputs));
  QObject::connect(hook_.get(), &keyboard_hook::log, &log_, &host_log::log_event);
  if (!hook_->available()) log_event("The keyboard wedge is not available: " + hook_->unavailable_reason(), seInfo);
}

void Tmain::set_system_state(quint8 state, bool force) {
  if (state >= std::size(kStates)) state = ssEnabled;
  if (state == settings_.sysstate && !force) return;
  settings_.sysstate = state;
  if (status_) status_->set_if_enabled(state == ssEnabled);
  const state_row &row = kStates[state];
  log_event(row.log, seInfo);
  const auto set_item = [](QAction &item, bool enabled) {
    item.setEnabled(enabled);
    item.setCheckable(true);
    item.setChecked(!enabled);  // the current state is the checked one
  };
  set_item(standby_, row.standby);
  set_item(disable_, row.disable);
  set_item(enable_, row.enable);
  save_state();
  // Every state change opens the ports again from the settings.
  if (ports_) setup_ports();
  // Scans are taken from the keyboards only while the system is enabled.
  if (hook_) state == ssEnabled ? hook_->install() : hook_->remove();
}

void Tmain::setup_ports() {
  // Standby waits for the engine in this process to ask for a new
  // configuration; an engine on another machine never asks, so it would
  // wait for ever: that state is disabled instead.
  standby_.setVisible(settings_.slave_local);
  if (!settings_.slave_local && settings_.sysstate == ssStandby) {
    set_system_state(ssDisabled);  // which sets the ports up again
    return;
  }
  printlog_item_.setVisible(settings_.outputprn == kOutLog);
  numeric_pad_->setVisible(settings_.show_numericpad);
  status_->set_sc(true);
  beacon_->setup();
  link_->setup(isEnabled(), get_ping_seconds());
  ports_->setup_ports();
  renderer_->setprinter(settings_.PromoPrn);
  keys_->set_options(settings_.slow_keys, settings_.extended_keys, settings_.kbdformdelay, settings_.track_focus);
  if (hook_)
    hook_->set_options(settings_.kbd_min_len, settings_.capture_time, settings_.postitletrack, settings_.postitle,
                       settings_.slow_keys);
  web_->start_web_server(static_cast<quint16>(settings_.scweb_port));
}

void Tmain::queue_window(const window_fields &command) {
  // The engine's variable of the token starts each request as an empty
  // table, as the command comes.
  if (command.type.startsWith(u'B') && browser_ && !command.token.isEmpty()) {
    slave_->clear_lua_table(command.token.toLocal8Bit());
  }
  QMetaObject::invokeMethod(this, [this, command] { open_window(command); }, Qt::QueuedConnection);
}

void Tmain::open_window(const window_fields &command) {
  window_fields f = command;
  make_way_for(nullptr);
  if (f.type.isEmpty()) f.type = "?";
  // Keys were typed into the POS a moment ago: the window is filled but held
  // back until the key sender has typed what it has and the delay passed.
  if (keys_->typed_within(settings_.kbdformdelay)) {
    hide_windows();
    keys_->hold_windows();
    active_window_ = nullptr;
    keys_->send_keys(QByteArray(1, static_cast<char>(key_code::kBlockEnd)));
  }
  FocusTimerTimer();
  log_event("Input Form " + f.type.left(1) + " suppress=" + (suppress_windows ? "1" : "0"), seInfo);
  const QChar letter = f.type.front();
  // The other pop-ups go before this one shows: a focused window hidden
  // after it could hand the focus back to the window manager's choice.
  if (letter == u'S') {
    num_prompt_->hide();
    notify_->hide();
    hide_browser();
    prompt_->get_input(f.title, f.type, f.prompt, f.shortprompt, f.token, f.range, f.def, suppress_windows, f.second,
                       f.oktext, f.fieldname);
    active_window_ = prompt_;
  } else if (letter == u'C' || letter == u'F') {
    prompt_->hide();
    notify_->hide();
    hide_browser();
    num_prompt_->get_input(f.title, f.type, f.prompt, f.shortprompt, f.token, f.range, f.def, suppress_windows,
                           f.second, f.oktext, f.fieldname);
    active_window_ = num_prompt_;
  } else if (letter == u'N') {
    num_prompt_->hide();
    prompt_->hide();
    hide_browser();
    notify_->show_msg(f.title, f.type, f.prompt, f.shortprompt, f.token, f.range, f.def, f.second, f.third, f.oktext,
                      suppress_windows);
    active_window_ = notify_;
    notify_->repaint();
  } else if (letter == u'A') {
    if (TAlertForm *alert = f.token.isEmpty() ? nullptr : alert_window(f.token)) {
      alert->show_msg(f.title, f.type, f.prompt, f.shortprompt, f.token, f.range, f.def, f.second, f.third, f.oktext,
                      suppress_windows);
      alert->repaint();
    }
    return;  // an alert is no pop-up: the console waits for none
  } else if (letter == u'B' && browser_) {
    num_prompt_->hide();
    prompt_->hide();
    notify_->hide();
    active_window_ = browser_.get();
    browser_->open_request(f.token.toLocal8Bit(), f.title);
  } else {
    return;
  }
  // Without a tray the console comes back once this window has closed.
  make_way_for(active_window_);
}

void Tmain::hide_browser() {
  if (browser_) browser_->hide();
}

void Tmain::open_engine_address(const QString &address) {
  QString text = address;
  if (text.startsWith(kSiteControllerPrefix)) {
    text = site_controller_url(slave_->site_controller()) + text.mid(sizeof kSiteControllerPrefix - 1);
  }
  text.truncate(kMaxAddressLength);
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
    log_event("Address not opened: " + logged_text(text), seError);
    return;
  }
  // The desktop's opener is started directly, never through a shell.
  QDesktopServices::openUrl(url);
}

void Tmain::SettingsBtnClick() {
  if (settings_form_ == nullptr) return;
  tray_->set_enabled(false);
  make_way_for(settings_form_);
  if (settings_form_->isVisible()) {
    show_window(settings_form_);
    return;
  }
  settings_form_->set_renderer(renderer_.get());
  settings_form_->set_pos_port_name([this] { return ports_->pos_port_name(); });
  settings_form_->fill(settings_, recent_titles_);
  // Operator answers wait while the dialog is open, as behind any modal one.
  setEnabled(false);
  const int result = settings_form_->exec();
  setEnabled(true);
  if (result == QDialog::Accepted) {
    // Only what the operator changed is taken: values the host fell back on
    // for this run stay out of the settings and their store.
    const host_settings before = settings_;
    for (const QString &message : settings_form_->take_changes(settings_)) {
      settings_form_->show_message(message, Tsettings::message_style::confirmation);
    }
    save_settings(before);
    slave_->start_slave();
    setup_ports();
    setWindowTitle(kCaptionPrefix + settings_.POS_Id);
  }
  tray_->set_enabled(true);
  if (upgrade_item_.isVisible() && settings_.upgradepolicy == kUpgradeAtOnce) DoUpgrade();
  show_pos_number();
}

void Tmain::show_pos_number() {
  if (status_form_ != nullptr) status_form_->POSId().setText("POS " + settings_.POS_Id);
}

void Tmain::start_assistant() {
  if (wizard_ == nullptr) return;
  wizard_->init_assistant();
  if (!wizard_->isVisible()) {
    log_event("The configuration assistant has no steps to run in " + QString::fromStdString(get_data_dir()) +
                  assistant_steps::kScriptFile,
              seError);
  }
}

void Tmain::PrintStatus1Click() {
  make_way_for(commands_);
  commands_->set_send_proc([this](const QString &text) { return link_->send_command(text); });
  commands_->show();
  commands_->raise();
}

QString Tmain::SiteController1Click() {
  const site_controller_choice choice = choose_site_controller(slave_->site_controller(), QDateTime::currentDateTime());
  in_front_of_console([&choice] {
    if (!choice.url.isEmpty()) {
      QDesktopServices::openUrl(choice.url);
    } else {
      show_message(choice.message);
    }
  });
  return choice.message;
}

bool Tmain::queue_stream_byte(int stream, uint8_t c) { return ports_ && ports_->queue_stream_byte(stream, c); }

int Tmain::allow_new_config() {
  if (settings_.sysstate == ssEnabled) return 1;
  if (settings_.sysstate == ssStandby) pending_enable_ = true;
  return 0;
}

void Tmain::apply_pending_enable() {
  if (!pending_enable_) return;
  pending_enable_ = false;
  set_system_state(ssEnabled);
}

void Tmain::upgrade_downloaded() {
  log_event("Tavoly Upgrade Downloaded", seInfo);
  upgrade_item_.setVisible(true);
  switch (settings_.upgradepolicy) {
    case kUpgradeAtOnce:
      // The operator is changing the settings: the upgrade runs as the dialog closes.
      if (settings_form_ == nullptr || !settings_form_->isVisible()) DoUpgrade();
      break;
    case kUpgradeAnnounced:
      tray_->show_balloon("Tavoly Upgrade Downloaded", "Click this message to install.");
      break;
    default:
      break;
  }
}

bool Tmain::DoUpgrade() {
  return run_signed_upgrade(get_data_dir(), load_upgrade_key(paths_),
                            [this](const QString &text, event_kind kind) { post_log(text, kind); });
}

bool Tmain::end_session() {
  stop_hestrel();
  begin_ending();
  return true;
}

quint32 Tmain::handle_request(quint8 code, const QByteArray &payload) {
  if (code == kShowText) {
    in_front_of_console([&payload] { show_message(logged_text(utf16_text(payload))); });
    return kShowTextResult;
  }
  if (code == kOpenWindow) {
    MenuOpenClick();
    return kOpenWindowResult;
  }
  return 0;
}

QString quit_question(bool pos_input_enabled, bool serial_scanner) {
  QString question = "Quit the Tavoly Nimbrel?";
  if (!pos_input_enabled) return question;
  question += "\n\nNote that shutting down this program may affect POS operation\n";
  return question + (serial_scanner ? "and require changes to your POS printer and scanner settings."
                                    : "and require changes to your POS printer settings.");
}

void Tmain::ShutDownClick() {
  const bool pos_input = settings_.InputEnabled;
  make_way_for(nullptr);
  const QString question = quit_question(pos_input, settings_.scantype == kSerialScanner);
  // The menu cannot ask twice while the question is open.
  tray_->set_enabled(false);
  const bool confirmed =
      confirm_ ? confirm_(question)
               : QMessageBox::question(nullptr, QString(), question, QMessageBox::Ok | QMessageBox::Cancel) ==
                     QMessageBox::Ok;
  tray_->set_enabled(true);
  if (!confirmed) {
    // Without a tray the console is the way back to the menu.
    schedule_console_return();
    return;
  }
  begin_ending();
  // Without POS input nothing depends on the host: the watchdog is told at once.
  if (!pos_input) stop_hestrel();
  close();
  QCoreApplication::quit();
}

void Tmain::MenuOpenClick() {
  if (settings_form_ != nullptr && settings_form_->isVisible()) {
    show_window(settings_form_);
    return;
  }
  ManEdit->clear();
  // A local engine may take the moment for its own activation block instead.
  if (settings_.slave_local && slave_ && slave_->initialised() &&
      slave_->library().exports().slave_activate() != 0) {
    return;
  }
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void Tmain::open_console_without_tray() {
  // Without a screen nobody would see it.
  if (tray_->icon() != nullptr || QGuiApplication::platformName() == "offscreen") return;
  log_event(kNoTray, seInfo);
  show_console_quietly();
}

void Tmain::update_tray_icon(bool activity) { tray_state_->update_tray_icon(activity); }

void Tmain::status_changed(const QString &text, bool enabled, bool ok) {
  status_ok = ok;
  update_tray_icon(false);
  if (status_form_ != nullptr && status_form_->isVisible()) status_form_->refresh();
  if (!enabled) {
    ManEdit->clear();
    MainLabel->setText("System Disabled");
    offer_entry(false);
    // Without a tray the console is the only way back to Enable.
    if (tray_->icon() != nullptr) hide();
    return;
  }
  offer_entry(ok);
  MainLabel->setText(text.isEmpty() ? "Enter Barcode" : text);
}

void Tmain::offer_entry(bool offered) {
  if (offered != ManEdit->isHidden()) return;
  ManEdit->setVisible(offered);
  // Back while the console is open: the keys go to it, as when it opens.
  if (offered && isVisible()) ManEdit->setFocus();
}

void Tmain::SendBtnClick() {
  if (!ManEdit->text().isEmpty() && isEnabled()) {
    if (settings_form_ != nullptr && settings_form_->isVisible()) settings_form_->close();
    for (QWidget *window : {static_cast<QWidget *>(status_form_), static_cast<QWidget *>(syslog_form_),
                            static_cast<QWidget *>(printlog_)}) {
      if (window != nullptr) window->hide();
    }
    hide_browser();
    const QString entered = ManEdit->text();
    if (link_) link_->send_data(kKeyboardKind, frame_scan(entered.toLocal8Bit(), settings_.scanframing));
    DispLabel->setText(entered);
    DispTimer.start();
    ManEdit->clear();
  }
  if (settings_.track_focus) {
    bring_pos_window_to_front(pos_window_);
    log_event("focus " + QString::number(pos_window_), seInfo);
  }
  // Closed as to the tray; without one it comes back once what the entry
  // set off (keys, windows) is done.
  make_way_for(nullptr);
  if (commands_ != nullptr) commands_->hide();
}

void Tmain::pad_key(QChar key) {
  ManEdit->setText(ManEdit->text() + key);
  ManEdit->end(false);
}

void Tmain::TavolyBtnClick() {
  tray_->menu().popup(TavolyBtn->mapToGlobal(QPoint(TavolyBtn->width(), TavolyBtn->height())));
}

void Tmain::show_scan(const QString &shown) {
  DispLabel->setText(shown);
  DispTimer.start();
}

void Tmain::DispTimerTimer() {
  if (settings_.sysstate == ssEnabled) {
    DispLabel->setText(kReady);
  } else {
    DispTimer.start();  // "[Ready]" comes back once the system is enabled again
  }
}

void Tmain::closeEvent(QCloseEvent *event) {
  // Only the end of the session closes the console; otherwise it goes back
  // to the tray.
  if (SessionEnding) {
    event->accept();
    return;
  }
  event->ignore();
  if (commands_ != nullptr) commands_->hide();
  // Without a tray nothing would bring a hidden console back: it goes to
  // the window manager's list of windows, or stays where it cannot (NOMIN).
  if (tray_->icon() == nullptr) {
    if (!is_blocked_syscommand(kScMinimize)) showMinimized();
    return;
  }
  // The operator's choice: nothing brings it back but the ways in.
  console_owed_ = false;
  hide();
}

void Tmain::hideEvent(QHideEvent *event) {
  QMainWindow::hideEvent(event);
  if (settings_.track_focus && focus_.available() && !FocusTimer.isActive()) FocusTimer.start();
}

void Tmain::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  ManEdit->clear();
  if (ManEdit->isVisibleTo(this)) {
    ManEdit->setFocus();
  } else {
    SendBtn->setFocus();
  }
}

void Tmain::changeEvent(QEvent *event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowTitleChange) keep_title_whole(*this);
  if (event->type() != QEvent::WindowStateChange || !is_blocked_syscommand(kScMinimize)) return;
  const Qt::WindowStates sized = Qt::WindowMinimized | Qt::WindowMaximized;
  if ((windowState() & sized) != 0) {
    QTimer::singleShot(0, this, [this, sized] { setWindowState(windowState() & ~sized); });
  }
}

void Tmain::hide_windows() {
  log_event("Hide Windows", seInfo);
  // First: a window hidden here is held, not closed.
  suppress_windows = true;
  if (settings_form_ != nullptr && settings_form_->isVisible()) settings_form_->close();
  for (QWidget *window : {static_cast<QWidget *>(status_form_), static_cast<QWidget *>(syslog_form_),
                          static_cast<QWidget *>(printlog_)}) {
    if (window != nullptr) window->hide();
  }
  // The last visible pop-up in this order is the one brought back.
  active_window_ = nullptr;
  for (QWidget *window : {static_cast<QWidget *>(num_prompt_), static_cast<QWidget *>(prompt_),
                          static_cast<QWidget *>(notify_), static_cast<QWidget *>(browser_.get())}) {
    if (window != nullptr && window->isVisible()) active_window_ = window;
  }
  if (active_window_ != nullptr) active_window_->hide();
}

bool Tmain::any_popup_visible() const {
  for (const QWidget *window :
       {static_cast<const QWidget *>(settings_form_), static_cast<const QWidget *>(status_form_),
        static_cast<const QWidget *>(syslog_form_), static_cast<const QWidget *>(printlog_),
        static_cast<const QWidget *>(num_prompt_), static_cast<const QWidget *>(prompt_),
        static_cast<const QWidget *>(notify_)}) {
    if (window != nullptr && window->isVisible()) return true;
  }
  return false;
}

void Tmain::restore_windows() {
  FocusTimerTimer();
  suppress_windows = false;
  schedule_console_return();
  if (active_window_ == nullptr) return;
  log_event("Restore Windows", seInfo);
  show_window(active_window_);
  active_window_->setFocus();
}

void Tmain::keep_prompts_on_top() {
  for (QWidget *window : {static_cast<QWidget *>(prompt_), static_cast<QWidget *>(num_prompt_),
                          static_cast<QWidget *>(notify_)}) {
    if (window != nullptr && window->isVisible()) {
      show_window(window);
      return;
    }
  }
}

bool Tmain::is_host_window(platform::x11_focus::window_id window) const {
  // Only windows that exist on the screen have an id; asking another for
  // one would create it.
  for (const QWindow *top : QGuiApplication::topLevelWindows()) {
    if (top->handle() != nullptr && top->winId() == window) return true;
  }
  return false;
}

void Tmain::FocusTimerTimer() {
  if (SessionEnding) return;
  const platform::x11_focus::window_id active = focus_.active_window();
  // A window that is gone or unmapped (the report can lag) is no POS window.
  if (active == 0 || is_host_window(active) || !focus_.is_viewable(active)) return;
  const QString title = focus_.window_title(active);
  if (!title.isEmpty() && !recent_titles_.contains(title)) {
    recent_titles_.append(title);
    if (recent_titles_.size() > kRecentTitles) recent_titles_.removeFirst();
  }
  if (active != pos_window_) {
    log_event("focused=" + QString::number(active) + " " + logged_text(title), seInfo);
    pos_window_ = active;
  }
}

void Tmain::bring_pos_window_to_front(platform::x11_focus::window_id window) {
  if (window == 0) return;
  if (!focus_.is_viewable(window)) {
    post_log("Main Not enabled", seInfo);
    return;
  }
  focus_.bring_to_front(window);
  post_log("Set foreground window: " + logged_text(focus_.window_title(window)), seInfo);
}

void Tmain::on_terminate_request() {
  begin_ending();
  QCoreApplication::quit();
}

void Tmain::load_settings() {
  QStringList problems;
  QStringList notes;
  settings_ = ::load_settings(paths_, &problems, &notes);
  for (const QString &note : notes) log_event(note, seInfo);
  for (const QString &problem : problems) log_event(problem, seError);
}

void Tmain::save_settings(const host_settings &before) {
  log_saving(log_, ::save_settings(before, settings_, paths_));
}

void Tmain::save_state() { log_saving(log_, ::save_state(settings_, paths_)); }

void Tmain::Saveformposition(qint32 top, qint32 left, const QString &token) {
  ::Saveformposition(top, left, token, paths_);
}

void Tmain::Getformposition(qint32 &top, qint32 &left, const QString &token) {
  ::Getformposition(top, left, token, paths_);
}

TAlertForm *Tmain::alert_window(const QString &token) { return alertlist.find(token); }

void Tmain::handleformdata(const QByteArray &text) {
  if (!isEnabled() || !link_) return;
  // An empty answer comes as a window closes: the POS gets the focus back.
  if (text.isEmpty()) {
    if (settings_.track_focus) bring_pos_window_to_front(pos_window_);
    return;
  }
  link_->send_answer(text);
}

void Tmain::connect_alerts() {
  QObject::connect(slave_.get(), &slave_host::alert_image, this, &Tmain::set_alert_image);
  QObject::connect(slave_.get(), &slave_host::alert_display, this, &Tmain::display_alert_image);
  QObject::connect(slave_.get(), &slave_host::alerts_cleared, this, &Tmain::free_alerts);
}

void Tmain::set_alert_image(const QString &token, const QString &guid, const QByteArray &bitmap) {
  TAlertForm *window = alertlist.take(token, [this] {
    auto made = std::make_unique<TAlertForm>(TAlertForm::position_store{
        [this](qint32 &top, qint32 &left, const QString &key) { Getformposition(top, left, key); },
        [this](qint32 top, qint32 left, const QString &key) { Saveformposition(top, left, key); }});
    QObject::connect(made.get(), &TAlertForm::formdata, this, &Tmain::handleformdata);
    return made;
  });
  if (window == nullptr) return;
  if (guid.isEmpty()) {
    window->ClearImageList();
    return;
  }
  // An object the engine lacks adds nothing; the window is there all the same.
  if (bitmap.isEmpty()) return;
  alertlist.add_image(*window, token, guid, bitmap);
}

void Tmain::display_alert_image(int start, int end, int cycle, const QString &token, bool cancel_btn) {
  if (TAlertForm *window = alert_window(token)) window->DisplayImage(start, end, cycle, token, cancel_btn);
}

void Tmain::free_alerts() { alertlist.clear(); }
