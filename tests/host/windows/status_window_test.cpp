// The status window and the POS's own port: the port names from the serial
// device map (tables and a fuzz loop), the window's texts, colours and
// height for each state of the status manager, the port set-up dropping a
// print queue that sits on the POS's port (a real print server and a real
// pty pair), the main window's with two engines answering on loopback UDP,
// and screenshots under Xvfb.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>
#include <QWindow>
#include <fstream>
#include <random>

#include "cups_server.h"
#include "event_loop.h"
#include "fake_engine/fake_engine.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "host/ports/pos_port.h"
#include "host/engine/remote_link.h"
#include "host/windows/statusfrm.h"
#include "port_fixture.h"
#include "remote_terminal.h"
#include "sandbox.h"
#include "x11_input.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using hosttest::pumped_until;
using namespace std::chrono_literals;

// Under Xvfb: the screenshots need real windows, and the rest runs the same.
QApplication &application() {
  static int argc = 1;
  static char name[] = "status-window-test";
  static char *argv[] = {name, nullptr};
  static QApplication *app = [] {
    hosttest::start_xvfb();
    hosttest::start_window_manager();
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A serial device map file as the registry export writes it.
void write_map(const fs::path &file, const std::vector<std::pair<QString, QString>> &entries) {
  std::ofstream out(file);
  const auto quoted = [](QString text) {
    text.replace("\\", "\\\\").replace("\"", "\\\"");
    return "\"" + text.toStdString() + "\"";
  };
  for (const auto &[device, port] : entries) out << quoted(device) << '=' << quoted(port) << '\n';
}

const std::vector<std::pair<QString, QString>> kMap = {
    {"\\Device\\com0com10", "COM54"},
    {"\\Device\\Serial0", "COM1"},
    {"\\Device\\com0com20", "COM53"},
    {"\\Device\\com0com11", "COM60"},  // its partner is not registered
    {"\\Device\\com0com17", "/run/pos/host-port"},
    {"\\Device\\com0com27", "/run/pos/pos-port"},
};

TEST(PosPortName, FromTheSerialDeviceMap) {
  hosttest::sandbox box;
  const fs::path file = box.root() / "serialcomm";
  write_map(file, kMap);
  const platform::serial_device_map map = platform::serial_device_map::read(QString::fromStdString(file.string()));
  ASSERT_EQ(map.entries().size(), kMap.size());
  struct row {
    const char *inputdev;
    const char *expected;
  };
  const row rows[] = {
      {"COM54", "COM53"},
      {"com54", "COM53"},
      {"COM53", "COM54"},  // the pair read from the other side
      {"COM1", "(COM1)"},
      {"com1", "(com1)"},
      {"COM9", "No port"},
      {"", "Disabled"},
      {"COM60", "No POS port"},
      {"/run/pos/host-port", "/run/pos/pos-port"},
      {"/RUN/POS/HOST-PORT", "/run/pos/pos-port"},
  };
  for (const row &r : rows) EXPECT_EQ(getPOSportname(r.inputdev, map), r.expected) << r.inputdev;

  // No map, or one that cannot be read whole, knows no port.
  EXPECT_EQ(getPOSportname("COM54", platform::serial_device_map::read((box.root() / "none").c_str())), "No port");
  std::ofstream(file, std::ios::app) << "not a value\n";
  EXPECT_EQ(getPOSportname("COM54", platform::serial_device_map::read(QString::fromStdString(file.string()))),
            "No port");
  // A map of this machine's own: $TAVOLY_SERIAL_MAP.
  write_map(file, kMap);
  setenv("TAVOLY_SERIAL_MAP", file.c_str(), 1);
  EXPECT_EQ(getPOSportname("COM54", platform::serial_device_map::read()), "COM53");
  unsetenv("TAVOLY_SERIAL_MAP");
}

TEST(PosPortName, PrintQueueDevicesOnThePosPort) {
  struct row {
    const char *device;
    const char *port;
    bool on_pos_port;  // of "/dev/pts/3"
  };
  const row rows[] = {
      {"/dev/pts/3:", "/dev/pts/3", true},
      {"serial:/dev/pts/3?baud=9600", "/dev/pts/3", true},
      {"file:///dev/pts/3", "/dev/pts/3", true},
      {"serial:/DEV/PTS/3", "/DEV/PTS/3", true},
      {"serial:/dev/pts/30", "/dev/pts/30", false},
      {"COM53:", "COM53", false},
      {"", "", false},
  };
  for (const row &r : rows) {
    EXPECT_EQ(printer_port_name(r.device), r.port) << r.device;
    EXPECT_EQ(printer_on_pos_port(r.device, "/dev/pts/3"), r.on_pos_port) << r.device;
  }
  EXPECT_FALSE(printer_on_pos_port("", ""));
}

// Maps of random lines, good and bad: the answer is always one of the
// fixed texts or a registered port, and a whole map still pairs its ends.
TEST(PosPortName, SurvivesAnyMapFile) {
  hosttest::sandbox box;
  const fs::path file = box.root() / "serialcomm";
  std::mt19937 random(20240611);
  const std::vector<std::string> fragments = {
      "\"\\\\Device\\\\com0com", "1", "2", "3", "\"", "=", "\\\\", "\\", "dword:0000002a", "COM", "5",
      "/dev/pts/", "\n", "[HKEY]", ";", " ", "\xff\xfe", std::string(1, '\0'), "\\n", "\\Device\\Serial",
  };
  for (int round = 0; round < 1500; ++round) {
    std::string contents;
    bool garbage = false;
    const int lines = static_cast<int>(random() % 8);
    for (int i = 0; i < lines; ++i) {
      if (random() % 2 == 0) {
        // A well-formed value naming some device and port.
        contents += "\"\\\\Device\\\\com0com" + std::to_string(random() % 3) + std::to_string(random() % 3) +
                    "\"=\"COM" + std::to_string(random() % 4) + "\"\n";
        continue;
      }
      garbage = true;
      for (int n = static_cast<int>(random() % 6); n >= 0; --n) contents += fragments[random() % fragments.size()];
      contents += '\n';
    }
    const bool pair_first = random() % 2 == 0;
    const std::string pair = "\"\\\\Device\\\\com0com19\"=\"HOST\"\n\"\\\\Device\\\\com0com29\"=\"POS\"\n";
    contents = pair_first ? pair + contents : contents + pair;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;

    const platform::serial_device_map map = platform::serial_device_map::read(QString::fromStdString(file.string()));
    QStringList allowed = {"Disabled", "No port", "No POS port"};
    for (const auto &e : map.entries()) allowed << e.port;
    for (const char *inputdev : {"COM0", "COM1", "COM2", "HOST", "pos", "COM9"}) {
      const QString name = getPOSportname(inputdev, map);
      EXPECT_TRUE(allowed.contains(name) || name == QString("(") + inputdev + ")")
          << inputdev << " gave " << name.toStdString() << " from " << contents;
    }
    // The map is read whole or not at all; whole, the pair answers.
    const QString host = getPOSportname("HOST", map);
    if (!garbage) {
      EXPECT_EQ(host, "POS") << contents;
    }
    EXPECT_TRUE(host == "POS" || host == "No port") << contents;
  }
}

// The window on a status manager the test sets up, with a device map of
// its own.
class StatusWindow : public ::testing::Test {
 protected:
  StatusWindow() {
    map_file_ = box_.root() / "serialcomm";
    write_map(map_file_, kMap);
    window_.set_sources({&status_, "9.8.7.6", [this] { return printer_name_; },
                         QString::fromStdString(map_file_.string())});
    status_.set_if_enabled(true);
    status_.set_sc(true);
    status_.set_scan(true);
  }

  QString text(const char *name) const {
    const auto *label = window_.findChild<QLabel *>(name);
    EXPECT_NE(label, nullptr) << name;
    return label != nullptr ? label->text() : QString();
  }
  QColor colour(const char *name) const {
    return window_.findChild<QLabel *>(name)->palette().color(QPalette::WindowText);
  }
  QStringList errors() const {
    const QString list = window_.findChild<QPlainTextEdit *>("NetList")->toPlainText();
    return list.isEmpty() ? QStringList() : list.split('\n');
  }
  QStringList engine_labels() const {
    return {text("SlaveVer"), text("CfgVer"), text("MacLabel"), text("IPLabel")};
  }

  hosttest::sandbox box_;
  QApplication &app_ = application();
  fs::path map_file_;
  QString printer_name_ = "TM-T88";
  TStatusManager status_;
  TStatusForm window_;
};

TEST_F(StatusWindow, EnginesAndLinks) {
  const QStringList none = {"- - - -", "- - - -", "- - - -", "- - - -"};
  window_.refresh();
  EXPECT_EQ(text("IntVer"), "9.8.7.6");
  EXPECT_EQ(text("StatusLbl"), "Offline");
  EXPECT_EQ(errors(), QStringList({"OFFLINE ERROR", "No slave is currently responding"}));
  EXPECT_EQ(engine_labels(), none);

  status_.set_if_enabled(false);
  window_.refresh();
  EXPECT_EQ(text("StatusLbl"), "Disabled");
  EXPECT_EQ(errors(), QStringList());
  EXPECT_TRUE(window_.NetList().isHidden());

  status_.set_if_enabled(true);
  status_.register_slave("00:11:22:33:44:55", "10.0.0.7", "5.2.1", "CFG-42");
  window_.refresh();
  EXPECT_EQ(text("StatusLbl"), "Ok");
  EXPECT_EQ(engine_labels(), QStringList({"5.2.1", "CFG-42", "00:11:22:33:44:55", "10.0.0.7"}));
  EXPECT_EQ(errors(), QStringList());
  const int short_height = window_.height();

  status_.set_sc(false);
  window_.refresh();
  EXPECT_EQ(text("StatusLbl"), "Offline");
  EXPECT_EQ(errors(), QStringList({"Site Controller Comms Down"}));
  EXPECT_FALSE(window_.NetList().isHidden());
  EXPECT_GE(window_.height(), short_height + window_.NetList().height());
  status_.set_sc(true);

  status_.register_pos_conflict("TILL1,TILL2");
  window_.refresh();
  EXPECT_EQ(text("StatusLbl"), "Error");
  EXPECT_EQ(errors(), QStringList({"POS CONFLICT ERROR", "Multiple POS are configured for the same POS number",
                                   "POS names: TILL1,TILL2"}));
}

TEST_F(StatusWindow, TwoEnginesForOnePosNumber) {
  status_.register_slave("00:11:22:33:44:55", "10.0.0.7", "5.2.1", "CFG-42");
  status_.register_slave("66:77:88:99:AA:BB", "10.0.0.8", "5.2.2", "CFG-43");
  window_.refresh();
  EXPECT_EQ(text("StatusLbl"), "Error");
  EXPECT_EQ(errors(), QStringList({"SLAVE CONFLICT ERROR", "Multiple slaves are configured with the same POS number.",
                                   "  Slave 00:11:22:33:44:55 @ 10.0.0.7", "  Slave 66:77:88:99:AA:BB @ 10.0.0.8",
                                   "Receipts go straight to the printer, past the engines, until one alone answers.",
                                   "To fix: give each engine but one another POS number, or switch it off."}));
  EXPECT_EQ(engine_labels(), QStringList({"- - - -", "- - - -", "- - - -", "- - - -"}));
}

TEST_F(StatusWindow, ConnectionsPortsAndMemory) {
  struct row {
    bool enabled, up;
    const char *text;
    Qt::GlobalColor colour;
  };
  const row rows[] = {{false, false, "Disabled", Qt::black}, {true, true, "Ok", Qt::black},
                      {true, false, "Error", Qt::red}};
  for (const row &r : rows) {
    status_.prn_enabled = status_.pos_enabled = status_.aux_enabled = r.enabled;
    status_.set_prn(r.up);
    status_.set_pos(r.up);
    status_.set_aux(r.up);
    status_.set_scan(r.up);
    window_.refresh();
    for (const char *name : {"PrnStatusLbl", "PosStatusLbl", "AuxStatusLbl"}) {
      EXPECT_EQ(text(name), r.text) << name;
      EXPECT_EQ(colour(name), QColor(r.colour)) << name << ' ' << r.text;
    }
    EXPECT_EQ(text("ScanStatusLbl"), r.up ? "Ok" : "Error");
    EXPECT_EQ(colour("ScanStatusLbl"), QColor(r.up ? Qt::black : Qt::red));
  }

  status_.posinputdev = "/run/pos/host-port";
  status_.auxinputdev = "COM1";
  status_.outputprn = "Windows receipts";
  status_.pos_enabled = status_.aux_enabled = true;
  window_.refresh();
  EXPECT_EQ(text("inputlbl"), "/run/pos/pos-port");
  EXPECT_EQ(text("AuxLbl"), "(COM1)");
  EXPECT_EQ(text("Printlbl"), "Windows receipts");
  EXPECT_EQ(text("PrnNameLbl"), "TM-T88");
  EXPECT_TRUE(QRegularExpression("^[1-9][0-9]*k$").match(text("memlabel")).hasMatch()) << text("memlabel").toStdString();
  status_.pos_enabled = status_.aux_enabled = false;
  printer_name_.clear();
  window_.refresh();
  EXPECT_EQ(text("inputlbl"), "- - - -");
  EXPECT_EQ(text("AuxLbl"), "- - - -");
  EXPECT_EQ(text("PrnNameLbl"), "");
  // An engine whose configuration names no printer says "?": nothing to show.
  printer_name_ = "?";
  window_.refresh();
  EXPECT_EQ(text("PrnNameLbl"), "");
}

TEST_F(StatusWindow, RefreshesOnlyWhileShown) {
  EXPECT_FALSE(window_.Refreshtimer().isActive());
  window_.show();
  EXPECT_TRUE(window_.Refreshtimer().isActive());
  EXPECT_EQ(window_.Refreshtimer().interval(), 1000);
  // The status changes: the next tick shows it.
  status_.register_slave("00:11:22:33:44:55", "10.0.0.7", "5.2.1", "CFG-42");
  EXPECT_TRUE(pumped_until([&] { return text("MacLabel") == "00:11:22:33:44:55"; }));
  window_.Button1().click();
  EXPECT_FALSE(window_.isVisible());
  EXPECT_FALSE(window_.Refreshtimer().isActive());
}

// Every label lies inside the window at its default size, with and without
// the error list; the pictures are kept in the sandbox's parent for a look.
TEST_F(StatusWindow, NothingCutOffOnScreen) {
  window_.POSId().setText("POS 12");
  status_.posinputdev = "/run/pos/host-port";
  status_.pos_enabled = true;
  status_.outputprn = "Windows receipts";
  for (const bool with_errors : {false, true}) {
    if (with_errors) {
      status_.register_slave("00:11:22:33:44:55", "10.0.0.7", "5.2.1", "CFG-42");
      status_.register_slave("66:77:88:99:AA:BB", "10.0.0.8", "5.2.2", "CFG-43");
      status_.register_pos_conflict("TILL1,TILL2");
    } else {
      status_.register_slave("00:11:22:33:44:55", "10.0.0.7", "5.2.1", "CFG-42");
    }
    window_.show();
    ASSERT_TRUE(pumped_until([&] { return window_.isVisible() && window_.windowHandle()->isExposed(); }));
    hosttest::pump_events(200);
    const QRect inside = window_.rect();
    for (const QWidget *child : window_.findChildren<QWidget *>()) {
      if (child->isHidden() || !child->isVisibleTo(&window_)) continue;
      const QRect at(child->mapTo(&window_, QPoint(0, 0)), child->size());
      EXPECT_TRUE(inside.contains(at)) << child->objectName().toStdString() << " outside";
      if (const auto *label = qobject_cast<const QLabel *>(child)) {
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->objectName().toStdString() << " cut";
      }
    }
    EXPECT_EQ(window_.NetList().isVisible(), with_errors);
    const char *dir = std::getenv("STATUS_SHOTS");
    if (dir != nullptr) {
      window_.grab().save(QString(dir) + (with_errors ? "/status-errors.png" : "/status.png"));
    }
    window_.hide();
  }
}

// Two engines configured for this POS number, on two machines of the
// subnet, both answering the main window's broadcast ping over loopback
// UDP: its status window shows the conflict with both engines, the status
// is "Network Error" and the POS's bytes go past the engines.
TEST(StatusWindowOnTheLink, TwoEnginesForThePosNumberShowTheSlaveConflict) {
  application();
  global_init({});
  hosttest::sandbox box;
  const std::string net = hosttest::fresh_block();
  const std::string other = hosttest::fresh_block();
  constexpr quint16 kLinkPort = 12353;
  constexpr char kSecondPong[] = "PONGv5.0.6 000000000008 4";
  fake_engine::engine first{{net + "3", net + "2", kLinkPort}};
  fake_engine::engine second{{other + "2", "", kLinkPort, "1", kSecondPong}};
  ASSERT_TRUE(first.started() && second.started());
  second.set_host(net + "1", kLinkPort);
  sys_log log{box.data_dir().string() + '/'};
  const std::unique_ptr<Tmain> main = hosttest::start_remote_main(box, net, kLinkPort, log);
  TStatusForm form;
  main->set_status_window(&form);
  form.show();
  ASSERT_TRUE(pumped_until([&] { return main->status()->network(); }));

  // The second engine hears the next ping, sent to every engine, and answers it.
  const auto broadcast_pings = [&] {
    return first.received([](const fake_engine::packet &p) {
                  return p.valid && p.type == fake_engine::kUnacknowledged && p.kind == kPingKind && p.socket == 0;
                })
        .size();
  };
  main->link()->send_ping();
  ASSERT_TRUE(pumped_until([&] { return broadcast_pings() == 2u; }));
  second.send(fake_engine::kUnacknowledged, kPingKind, kSecondPong, 0);
  const auto lines = [&] { return form.NetList().toPlainText().split('\n'); };
  ASSERT_TRUE(pumped_until([&] { return lines().contains("SLAVE CONFLICT ERROR"); }))
      << form.NetList().toPlainText().toStdString();
  const QStringList conflict = {"SLAVE CONFLICT ERROR", "Multiple slaves are configured with the same POS number.",
                                QString::fromStdString("  Slave 000000000007 @ " + net + "2"),
                                QString::fromStdString("  Slave 000000000008 @ " + other + "2"),
                                "Receipts go straight to the printer, past the engines, until one alone answers.",
                                "To fix: give each engine but one another POS number, or switch it off."};
  EXPECT_EQ(lines().mid(0, 6), conflict);
  EXPECT_EQ(form.findChild<QLabel *>("StatusLbl")->text(), "Error");
  EXPECT_EQ(form.findChild<QLabel *>("MacLabel")->text(), TStatusForm::kNoValue);
  EXPECT_EQ(main->status()->error_message(), "Network Error");
  EXPECT_TRUE(main->slave_unusable());
}

// The port set-up against a real print server: a queue whose device is the
// POS's end of the pty pair the host reads is dropped with a message.
TEST(PortSetup, PrinterOnThePosPortIsDisabled) {
  hosttest::sandbox box;
  application();
  global_init({});
  hosttest::pty_pair pos(box, "pos");
  const fs::path pos_end = box.root() / "pos-far";
  const fs::path map_file = box.root() / "serialcomm";
  write_map(map_file, {{"\\Device\\com0com13", QString::fromStdString(pos.near())},
                       {"\\Device\\com0com23", QString::fromStdString(pos_end.string())}});
  setenv("TAVOLY_SERIAL_MAP", map_file.c_str(), 1);
  hosttest::cups_server cups(box, "receipts", {{"OnPos", "serial:" + pos_end.string() + "?baud=9600"}});
  ASSERT_TRUE(cups.start());

  Tmain main{settings_paths::defaults(), FAKE_SLAVE_LIBRARY};
  main.initialise();
  QStringList shown;
  main.ports().set_message_presenter([&](const QString &text) { shown << text; });
  host_settings &s = main.settings();
  s.InputDevice = QString::fromStdString(pos.near());
  s.InputEnabled = true;
  main.setup_ports();

  struct row {
    const char *winprn, *promo;
    const char *message;
    const char *output_after, *promo_after;
  };
  const row rows[] = {
      {"onpos", "", "Printer \"onpos\" is allocated to the input port. Printer disabled.", "NIL", ""},
      {"receipts", "OnPos", "Printer \"OnPos\" is allocated to the input port. Printer disabled.", "WINPRN", ""},
      {"receipts", "receipts", nullptr, "WINPRN", "receipts"},
  };
  // The main window hands the status window its sources: the POS's end shows.
  TStatusForm form;
  main.set_status_window(&form);
  form.refresh();
  EXPECT_EQ(form.findChild<QLabel *>("IntVer")->text(), get_version_text());
  EXPECT_EQ(form.findChild<QLabel *>("inputlbl")->text(), QString::fromStdString(pos_end.string()));
  // Shown, it follows every change of the status at once.
  form.show();
  main.status()->register_pos_conflict("TILL1,TILL2");
  EXPECT_TRUE(form.NetList().toPlainText().contains("POS CONFLICT ERROR")) << form.NetList().toPlainText().toStdString();
  form.hide();

  for (const row &r : rows) {
    shown.clear();
    s.outputprn = "WINPRN";
    s.WinPrn = r.winprn;
    s.PromoPrn = r.promo;
    main.setup_ports();
    if (r.message != nullptr) {
      ASSERT_TRUE(pumped_until([&] { return !shown.isEmpty(); })) << r.winprn << '/' << r.promo;
      EXPECT_EQ(shown, QStringList{r.message});
    } else {
      hosttest::pump_events(1000);
      EXPECT_EQ(shown, QStringList());
    }
    EXPECT_EQ(s.outputprn, r.output_after);
    EXPECT_EQ(s.PromoPrn, r.promo_after);
    EXPECT_EQ(main.status()->outputprn, QString(r.output_after) == "NIL" ? "Nil Printer" : "Windows receipts");
    EXPECT_EQ(main.status()->prn_enabled, QString(r.output_after) != "NIL");
  }

  // Nothing goes to a raw queue before the print system has said that it is
  // not the POS's own port: printer bytes wait in the ring meanwhile. (A
  // set-up that leaves the output as it is does not ask again.)
  s.outputprn = "NIL";
  main.setup_ports();
  s.outputprn = "WINPRN";
  s.WinPrn = "receipts";
  s.PromoPrn.clear();
  cups.pause();
  main.setup_ports();
  hosttest::pump_events(500);
  EXPECT_TRUE(main.ports().output_waits_for_check());
  cups.resume();
  EXPECT_TRUE(pumped_until([&] { return !main.ports().output_waits_for_check(); }));
  EXPECT_EQ(s.outputprn, "WINPRN");
  unsetenv("TAVOLY_SERIAL_MAP");
}

}  // namespace
