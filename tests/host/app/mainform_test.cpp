// The main window's core driven without a screen: the system states and
// their lines (also with the engine on another machine), downloaded
// upgrades, the logging path, the debug file, the end of a session, the
// requests of other programs and the alert windows of the real engine.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "engine_fixture.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "host/platform/named_event.h"
#include "host/platform/registry_key.h"
#include "loopback_block.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::read_file;
using hosttest::pump_events;

QApplication &application() {
  static int argc = 1;
  static char name[] = "mainform-test";
  static char *argv[] = {name, nullptr};
  // Never destroyed: Qt's GUI parts cannot be torn down among the exit handlers.
  static QApplication *app = new QApplication(argc, argv);
  return *app;
}

class MainWindow : public ::testing::Test {
 protected:
  MainWindow() {
    main_.set_sys_log(&log_);
    main_.initialise();
  }

  QStringList messages() const {
    QStringList texts;
    for (const sys_log_row &row : log_.rows()) texts << row.msg;
    return texts;
  }

  // The application comes after the sandbox, which makes it screenless.
  static QApplication &prepared_application() {
    global_init({"DEBUG"});
    return application();
  }

  hosttest::sandbox box_;
  QApplication &app_ = prepared_application();
  sys_log log_{box_.data_dir().string() + '/'};
  Tmain main_{settings_paths::defaults(), FAKE_SLAVE_LIBRARY};
};

TEST_F(MainWindow, StartsEnabledWithTheEngineAndTheCaption) {
  EXPECT_EQ(main_.windowTitle(), "Tavoly Console - POS 1");
  EXPECT_TRUE(main_.engine()->initialised());
  EXPECT_TRUE(messages().contains("System Enabled"));
  EXPECT_TRUE(main_.status()->if_enabled());
  EXPECT_FALSE(main_.isVisible());
}

TEST_F(MainWindow, StatesLogTheirLinesSetTheMenusAndAreSaved) {
  struct row {
    quint8 state;
    const char *line;
    bool standby, disable, enable;
  };
  const row rows[] = {
      {ssStandby, "System Standby", false, true, true},
      {ssDisabled, "System Disabled", true, false, true},
      {ssEnabled, "System Enabled", true, true, false},
  };
  for (const row &r : rows) {
    const qsizetype before = messages().size();
    main_.set_system_state(r.state);
    // The state's line, then what opening the ports again logs.
    ASSERT_GT(messages().size(), before);
    EXPECT_EQ(messages().at(before), r.line);
    EXPECT_EQ(main_.standby_item().isEnabled(), r.standby);
    EXPECT_EQ(main_.disable_item().isEnabled(), r.disable);
    EXPECT_EQ(main_.enable_item().isEnabled(), r.enable);
    EXPECT_EQ(main_.standby_item().isChecked(), !r.standby);
    EXPECT_TRUE(main_.standby_item().isVisible());  // the engine runs here
    EXPECT_EQ(main_.status()->if_enabled(), r.state == ssEnabled);
    // Saved where the settings came from, the settings file, which cannot
    // say standby: the log says so and the file keeps what it had.
    const bool standby = r.state == ssStandby;
    EXPECT_EQ(load_settings(settings_paths::defaults()).sysstate, standby ? quint8{ssEnabled} : r.state);
    EXPECT_EQ(messages().filter("System state Standby is not saved to ").size(), 1) << r.line;
  }
  EXPECT_FALSE(platform::registry_key::open(settings_paths::defaults().registry, false));
  pump_events(50);
  const qsizetype lines = messages().size();
  main_.set_system_state(ssEnabled);  // unchanged: nothing
  EXPECT_EQ(messages().size(), lines);
}

TEST_F(MainWindow, NewConfigurationInStandbyEnablesOnTheNextServiceTick) {
  main_.set_system_state(ssStandby);
  EXPECT_EQ(main_.engine()->callbacks().allownewconfig(), 0);
  EXPECT_EQ(main_.system_state(), ssStandby);
  pump_events(100);
  EXPECT_EQ(main_.system_state(), ssEnabled);
  main_.set_system_state(ssDisabled);
  EXPECT_EQ(main_.engine()->callbacks().allownewconfig(), 0);
  pump_events(100);
  EXPECT_EQ(main_.system_state(), ssDisabled);
}

TEST_F(MainWindow, OneLoggingPathWithThePrintBoxAndPostedLines) {
  main_.log_event("printed", sePrint);
  EXPECT_FALSE(messages().contains("printed"));
  log_.log_print = true;
  main_.log_event("printed", sePrint);
  EXPECT_TRUE(messages().contains("printed"));

  std::thread([this] { main_.post_log("from a worker", seError); }).join();
  EXPECT_FALSE(messages().contains("from a worker"));
  pump_events(50);
  EXPECT_TRUE(messages().contains("from a worker"));

  main_.end_session();
  main_.log_event("too late", seInfo);
  EXPECT_FALSE(messages().contains("too late"));
}

TEST_F(MainWindow, EngineDebugLinesGoToLogTxtInTheDataDirectory) {
  for (char c : std::string("engine says hi\r\n")) main_.engine()->callbacks().dbgmsg(static_cast<uint8_t>(c));
  const std::string text = read_file(box_.data_dir() / "log.txt");
  EXPECT_TRUE(QRegularExpression(R"(^\d\d:\d\d:\d\d\.\d\d\d engine says hi\r\n$)")
                  .match(QString::fromStdString(text))
                  .hasMatch())
      << text;
  EXPECT_EQ(log_.rows().back().kind, "Slave");
}

TEST_F(MainWindow, EndOfSessionSetsTheWatchdogStopEvent) {
  platform::named_event stop;
  ASSERT_TRUE(stop.create(std::string("Global\\") + kWatchdogStopEvent));
  EXPECT_TRUE(main_.end_session());
  EXPECT_EQ(stop.wait(2000), platform::wait_result::set);
  EXPECT_TRUE(main_.session_ending());
}

TEST_F(MainWindow, RequestsOfOtherProgramsAreAnswered) {
  std::optional<quint32> open_result;
  std::optional<quint32> oversized;
  std::atomic<bool> done{false};
  // The client waits for its answers while this thread serves the requests.
  std::thread client([&] {
    open_result = send_host_request(request_socket_path(), kOpenWindow, {});
    oversized = send_host_request(request_socket_path(), kShowText,
                                  QByteArray(request_server::kMaxPayload + 2, 'x'), 1000);
    done = true;
  });
  for (int i = 0; i < 1000 && !done; ++i) pump_events(10);
  client.join();
  EXPECT_EQ(open_result, Tmain::kOpenWindowResult);
  EXPECT_TRUE(main_.isVisible());
  EXPECT_FALSE(oversized.has_value());  // cut off unanswered
}

// Without a publisher key every start of the upgrade ends in this line.
constexpr char kUpgradeTried[] = "Upgrade not run: no publisher key is configured";

TEST_F(MainWindow, ADownloadedUpgradeIsOfferedUnderEveryPolicyAndRunAtOnceUnderTheFirst) {
  struct row {
    quint8 policy;
    bool run_at_once;
  };
  for (const row r : {row{0, true}, row{1, false}, row{2, false}}) {
    SCOPED_TRACE(r.policy);
    main_.upgrade_item().setVisible(false);
    main_.settings().upgradepolicy = r.policy;
    const qsizetype tried = messages().count(kUpgradeTried);
    main_.engine()->callbacks().event(0);
    pump_events(50);
    EXPECT_TRUE(main_.upgrade_item().isVisible());
    EXPECT_EQ(messages().count(kUpgradeTried), tried + (r.run_at_once ? 1 : 0));
    // The menu item starts it whatever the policy.
    main_.upgrade_item().trigger();
    pump_events(50);
    EXPECT_EQ(messages().count(kUpgradeTried), tried + (r.run_at_once ? 2 : 1));
  }
}

TEST_F(MainWindow, AnUpgradeDownloadedWhileTheSettingsAreOpenRunsAsTheDialogCloses) {
  Tsettings dialog;
  dialog.set_queue_source([] { return std::vector<platform::print_queue>{}; });
  main_.set_settings_window(&dialog);
  qsizetype tried_while_open = -1;
  QTimer::singleShot(0, &dialog, [&] {
    EXPECT_TRUE(dialog.isVisible());
    main_.engine()->callbacks().event(0);  // "Upgrades" 0: at once, but not now
    pump_events(50);
    EXPECT_TRUE(main_.upgrade_item().isVisible());
    tried_while_open = messages().count(kUpgradeTried);
    dialog.findChild<QAbstractButton *>("CancelBtn")->click();
  });
  main_.SettingsBtnClick();
  pump_events(50);
  EXPECT_EQ(tried_while_open, 0);
  EXPECT_EQ(messages().count(kUpgradeTried), 1);
}

// Without a browser (no screen, or run as root with the page sandbox on) its
// menu item says why instead of doing nothing.
TEST_F(MainWindow, BrowserItemWithoutABrowserSaysWhy) {
  ASSERT_TRUE(main_.browser_item().isVisible());  // DEBUG shows it
  const auto said = [this] { return messages().filter("The browser window is not available: ").size(); };
  const qsizetype before = said();
  main_.browser_item().trigger();
  pump_events(50);
  EXPECT_EQ(said(), before + 1) << messages().join('\n').toStdString();
}

TEST_F(MainWindow, QuitAsksFirstAndWarnsWhenThePosPrintsThroughTheHost) {
  EXPECT_EQ(quit_question(false, true), "Quit the Tavoly Nimbrel?");
  EXPECT_EQ(quit_question(true, false),
            "Quit the Tavoly Nimbrel?\n\nNote that shutting down this program may affect POS operation\n"
            "and require changes to your POS printer settings.");
  EXPECT_TRUE(quit_question(true, true).endsWith("POS printer and scanner settings."));

  QStringList asked;
  bool answer = false;
  main_.set_confirm([&](const QString &question) {
    asked << question;
    return answer;
  });
  main_.settings().InputEnabled = false;
  main_.ShutDownClick();  // cancelled
  EXPECT_FALSE(main_.session_ending());
  EXPECT_EQ(asked, QStringList{"Quit the Tavoly Nimbrel?"});

  platform::named_event stop;
  ASSERT_TRUE(stop.create(std::string("Global\\") + kWatchdogStopEvent));
  answer = true;
  main_.ShutDownClick();
  EXPECT_TRUE(main_.session_ending());
  EXPECT_EQ(stop.wait(2000), platform::wait_result::set);
}

TEST_F(MainWindow, OtherAccountsCannotReachTheRequestSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run a child as another account";
  const std::string path = request_socket_path();
  ASSERT_TRUE(fs::exists(path));
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    _exit(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The main window started from stored settings that put its engine on
// another machine, on a loopback block of the test's own.
class RemoteEngineStates : public ::testing::Test {
 protected:
  void start(quint32 state) {
    auto key = platform::registry_key::open(settings_paths::defaults().registry, true);
    ASSERT_TRUE(key.has_value());
    const std::string block = hosttest::fresh_block();
    key->set_text("POSID", "1");
    key->set_text("Binding", QString::fromStdString(block + "1"));
    key->set_text("Netmask", "255.255.255.252");
    key->set_text("OutputPrn", "LOG");
    key->set_dword("SlaveLocal", 0);
    key->set_dword("State", state);
    ASSERT_TRUE(key->save());
    main_ = std::make_unique<Tmain>(settings_paths::defaults(), "none");
    main_->set_sys_log(&log_);
    main_->initialise();
  }

  QStringList state_lines() const {
    QStringList lines;
    for (const sys_log_row &row : log_.rows()) lines << row.msg;
    return lines.filter(QRegularExpression("^System (Enabled|Disabled|Standby)$"));
  }
  quint32 stored_state() const {
    return platform::registry_key::open(settings_paths::defaults().registry, false)->value("State")->number;
  }
  // Disabled, with the menu to match and Standby not offered.
  void expect_disabled() const {
    EXPECT_EQ(main_->system_state(), ssDisabled);
    EXPECT_FALSE(main_->status()->if_enabled());
    EXPECT_FALSE(main_->standby_item().isVisible());
    EXPECT_FALSE(main_->disable_item().isEnabled());
    EXPECT_TRUE(main_->disable_item().isChecked());
    EXPECT_TRUE(main_->enable_item().isEnabled());
    EXPECT_FALSE(main_->enable_item().isChecked());
    EXPECT_EQ(stored_state(), ssDisabled);
  }

  hosttest::sandbox box_;
  QApplication &app_ = (global_init({}), application());
  sys_log log_{box_.data_dir().string() + '/'};
  std::unique_ptr<Tmain> main_;
};

TEST_F(RemoteEngineStates, StartingInStandbyEndsDisabled) {
  ASSERT_NO_FATAL_FAILURE(start(ssStandby));
  EXPECT_EQ(state_lines(), (QStringList{"System Standby", "System Disabled"}));
  expect_disabled();
}

TEST_F(RemoteEngineStates, StandbyIsOfferedOnlyWhileTheEngineRunsHere) {
  ASSERT_NO_FATAL_FAILURE(start(ssEnabled));
  EXPECT_FALSE(main_->standby_item().isVisible());
  main_->set_system_state(ssStandby);
  EXPECT_EQ(state_lines(), (QStringList{"System Enabled", "System Standby", "System Disabled"}));
  expect_disabled();

  // The settings put the engine here: Standby holds.
  main_->settings().slave_local = true;
  main_->setup_ports();
  EXPECT_TRUE(main_->standby_item().isVisible());
  main_->set_system_state(ssStandby);
  EXPECT_EQ(main_->system_state(), ssStandby);
  EXPECT_FALSE(main_->standby_item().isEnabled());

  // And back on the other machine, as the settings dialog sets the ports up.
  main_->settings().slave_local = false;
  main_->setup_ports();
  EXPECT_EQ(state_lines().mid(3), (QStringList{"System Standby", "System Disabled"}));
  expect_disabled();
}

// The main window with the real engine in the process.
TEST(MainWindowRealEngine, AnAlertForAPictureTheEngineLacksGetsItsWindowAllTheSame) {
  hosttest::sandbox box;
  global_init({});
  application();
  quint16 event_port = 0;
  {
    QUdpSocket probe;  // a loopback port nobody holds now, for the event datagrams
    probe.bind(QHostAddress::LocalHost, 0);
    event_port = probe.localPort();
  }
  std::ofstream(box.ini_dir() / "TavolyNb.ini") << hosttest::own_block_ini() << "Port=" << event_port << "\n";
  sys_log log(box.data_dir().string() + '/');
  Tmain main(settings_paths::defaults(), REAL_SLAVE_LIBRARY);
  main.set_sys_log(&log);
  main.initialise();
  ASSERT_TRUE(main.engine()->initialised());
  const ifparams_t &engine = main.engine()->callbacks();

  engine.set_alert_image("{00000000-0000-0000-0000-000000000000}", "tok");
  TAlertForm *alert = main.alert_window("tok");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->image_count(), 0);
  EXPECT_TRUE(std::any_of(log.rows().begin(), log.rows().end(), [](const sys_log_row &row) {
    return row.msg == "Alert image {00000000-0000-0000-0000-000000000000} for tok: the engine holds no such object" &&
           row.kind == "Error";
  }));
  // Nothing to display yet; the window command shows it with its title.
  engine.display_alert_image(0, 0, 0, "tok", 1);
  EXPECT_FALSE(alert->isVisible());
  main.open_window(window_fields{.type = "A", .title = "Promotion", .token = "tok"});
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(alert->windowTitle(), "Promotion");
  // The same window keeps taking the token's calls.
  engine.set_alert_image("", "tok");
  EXPECT_EQ(main.alert_window("tok"), alert);
  engine.event(1);
  EXPECT_EQ(main.alert_window("tok"), nullptr);
}

}  // namespace
