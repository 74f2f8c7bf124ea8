// The end of the desktop session under a running terminal: the X server
// the host shows its windows on goes away. The host stops in order, as on
// /shutdown (its journal says why, and what the printer had not taken is
// kept for the next start), and its watchdog ends with it, starting no
// host where none could run. The host's connection killed while the server
// lives is no session's end: the watchdog starts the host again. A receipt
// the POS wrote a moment before the end is printed whole, the lines the
// engine holds back until a pause with it.
#include <gtest/gtest.h>

#include <QUdpSocket>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "host/streams/port_set.h"
#include "loopback_block.h"
#include "port_fixture.h"
#include "sandbox.h"
#include "watchdog/hestrel_log.h"
#include "x11_windows.h"
#include "x_session.h"

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::wait_exit;
using namespace std::chrono_literals;

constexpr char kConsoleTitle[] = "Tavoly Console - POS 1";
constexpr char kReceipt[] = "held for the printer\r\n";
// Lines the engine holds back until a pause that the session's end leaves
// no time for.
constexpr char kLastReceipt[] = "LOSS A\nLOSS B\nLOSS C\n";

quint16 free_udp_port() {
  QUdpSocket probe;
  probe.bind(QHostAddress::LocalHost, 0);
  return probe.localPort();
}

// Where the host may find the break first: with its keyboard hook it holds
// an X connection of its own beside Qt's; with the hook switched off, Qt's
// connection alone finds it.
struct finder {
  const char *name;
  std::vector<std::string> arguments;
};

void PrintTo(const finder &way, std::ostream *out) { *out << way.name; }

class DisplayLoss : public ::testing::TestWithParam<finder> {
 protected:
  DisplayLoss() { hosttest::ensure_application(); }

  void SetUp() override {
    ASSERT_TRUE(session_.running()) << "Xvfb and openbox are needed for the display tests";
    // The test looks at the session's windows too.
    setenv("DISPLAY", session_.display().c_str(), 1);
    // No engine, and an output setting that names no printer: the POS's
    // bytes go straight to the printer's ring and are held there.
    fs::create_directories(no_engine_);
    std::ofstream(box_.ini_dir() / "TavolyNb.ini")
        << hosttest::own_block_ini() << "PosID=1\nPort=" << free_udp_port()
        << "\n[Misc]\nOutputPrn=AWAY\n[Printer]\nInputDev=" << pos_.near() << "\nInputEnabled=1\n";
  }

  // The host with its watchdog on the session's screen (without a tray,
  // its console shows), holding a receipt for a printer it does not have.
  // Its watchdog starts a lost host again within a fifth of a second.
  void start_terminal_holding_a_receipt() {
    std::vector<std::string> arguments = GetParam().arguments;
    arguments.push_back("-L=" + no_engine_.string());
    host_ = box_.start(hosttest::host_program(), arguments,
                       {"DISPLAY=" + session_.display(), "QT_QPA_PLATFORM=xcb", "TAVOLY_WATCHDOG_TIMING=100,200,60000"});
    ASSERT_TRUE(eventually([&] { return (console_ = hosttest::managed_window(host_, kConsoleTitle).id) != 0; }, 30s))
        << journal();
    ASSERT_TRUE(eventually([&] { return box_.processes("tavolyhestrel").size() == 1; })) << journal();
    watchdog_ = box_.processes("tavolyhestrel").front();
    pos_.write(kReceipt);
    ASSERT_TRUE(eventually([&] { return journal_has("Printer output held: 22 bytes wait for output AWAY"); }, 30s))
        << journal();
  }

  // The host with its engine, printing to a file, on the session's screen,
  // its POS port open and its POS data going through the engine.
  void start_terminal_with_engine() {
    fs::create_directories(box_.data_dir() / "data");
    ASSERT_EQ(std::system((std::string(TAVOLY_BIN_DIR) + "/tavoly-config-image " +
                           (box_.data_dir() / "data/config.img").string())
                              .c_str()),
              0);
    std::ofstream(printer_file_).close();
    std::ofstream(box_.ini_dir() / "TavolyNb.ini")
        << hosttest::own_block_ini() << "PosID=1\nPort=" << free_udp_port()
        << "\n[Misc]\nOutputPrn=FILE\nOutputUnidirectional=1\n[Printer]\nFile=" << printer_file_.string()
        << "\nInputDev=" << pos_.near() << "\nInputEnabled=1\n";
    host_ = box_.start(hosttest::host_program(), GetParam().arguments,
                       {"DISPLAY=" + session_.display(), "QT_QPA_PLATFORM=xcb", "TAVOLY_WATCHDOG_TIMING=100,200,60000"});
    ASSERT_TRUE(eventually(
        [&] { return journal_has("POS data goes through the engine") && journal_has("Info: POS port Ok"); }, 30s))
        << journal();
  }

  std::string journal() const { return box_.error_output(host_); }
  bool journal_has(const std::string &text) const { return journal().find(text) != std::string::npos; }
  std::string watchdog_log() const { return hosttest::read_file(box_.data_dir() / hestrel_log::kFileName); }

  // Before the sandbox, so that it goes after: the host and watchdog the
  // sandbox ends are gone before the session lets its display's number go.
  hosttest::x_session session_;
  hosttest::sandbox box_;
  hosttest::pty_pair pos_{box_, "pos"};
  const fs::path no_engine_ = box_.root() / "no-engine";
  const fs::path printer_file_ = box_.data_dir() / "printer.prn";
  pid_t host_ = -1;
  pid_t watchdog_ = -1;
  unsigned long console_ = 0;
};

TEST_P(DisplayLoss, TheHostStopsInOrderKeepingHeldBytesAndItsWatchdogEndsStartingNoHost) {
  ASSERT_NO_FATAL_FAILURE(start_terminal_holding_a_receipt());

  ASSERT_TRUE(session_.end_server());
  EXPECT_EQ(wait_exit(host_, 30s), 0) << journal();
  EXPECT_TRUE(journal_has("Info: Stop requested: the display " + session_.display() +
                          " has gone (the desktop session ended)\n"))
      << journal();
  EXPECT_TRUE(journal_has("Kept 22 bytes the printer had not taken")) << journal();
  EXPECT_EQ(hosttest::read_file(box_.data_dir() / port_set::kUnprintedFile), kReceipt);

  EXPECT_TRUE(hosttest::wait_gone(watchdog_, 30s)) << watchdog_log();
  EXPECT_NE(watchdog_log().find("Watchdog ended"), std::string::npos) << watchdog_log();
  EXPECT_EQ(watchdog_log().find("Started the host"), std::string::npos) << watchdog_log();
  EXPECT_TRUE(box_.processes("tavolynb").empty());
}

TEST_P(DisplayLoss, AReceiptWrittenJustBeforeTheEndIsPrintedWhole) {
  ASSERT_NO_FATAL_FAILURE(start_terminal_with_engine());

  pos_.write(kLastReceipt);
  ASSERT_TRUE(session_.end_server());
  EXPECT_EQ(wait_exit(host_, 30s), 0) << journal();
  EXPECT_EQ(hosttest::read_file(printer_file_), kLastReceipt) << journal();
  EXPECT_FALSE(fs::exists(box_.data_dir() / port_set::kUnprintedFile));
}

// A window manager's force-quit (xkill on the console) kills the host's
// connection while the session lives on: no session's end. The host stops
// as after a failure, keeping what it held; its watchdog runs on and starts
// a host again, which comes up on the same display.
TEST_P(DisplayLoss, AKilledConnectionEndsTheHostAsAFailureAndItsWatchdogStartsItAgain) {
  ASSERT_NO_FATAL_FAILURE(start_terminal_holding_a_receipt());

  hosttest::kill_client(console_);
  EXPECT_EQ(wait_exit(host_, 30s), EXIT_FAILURE) << journal();
  EXPECT_TRUE(journal_has("Error: The connection to the display " + session_.display() +
                          " broke while the display still answers: the host ends, and its watchdog starts it "
                          "again\n"))
      << journal();
  EXPECT_FALSE(journal_has("has gone (the desktop session ended)")) << journal();
  EXPECT_TRUE(journal_has("Kept 22 bytes the printer had not taken")) << journal();

  // The watchdog has not been told to stop: it starts a host, whose console
  // is on the session's screen again.
  pid_t again = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<pid_t> hosts = box_.processes("tavolynb");
        again = hosts.size() == 1 && hosts[0] != host_ ? hosts[0] : -1;
        return again > 0 && hosttest::managed_window(again, kConsoleTitle).id != 0;
      },
      60s))
      << watchdog_log();
  EXPECT_EQ(box_.processes("tavolyhestrel"), std::vector<pid_t>{watchdog_});
  EXPECT_NE(watchdog_log().find("Started the host (the host has gone)"), std::string::npos) << watchdog_log();
}

INSTANTIATE_TEST_SUITE_P(Hosts, DisplayLoss,
                         ::testing::Values(finder{"WithTheKeyboardHook", {}}, finder{"WithoutTheKeyboardHook", {"-K"}}),
                         [](const ::testing::TestParamInfo<finder> &way) { return std::string(way.param.name); });

}  // namespace
