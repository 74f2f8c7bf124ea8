#include "host/mainform.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>
#include <cstdio>

#include "host/browser_setup.h"
#include "host/global.h"
#include "host/serial_scanner.h"
#include "host/upgrade.h"
#include "host/utf16_text.h"

namespace {
constexpr char kCaptionPrefix[] = "Tavoly Console - POS ";
constexpr char kRegistryFailure[] = "Could not open the registry";
constexpr char kLocalEngineAddress[] = "127.0.0.1";
constexpr quint8 kUpgradeAtOnce = 0;
constexpr quint8 kUpgradeAnnounced = 1;
// An address from the engine that begins so names the site controller.
constexpr char kSiteControllerPrefix[] = "http://sitecontroller";
// Rendered pages without a promotional printer, in the data directory.
constexpr char kRenderedPagesFolder[] = "vouchers";
// The browser's profile and cache.
constexpr char kBrowserFolder[] = "browser";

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

void log_error(const char *text) { std::fprintf(stderr, "%s\n", text); }

// The text of a UTF-16 payload, ending at its first NUL.
QString utf16_text(const QByteArray &payload) {
  const QString text = utf16le_text(payload);
  const qsizetype end = text.indexOf(QChar(0));
  return end < 0 ? text : text.left(end);
}

}  // namespace

Tmain::Tmain(settings_paths paths, std::string library_path)
    : paths_(std::move(paths)), library_path_(std::move(library_path)) {
  // From here on SIGTERM ends the host in order, also during start-up.
  stop_signal_.install([this] { on_terminate_request(); });
}

Tmain::~Tmain() {
  if (slave_) slave_->service_timer().stop();
  if (link_) link_->stop();
  if (web_) web_->stop_web_server();
  if (beacon_) beacon_->stop();
  // Told on every orderly end, so that the watchdog does not start the host again.
  stop_hestrel();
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
                                          [this](const QByteArray &id) { return slave_ ? slave_->get_object(id) : QByteArray(); });
  status_ = std::make_unique<TStatusManager>(log_.sys_log_sink());
  status_->set_sc(true);
  hide();
  load_settings();
  quit_.setEnabled(!quit_disabled());
  setWindowTitle(kCaptionPrefix + settings_.POS_Id);
  status_->set_if_enabled(isEnabled());
  status_->refresh();
  slave_ = std::make_unique<slave_host>(*this, log_, *status_, library_path_);
  link_ = std::make_unique<remote_link>(settings_, log_, *status_, *slave_, ui_);
  ports_ = std::make_unique<port_set>(settings_, log_, *status_, *slave_, *link_);
  link_->set_rings(ports_.get());
  beacon_ = std::make_unique<upgrade_beacon>(settings_);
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
  QObject::connect(&ui_, &host_messages::window_requested, this, &Tmain::open_window);
  QObject::connect(&ui_, &host_messages::address_received, this, &Tmain::open_engine_address);
  QObject::connect(&ui_, &host_messages::printer_timeout, ports_.get(), &port_set::set_winprn_timeout);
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
      this, [this] { on_terminate_request(); }, kHostTerminateEvent, true);
  ports_->open_output_copy();
  requests_.listen(request_socket_path(),
                   [this](quint8 code, const QByteArray &payload) { return handle_request(code, payload); });
  if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    QObject::connect(gui, &QGuiApplication::commitDataRequest, this, [this] { end_session(); });
  }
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
}

void Tmain::setup_ports() {
  printlog_item_.setVisible(settings_.outputprn == kOutLog);
  // The bypass holds until an engine answers the ping.
  status_->set_network(false);
  status_->set_sc(true);
  beacon_->setup();
  link_->setup(isEnabled(), get_ping_seconds());
  ports_->setup_ports();
  renderer_->setprinter(settings_.PromoPrn);
  web_->start_web_server(static_cast<quint16>(settings_.scweb_port));
}

void Tmain::open_window(const window_fields &command) {
  window_fields f = command;
  hide();
  if (f.type.isEmpty()) f.type = "?";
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
  } else if (letter == u'B' && browser_) {
    num_prompt_->hide();
    prompt_->hide();
    notify_->hide();
    active_window_ = browser_.get();
    const QByteArray token = f.token.toLocal8Bit();
    // The engine's variable of the token starts each request as an empty table.
    if (!token.isEmpty()) slave_->clear_lua_table(token);
    browser_->open_request(token, f.title);
  }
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
    log_event("Address not opened: " + text, seError);
    return;
  }
  // The desktop's opener is started directly, never through a shell.
  QDesktopServices::openUrl(url);
}

void Tmain::PrintStatus1Click() {
  hide();
  commands_->set_send_proc([this](const QString &text) { return link_->send_command(text); });
  commands_->show();
  commands_->raise();
}

QString Tmain::SiteController1Click() {
  const site_controller_choice choice = choose_site_controller(slave_->site_controller(), QDateTime::currentDateTime());
  if (!choice.url.isEmpty()) {
    QDesktopServices::openUrl(choice.url);
  } else {
    show_message(choice.message);
  }
  hide();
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
  switch (settings_.upgradepolicy) {
    case kUpgradeAtOnce:
      DoUpgrade();
      break;
    case kUpgradeAnnounced:
      // The tray balloon that offers it comes with the tray icon.
      log_event("Tavoly Upgrade Downloaded", seInfo);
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
    show_message(utf16_text(payload));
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
  hide();
  const QString question = quit_question(pos_input, settings_.scantype == kSerialScanner);
  const bool confirmed =
      confirm_ ? confirm_(question)
               : QMessageBox::question(nullptr, QString(), question, QMessageBox::Ok | QMessageBox::Cancel) ==
                     QMessageBox::Ok;
  if (!confirmed) return;
  begin_ending();
  // Without POS input nothing depends on the host: the watchdog is told at once.
  if (!pos_input) stop_hestrel();
  close();
  QCoreApplication::quit();
}

void Tmain::MenuOpenClick() {
  show();
  raise();
  activateWindow();
}

void Tmain::on_terminate_request() {
  begin_ending();
  QCoreApplication::quit();
}

void Tmain::load_settings() { settings_ = ::load_settings(paths_); }

void Tmain::save_settings() {
  if (!::save_settings(settings_, paths_)) log_error(kRegistryFailure);
}

void Tmain::save_state() {
  if (!::save_state(settings_.sysstate, paths_)) log_error(kRegistryFailure);
}

void Tmain::Saveformposition(qint32 top, qint32 left, const QString &token) {
  ::Saveformposition(top, left, token, paths_);
}

void Tmain::Getformposition(qint32 &top, qint32 &left, const QString &token) {
  ::Getformposition(top, left, token, paths_);
}

TAlertForm *Tmain::alert_window(const QString &token) {
  const auto found = alertlist.find(token);
  return found != alertlist.end() ? found->second.get() : nullptr;
}

void Tmain::handleformdata(const QByteArray &text) {
  if (!isEnabled() || !link_) return;
  // An empty answer is to bring the POS window to the front.
  if (text.isEmpty()) return;
  link_->send_answer(text);
}

void Tmain::connect_alerts() {
  QObject::connect(slave_.get(), &slave_host::alert_image, this, &Tmain::set_alert_image);
  QObject::connect(slave_.get(), &slave_host::alert_display, this, &Tmain::display_alert_image);
  QObject::connect(slave_.get(), &slave_host::alerts_cleared, this, &Tmain::free_alerts);
}

void Tmain::set_alert_image(const QString &token, const QString &guid, const QByteArray &bitmap) {
  std::unique_ptr<TAlertForm> &window = alertlist[token];
  if (!window) {
    window = std::make_unique<TAlertForm>(TAlertForm::position_store{
        [this](qint32 &top, qint32 &left, const QString &key) { Getformposition(top, left, key); },
        [this](qint32 top, qint32 left, const QString &key) { Saveformposition(top, left, key); }});
    QObject::connect(window.get(), &TAlertForm::formdata, this, &Tmain::handleformdata);
  }
  if (guid.isEmpty()) {
    window->ClearImageList();
    return;
  }
  // The engine's pictures are bitmap files.
  const QImage picture = QImage::fromData(bitmap, "BMP");
  if (picture.isNull()) {
    log_event("Alert image " + guid + " for " + token + " is not a bitmap", seError);
    return;
  }
  window->AddImage(guid, picture);
}

void Tmain::display_alert_image(int start, int end, int cycle, const QString &token, bool cancel_btn) {
  if (TAlertForm *window = alert_window(token)) window->DisplayImage(start, end, cycle, token, cancel_btn);
}

void Tmain::free_alerts() {
  // An answer being sent can reach the engine, which can clear the alerts
  // while the window that answered is still in its click handler.
  for (auto &[token, window] : alertlist) {
    window->hide();
    window.release()->deleteLater();
  }
  alertlist.clear();
}
