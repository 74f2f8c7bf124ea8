// The host program's journal on its standard error output, with the host
// started for real: the stop requests are logged before it ends, a port it
// cannot bind is named with what it is for and what holds it (and the
// event port is bound once it is let go), and where the settings came from.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QUdpSocket>
#include <csignal>
#include <fstream>

#include "engine_fixture.h"
#include "held_port.h"
#include "host_program_test.h"
#include "host/app/request_server.h"
#include "loopback_block.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::wait_exit;
using namespace std::chrono_literals;

using hosttest::held_port;

class HostJournal : public hosttest::host_program_test {
 protected:

  bool journal_has(pid_t pid, const std::string &text) const {
    return box_.error_output(pid).find(text) != std::string::npos;
  }

  void write_ini(const std::string &text) {
    fs::create_directories(box_.ini_dir());
    std::ofstream(box_.ini_dir() / "TavolyNb.ini") << text;
  }
};

// Ctrl-C, SIGTERM and "tavolynb /shutdown" from another shell each leave
// their line in the journal, after the host's first one, and the host ends
// in order.
struct stop_request {
  const char *name;
  int signal;  // 0: the /shutdown word
  const char *line;
};

void PrintTo(const stop_request &request, std::ostream *out) { *out << request.name; }

class HostStopRequest : public HostJournal, public ::testing::WithParamInterface<stop_request> {};

TEST_P(HostStopRequest, IsLoggedBeforeTheHostEnds) {
  const pid_t host = start_host();
  if (GetParam().signal != 0) {
    ASSERT_EQ(kill(host, GetParam().signal), 0);
  } else {
    const pid_t stopper = box_.start(hosttest::host_program(), {"/shutdown"});
    EXPECT_EQ(wait_exit(stopper), 0) << box_.error_output(stopper);
  }
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
  const std::string journal = box_.error_output(host);
  const std::size_t started = journal.find("Info: System Started\n");
  const std::size_t stop = journal.find(std::string(GetParam().line) + "\n");
  EXPECT_NE(started, std::string::npos) << journal;
  EXPECT_NE(stop, std::string::npos) << journal;
  EXPECT_LT(started, stop) << journal;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostStopRequest,
    ::testing::Values(stop_request{"CtrlC", SIGINT, "Info: Stop requested: SIGINT"},
                      stop_request{"Sigterm", SIGTERM, "Info: Stop requested: SIGTERM"},
                      stop_request{"ShutdownWord", 0,
                                   "Info: Stop requested by another program (tavolynb /shutdown or -force)"}),
    [](const ::testing::TestParamInfo<stop_request> &request) { return std::string(request.param.name); });

// The port of event datagrams from programs of this machine, taken by
// another program.
TEST_F(HostJournal, AnEventPortHeldByAnotherProgramIsNamedWithWhatHoldsIt) {
  const held_port holder("127.0.0.1", 0);
  ASSERT_TRUE(holder.held());
  const std::string port = std::to_string(holder.port());
  write_ini(hosttest::own_block_ini() + "Port=" + port + "\n[Misc]\nOutputPrn=NIL\n[Printer]\nInputEnabled=0\n");
  const pid_t host = start_host();
  const std::string line =
      "Error: Could not bind port : " + port + " (event datagrams from local programs): another program holds it\n";
  EXPECT_TRUE(eventually([&] { return journal_has(host, line); })) << box_.error_output(host);
  ASSERT_EQ(kill(host, SIGTERM), 0);
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
}

// The event port held by another program at the start is tried again
// until that program lets it go: then the host binds it, says so, and
// takes event datagrams on it.
TEST_F(HostJournal, AnEventPortHeldAtTheStartIsBoundOnceLetGo) {
  held_port holder("127.0.0.1", 0);
  ASSERT_TRUE(holder.held());
  const std::string port = std::to_string(holder.port());
  write_ini(hosttest::own_block_ini() + "Port=" + port + "\n[Misc]\nOutputPrn=NIL\n[Printer]\nInputEnabled=0\n");
  const pid_t host = start_host();
  const std::string purpose = " (event datagrams from local programs)";
  EXPECT_TRUE(eventually([&] { return journal_has(host, "Info: Port " + port + purpose + " is tried again every "); }))
      << box_.error_output(host);
  holder.release();
  EXPECT_TRUE(eventually([&] { return journal_has(host, "Info: Port " + port + purpose + " is bound now"); }))
      << box_.error_output(host);
  QUdpSocket sender;
  const QByteArray event = "EVENT:after the retry";
  EXPECT_TRUE(eventually([&] {
    sender.writeDatagram(event, QHostAddress::LocalHost, holder.port());
    return journal_has(host, "Info: EVENT:after the retry\n");
  }))
      << box_.error_output(host);
  ASSERT_EQ(kill(host, SIGTERM), 0);
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
}

// A start says where its settings came from; without any it names both
// files it looked for and that it runs on the defaults.
TEST_F(HostJournal, TheSettingsFilesLookedForAreNamed) {
  const std::string registry = box_.registry().string();
  const std::string ini = (box_.ini_dir() / "TavolyNb.ini").string();
  const struct {
    const char *what;
    bool with_ini;
    std::string line;
  } rows[] = {
      {"no settings anywhere", false,
       "Info: No settings found: the settings key " + registry + " is missing and the settings file " + ini +
           " is missing (TAVOLY_REGISTRY and TAVOLY_INI_DIR move them); running on the defaults\n"},
      {"the file alone", true, "Info: Settings read from " + ini + " (the settings key " + registry + " is missing)\n"},
  };
  for (const auto &row : rows) {
    fs::remove(box_.registry());
    fs::remove(ini);
    if (row.with_ini) write_ini(hosttest::own_block_ini() + "[Misc]\nOutputPrn=NIL\n[Printer]\nInputEnabled=0\n");
    const pid_t host = start_host();
    EXPECT_TRUE(eventually([&] { return journal_has(host, "Info: System Started\n"); })) << box_.error_output(host);
    EXPECT_TRUE(journal_has(host, row.line)) << row.what << "\n" << box_.error_output(host);
    ASSERT_EQ(kill(host, SIGTERM), 0);
    EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
  }
}

// The engine's site-controller port, 22271, taken on the binding address
// the host is given (a loopback address of the test's own).
TEST_F(HostJournal, TheEnginesSiteLinkPortHeldByAnotherProgramIsNamedWithWhatHoldsIt) {
  const std::string block = hosttest::fresh_block();
  const held_port holder(block + "1", 22271);
  if (!holder.held()) GTEST_SKIP() << "port 22271 is taken on every address by another program of this machine";
  const uint16_t event_port = held_port("127.0.0.1", 0).port();  // free again
  write_ini("[Network]\nBinding=" + block + "1\nNetmask=255.255.255.252\nPort=" + std::to_string(event_port) +
            "\n[Misc]\nOutputPrn=NIL\n[Printer]\nInputEnabled=0\n");
  const fs::path folder = fs::path(REAL_SLAVE_LIBRARY).parent_path();
  const pid_t host = start_host({"-L=" + folder.string()});
  const std::string line =
      "Error: Could not bind port : 22271 (the engine's site-controller link): another program holds it\n";
  EXPECT_TRUE(eventually([&] { return journal_has(host, line); })) << box_.error_output(host);
  ASSERT_EQ(kill(host, SIGTERM), 0);
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
}

}  // namespace
