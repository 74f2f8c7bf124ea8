// The main window's services around an engine on another machine, with the
// fake engine on loopback UDP: serial scans on pty pairs, the upgrade
// beacon, the commands window as a real window under Xvfb, and the site
// controller's menu item.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "port_fixture.h"
#include "loopback_block.h"
#include "remote_terminal.h"
#include "sandbox.h"
#include "url_catcher.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pty_pair;
using hosttest::pump_events;
using hosttest::pumped_until;
using fake_engine::packet;

constexpr quint16 kLinkPort = 12345;

class HostServices : public ::testing::Test {
 protected:
  static QApplication &prepared_application() {
    global_init({});
    EXPECT_TRUE(hosttest::start_xvfb()) << "Xvfb is needed for the window tests";
    return hosttest::ensure_gui_application();
  }

  void SetUp() override {
    main_ = hosttest::start_remote_main(box_, net_, kLinkPort, log_, FAKE_SLAVE_LIBRARY);
    ASSERT_FALSE(main_->settings().slave_local);
    ASSERT_TRUE(engine_answers());
  }

  bool engine_answers() { return pumped_until([&] { return main_->status()->network(); }); }

  std::vector<packet> got(int type, uint16_t kind) const {
    return fake_.received([&](const packet &p) { return p.valid && p.type == type && p.kind == kind; });
  }

  // Runs "action" and answers the message box it shows; its text, or empty.
  static QString box_shown_by(const std::function<void()> &action) {
    QString text;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
        text = box->text();
        box->accept();
      }
    });
    closer.start(20);
    action();
    return text;
  }

  // The engine stops answering; the next ping finds out within 2 s.
  bool engine_gone() {
    if (!engine_answers()) return false;  // the answer to the last set-up's ping is in
    fake_.answer_pings = false;
    main_->link()->send_ping();
    return pumped_until([&] { return !main_->status()->network(); });
  }

  QStringList messages() const {
    QStringList texts;
    for (const sys_log_row &row : log_.rows()) texts << row.msg;
    return texts;
  }

  const std::string net_ = hosttest::fresh_block();
  hosttest::sandbox box_;
  QApplication &app_ = prepared_application();
  sys_log log_{box_.data_dir().string() + '/'};
  fake_engine::engine fake_{{net_ + "3", net_ + "2", kLinkPort}};
  std::unique_ptr<Tmain> main_;
};

TEST_F(HostServices, SerialScansOfSixCharactersGoToTheEngineShorterOnesToThePos) {
  pty_pair scanner(box_, "scanner");
  pty_pair internal(box_, "internal");
  host_settings &s = main_->settings();
  s.scantype = kSerialScanner;
  s.scanport = 5;
  s.scanIntPort = 6;
  s.com_devices[5] = QString::fromStdString(scanner.near());
  s.com_devices[6] = QString::fromStdString(internal.near());
  main_->setup_ports();
  ASSERT_TRUE(main_->status()->scan());
  ASSERT_TRUE(engine_answers());

  std::string at_pos;
  const auto pos_got = [&](std::size_t size) {
    return pumped_until([&] { internal.read_into(at_pos); return at_pos.size() >= size; });
  };
  scanner.write("12345");
  ASSERT_TRUE(pos_got(5));
  EXPECT_EQ(at_pos, "12345");
  scanner.write("123456");
  ASSERT_TRUE(pumped_until([&] { return got(fake_engine::kMessage, kScanKind).size() == 1; }));
  EXPECT_EQ(got(fake_engine::kMessage, kScanKind)[0].payload, "123456");
  EXPECT_TRUE(messages().contains("Scanner Send (6) 1234..."));

  // The engine's scanner output reaches the POS's scanner port.
  fake_.send(fake_engine::kMessage, kScanKind, "987654", 40, true);
  ASSERT_TRUE(pos_got(11));
  EXPECT_EQ(at_pos, "12345987654");

  // A disabled system sends no scan to the engine.
  main_->set_system_state(ssDisabled);
  scanner.write("4006381333931");
  ASSERT_TRUE(pos_got(24));
  EXPECT_EQ(at_pos.substr(11), "4006381333931");

  // An engine that cannot be reached: the scan goes to the POS instead.
  main_->set_system_state(ssEnabled);
  ASSERT_TRUE(engine_gone());
  scanner.write("777777");
  ASSERT_TRUE(pos_got(30));
  EXPECT_EQ(at_pos.substr(24), "777777");
  EXPECT_TRUE(messages().contains("Could not send Scan Data To Slave"));
  EXPECT_EQ(got(fake_engine::kMessage, kScanKind).size(), 1u);
}

// The road of a byte with the engine on another machine: straight to the
// printer while it does not answer, through it in stream packets once it does.
TEST_F(HostServices, PosBytesGoRoundTheEngineUntilItAnswersThenTravelAsStreamPackets) {
  pty_pair pos(box_, "pos");
  const std::filesystem::path printer_file = box_.data_dir() / "printer.prn";
  std::ofstream{printer_file};
  fake_.answer_pings = false;
  hosttest::print_pos_to_file(main_->settings(), pos, printer_file);
  main_->setup_ports();
  ASSERT_TRUE(pumped_until([&] { return main_->slave_unusable(); }));
  pos.write("bypassed\n");
  ASSERT_TRUE(pumped_until([&] { return hosttest::read_file(printer_file) == "bypassed\n"; }));
  EXPECT_TRUE(got(fake_engine::kStream, 0).empty());

  fake_.answer_pings = true;
  main_->link()->send_ping();
  ASSERT_TRUE(engine_answers());
  std::string job(3000, '\0');
  std::mt19937 random(3);
  for (char &c : job) c = static_cast<char>(random());
  pos.write(job);
  std::string at_engine;
  ASSERT_TRUE(pumped_until([&] {
    at_engine.clear();
    uint32_t last_id = 0;  // a resend (the same id) counts once
    for (const packet &p : got(fake_engine::kStream, 0)) {
      if (p.id != last_id) at_engine += p.payload;
      last_id = p.id;
    }
    return at_engine.size() >= job.size();
  }));
  EXPECT_TRUE(at_engine == job) << "one packet at a time, in order";
  for (const packet &p : got(fake_engine::kStream, 0)) EXPECT_LE(p.payload.size(), 1400u);
  fake_.send(fake_engine::kStream, 1, "from the engine\n", 1, true);
  EXPECT_TRUE(pumped_until([&] { return hosttest::read_file(printer_file) == "bypassed\nfrom the engine\n"; }));
}

TEST_F(HostServices, TheBeaconRunsOnlyForARemoteEngineWithUpgradesAllowed) {
  QUdpSocket listener;
  ASSERT_TRUE(listener.bind(QHostAddress(QString::fromStdString(net_ + "3")), kBeaconPort));
  EXPECT_TRUE(main_->beacon()->running());
  main_->beacon()->BeaconTimerTimer();
  ASSERT_TRUE(pumped_until([&] { return listener.hasPendingDatagrams(); }));
  const QByteArray beacon = listener.receiveDatagram().data();
  EXPECT_EQ(beacon.toHex(' '), "76 65 72 3a 57 69 6e 33 32 4b c9");

  main_->settings().upgradepolicy = kNoUpgrades;
  main_->beacon()->BeaconTimerTimer();
  pump_events(200);
  EXPECT_FALSE(listener.hasPendingDatagrams());

  main_->settings().slave_local = true;
  main_->setup_ports();
  EXPECT_FALSE(main_->beacon()->running());
}

TEST_F(HostServices, TheCommandsWindowSendsCommandsAndShowsTheirAnswers) {
  main_->commands_item().trigger();
  TCommands &window = main_->commands_window();
  ASSERT_TRUE(pumped_until([&] { return window.isVisible(); }));
  EXPECT_EQ(window.windowTitle(), "Slave Information");
  EXPECT_EQ(window.command(5).text(), "Print Errors");

  window.command(5).click();
  ASSERT_TRUE(pumped_until([&] { return got(fake_engine::kMessage, kKeyboardKind).size() == 1; }));
  EXPECT_EQ(got(fake_engine::kMessage, kKeyboardKind)[0].payload, "/$-ERROR");
  QStringList lines = window.history().split('\n');
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].endsWith(" Command : Print Errors requested")) << lines[0].toStdString();
  fake_.send(fake_engine::kMessage, kCommandKind, "CMD NOT SUPPORTED", 50, true);
  ASSERT_TRUE(pumped_until([&] { return window.history().split('\n').size() == 2; }));
  EXPECT_TRUE(window.history().split('\n')[1].endsWith(" CMD NOT SUPPORTED"));

  window.test_print_button().click();
  EXPECT_TRUE(pumped_until([&] { return main_->print_log().shown().contains("Tavoly Test Print"); }));

  window.close_button().click();
  EXPECT_FALSE(window.isVisible());
  main_->PrintStatus1Click();
  EXPECT_TRUE(window.history().isEmpty()) << "reopening empties the history";

  // No engine reachable: the operator is told and the log keeps the command.
  ASSERT_TRUE(engine_gone());
  EXPECT_EQ(box_shown_by([&] { window.command(5).click(); }), "Failed to send command");
  EXPECT_TRUE(messages().last().endsWith(" Command : /$-ERROR FAILED")) << messages().last().toStdString();
  EXPECT_TRUE(window.history().isEmpty());
}

TEST_F(HostServices, TheSiteControllerItemOpensItsPageOnlyWhileItIsReachable) {
  hosttest::url_catcher catcher;
  QDesktopServices::setUrlHandler("http", &catcher, "open");
  const char offline[] = "The site controller is not currently communicating with this POS";
  QString said;
  EXPECT_EQ(box_shown_by([&] { said = main_->SiteController1Click(); }), offline);
  EXPECT_EQ(said, offline);
  EXPECT_TRUE(catcher.opened.isEmpty());
  // The engine sends a datagram to the site controller.
  main_->engine()->host_netsend(slave_host::kSiteControllerPort, 0, text_to_ip("10.1.2.3"), nullptr, 0);
  main_->site_controller_item().trigger();
  EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl("http://10.1.2.3")});
  QDesktopServices::unsetUrlHandler("http");
}

}  // namespace

