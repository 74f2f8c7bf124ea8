// The host program's journal on its standard error output, with the host
// started for real: the stop requests are logged before it ends, a port it
// cannot bind is named with what it is for and what holds it (and is bound
// once it is let go), Qt's own warnings are cut and escaped as text from
// outside, where the settings came from, and a printer that fails is told
// once with what becomes of its bytes, not at every retry.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUdpSocket>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "held_port.h"
#include "host_program_test.h"
#include "host/app/request_server.h"
#include "host/core/log_text.h"
#include "host/engine/remote_link.h"
#include "host/core/repeated_failure.h"
#include "loopback_block.h"
#include "port_fixture.h"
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

// An address the engine on another machine asks the host to open, with
// characters that reorder or break a line, and longer than a line shows:
// the platform cannot open it and Qt's own warning names it; that warning
// is one escaped line, cut as every text from outside is.
TEST_F(HostJournal, QtsOwnWarningsAreEscapedAndCutAsTextFromOutside) {
  const std::string block = hosttest::fresh_block();
  const uint16_t port = held_port("127.0.0.1", 0).port();  // free again
  fake_engine::engine engine({block + "3", block + "2", port});
  ASSERT_TRUE(engine.started());
  write_ini(hosttest::remote_engine_ini(block, port));
  const pid_t host = start_host();
  ASSERT_TRUE(eventually([&] {
    return !engine.received([](const fake_engine::packet &p) { return p.valid && p.kind == kPingKind; }).empty();
  })) << box_.error_output(host);
  QString address = QString::fromUtf8("http://shop.test/MARK\u202Eevil\u2028Error:forged/");
  address += QString(1000 - address.size(), 'x');
  engine.send(fake_engine::kMessage, kWindowKind, address.toStdString(), 1, true);
  const QString escaped_start = R"(http://shop.test/MARK\u202eevil\u2028Error:forged/)";
  const auto qt_lines = [&] {
    QStringList lines;
    for (const QString &line : QString::fromStdString(box_.error_output(host)).split('\n')) {
      if (line.contains("shop.test") && !line.contains(" Info: Address : ")) lines << line;
    }
    return lines;
  };
  ASSERT_TRUE(eventually([&] { return !qt_lines().isEmpty(); })) << box_.error_output(host);
  const QString journal = QString::fromStdString(box_.error_output(host));
  EXPECT_FALSE(journal.contains(QChar(0x202E)) || journal.contains(QChar(0x2028))) << box_.error_output(host);
  ASSERT_EQ(qt_lines().size(), 1) << box_.error_output(host);
  const QString line = qt_lines().front();
  EXPECT_TRUE(line.contains(escaped_start)) << line.toStdString();
  EXPECT_TRUE(line.contains(QRegularExpression(R"(\.\.\. \([0-9,]+ more characters\)$)"))) << line.toStdString();
  // After the time of day, the kind and Qt's category.
  EXPECT_LE(line.size(), kLoggedTextShown + 100) << line.toStdString();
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
// the host is given (a loopback address of the test's own), which keeps
// the any-address's port from the host too: both are named, the port is
// tried again, and bound once let go.
TEST_F(HostJournal, TheEnginesSiteLinkPortHeldByAnotherProgramIsNamedWithWhatHoldsIt) {
  const std::string block = hosttest::fresh_block();
  held_port holder(block + "1", 22271);
  if (!holder.held()) GTEST_SKIP() << "port 22271 is taken on every address by another program of this machine";
  const uint16_t event_port = held_port("127.0.0.1", 0).port();  // free again
  write_ini("[Network]\nBinding=" + block + "1\nNetmask=255.255.255.252\nPort=" + std::to_string(event_port) +
            "\n[Misc]\nOutputPrn=NIL\n[Printer]\nInputEnabled=0\n");
  const fs::path folder = fs::path(REAL_SLAVE_LIBRARY).parent_path();
  const pid_t host = start_host({"-L=" + folder.string()});
  const std::string purpose = " (the engine's site-controller link)";
  const std::string failure = "Error: Could not bind " + block + "1:22271" + purpose +
                              ": another program holds it, nor 0.0.0.0:22271 in its place: another program holds it\n";
  EXPECT_TRUE(eventually([&] { return journal_has(host, failure); })) << box_.error_output(host);
  EXPECT_TRUE(journal_has(host, "Info: Port 22271" + purpose + " is tried again every 10 s\n")) << box_.error_output(host);
  holder.release();
  EXPECT_TRUE(eventually([&] { return journal_has(host, "Info: Port 22271" + purpose + " is bound now, at a later try\n"); }))
      << box_.error_output(host);
  ASSERT_EQ(kill(host, SIGTERM), 0);
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
}

// The engine on another machine, its Binding an address this machine does
// not have and the link's port held on every address by another program:
// both failures are named, and that the port is tried again.
TEST_F(HostJournal, ABindingMissingAndItsPortHeldEverywhereAreBothNamed) {
  const held_port holder("0.0.0.0", 0);
  ASSERT_TRUE(holder.held());
  const std::string port = std::to_string(holder.port());
  write_ini("[Network]\nBinding=192.0.2.7\nNetmask=255.255.255.0\nPort=" + port +
            "\n[Misc]\nSlaveLocal=0\nOutputPrn=NIL\n[Printer]\nInputEnabled=0\n");
  const pid_t host = start_host();
  const std::string purpose = " (the link to the engine on another machine)";
  const std::regex failure(" Error: Could not bind 192\\.0\\.2\\.7:" + port + " \\(the link to the engine on another "
                           "machine\\): [^,]+, nor 0\\.0\\.0\\.0:" + port + " in its place: another program holds it\n");
  EXPECT_TRUE(eventually([&] { return std::regex_search(box_.error_output(host), failure); })) << box_.error_output(host);
  EXPECT_TRUE(eventually([&] { return journal_has(host, "Info: Port " + port + purpose + " is tried again every 10 s\n"); }))
      << box_.error_output(host);
  ASSERT_EQ(kill(host, SIGTERM), 0);
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
}

// A Binding and a Netmask that are no addresses are wrong settings, named
// with their file and line; the host binds as for the default, and each
// port bound is named with the address it was bound on: the event port on
// this machine's loopback address, the engine's (the stand-in opens one of
// the system's choice) on every address.
TEST_F(HostJournal, AddressesThatAreNoAddressesAreWrongSettingsAndTheAddressesBoundAreNamed) {
  const uint16_t event_port = held_port("127.0.0.1", 0).port();  // free again
  write_ini("[Network]\nBinding=999.1.1.1\nNetmask=banana\nPort=" + std::to_string(event_port) +
            "\n[Misc]\nOutputPrn=NIL\n[Printer]\nInputEnabled=0\n");
  const std::string ini = (box_.ini_dir() / "TavolyNb.ini").string();
  const pid_t host = start_host({"-L=" + fs::path(FAKE_SLAVE_LIBRARY).parent_path().string()});
  const std::string event_line =
      "Info: Port bound : 127.0.0.1:" + std::to_string(event_port) + " (event datagrams from local programs)\n";
  const std::regex engine_line(" Info: Port bound : 0\\.0\\.0\\.0:[0-9]+ \\(the engine's multicast link\\)\n");
  EXPECT_TRUE(eventually([&] {
    return journal_has(host, event_line) && std::regex_search(box_.error_output(host), engine_line);
  })) << box_.error_output(host);
  EXPECT_TRUE(journal_has(host, "Error: Setting [Network] Binding in " + ini +
                                    " line 2 is \"999.1.1.1\", not an IPv4 address: 0.0.0.0 is used\n"))
      << box_.error_output(host);
  EXPECT_TRUE(journal_has(host, "Error: Setting [Network] Netmask in " + ini +
                                    " line 3 is \"banana\", not a subnet mask: 255.255.255.255 is used\n"))
      << box_.error_output(host);
  EXPECT_FALSE(journal_has(host, "Could not bind")) << box_.error_output(host);
  ASSERT_EQ(kill(host, SIGTERM), 0);
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
}

// Texts of the settings, and the paths of the settings files, are text from
// outside: a line shows each cut as such, however long it is. The printer
// file and the POS device of 5,000 characters cannot be opened, and the
// settings file of a folder path of 6,000 is not there: each is named.
TEST_F(HostJournal, LongSettingsTextsAndPathsAreCutInTheLog) {
  const std::string long_name(5000, 'q');
  const std::string far_folder = (box_.root() / "missing").string() + "/" + long_name;
  write_ini(hosttest::own_block_ini() + "[Misc]\nOutputPrn=FILE\n[Printer]\nFile=" + far_folder +
            "/printer.prn\nInputDev=" + far_folder + "/pos\nInputEnabled=1\n");
  std::string long_ini_dir = box_.ini_dir().string();
  for (int i = 0; i < 2000; ++i) long_ini_dir += "/..";
  const fs::path engines = fs::path(FAKE_SLAVE_LIBRARY).parent_path();
  const struct {
    const char *what;
    std::vector<std::string> env;
    std::string named;  // the start of a line that names the long text
  } rows[] = {
      {"texts of the settings file", {}, "Error: Printer output Device " + far_folder.substr(0, 100)},
      {"the settings file's folder", {"TAVOLY_INI_DIR=" + long_ini_dir}, "Info: No settings found: "},
  };
  const std::regex cut(" \\.\\.\\. \\([0-9,]+ more characters\\)");
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const pid_t host = box_.start(hosttest::host_program(), {"-L=" + engines.string()}, row.env);
    ASSERT_TRUE(eventually([&] { return journal_has(host, row.named); })) << box_.error_output(host).substr(0, 4000);
    ASSERT_EQ(kill(host, SIGTERM), 0);
    EXPECT_EQ(wait_exit(host), 0);
    const std::string journal = box_.error_output(host);
    std::size_t cut_lines = 0;
    for (std::size_t at = 0, end; (end = journal.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = journal.substr(at, end - at);
      // Two texts cut, and the host's own words around them.
      EXPECT_LE(line.size(), std::size_t{2 * kLoggedTextShown + 400}) << line.substr(0, 300);
      if (std::regex_search(line, cut)) ++cut_lines;
    }
    EXPECT_GE(cut_lines, 1u) << journal.substr(0, 4000);
  }
}

// The printer output is a file the host cannot write: no engine answers
// (the stand-in engine), so the POS's receipt goes straight to the printer.
// "LOGPRN" keeps a copy of what the output took, which shows when the
// receipt waits at the printer.
class HostPrinterJournal : public HostJournal {
 protected:
  pid_t start_printing_to(const fs::path &printer_file) {
    write_ini(hosttest::own_block_ini() + "PosID=1\n[Misc]\nOutputPrn=FILE\nOutputUnidirectional=1\n"
              "SlaveLocal=1\n[Printer]\nFile=" + printer_file.string() + "\nInputDev=" + pos_.near() +
              "\nInputEnabled=1\n");
    return start_host({"-L=" + fs::path(FAKE_SLAVE_LIBRARY).parent_path().string(), "LOGPRN"});
  }
  bool output_took_receipt() const {
    return eventually([&] { return hosttest::read_file(box_.data_dir() / "print.txt") == kReceipt; });
  }
  // The journal's lines (each after its time of day) that match "pattern".
  std::vector<std::string> lines_matching(pid_t host, const std::string &pattern) const {
    const std::string journal = box_.error_output(host);
    const std::regex wanted(pattern);
    std::vector<std::string> found;
    for (std::size_t at = 0, end; (end = journal.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = journal.substr(at, end - at);
      if (std::regex_search(line, wanted)) found.push_back(line);
    }
    return found;
  }
  static std::string escaped(const std::string &text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  }
  std::string lines_text(const std::vector<std::string> &lines) const {
    std::string text;
    for (const std::string &line : lines) text += "\n  " + line;
    return text;
  }

  static constexpr char kReceipt[] = "held for the printer\r\n";
  hosttest::pty_pair pos_{box_, "pos"};
};

// /dev/full opens and refuses every write: the port object tries again
// every half second, forty times in the 20 s watched. Repeats are summed up
// only after a minute, so none shows here.
TEST_F(HostPrinterJournal, AFullDeviceIsToldOnceWithTheBytesItHolds) {
  constexpr auto kWatched = 20s;
  static_assert(repeated_failure::kSummaryIntervalMs > std::chrono::milliseconds(kWatched).count());
  const pid_t host = start_printing_to("/dev/full");
  pos_.write(kReceipt);
  ASSERT_TRUE(output_took_receipt()) << box_.error_output(host);
  const std::string failure =
      " Error: Printer output Device /dev/full fails: writing /dev/full: No space left on device\\. "
      "[1-9][0-9]* bytes are held for it and go out once it writes again; a stop keeps them in " +
      escaped((box_.data_dir() / "unprinted.prn").string()) + ", printed first at the next start$";
  ASSERT_TRUE(eventually([&] { return !lines_matching(host, failure).empty(); })) << box_.error_output(host);
  std::this_thread::sleep_for(kWatched);
  const std::vector<std::string> printer_lines = lines_matching(host, "/dev/full");
  EXPECT_EQ(lines_matching(host, failure).size(), 1u) << lines_text(printer_lines);
  EXPECT_LE(printer_lines.size(), 4u) << "only the opening and the first failure" << lines_text(printer_lines);
  EXPECT_TRUE(lines_matching(host, "still fails| writes again:").empty()) << lines_text(printer_lines);

  // The stop keeps the receipt where the line said.
  ASSERT_EQ(kill(host, SIGTERM), 0);
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
  EXPECT_EQ(hosttest::read_file(box_.data_dir() / "unprinted.prn"), kReceipt);
}

// The printer's folder is not there at the start; once it is made with the
// file in it (the host writes only to a printer file that is there), the
// held receipt is written and the log says so.
TEST_F(HostPrinterJournal, AFileThatCanBeOpenedAgainGetsTheHeldBytesAndSaysSo) {
  const fs::path folder = box_.root() / "printer-folder";
  const fs::path printer_file = folder / "printer.prn";
  const pid_t host = start_printing_to(printer_file);
  const std::string failure = " Error: Printer output Device " + escaped(printer_file.string()) + " fails: cannot open " +
                              escaped(printer_file.string()) + " \\(No such file or directory\\)\\. [0-9]+ bytes are held";
  ASSERT_TRUE(eventually([&] { return !lines_matching(host, failure).empty(); })) << box_.error_output(host);
  pos_.write(kReceipt);
  ASSERT_TRUE(output_took_receipt()) << box_.error_output(host);
  fs::create_directories(folder);
  std::ofstream{printer_file};
  EXPECT_TRUE(eventually([&] { return hosttest::read_file(printer_file) == kReceipt; })) << box_.error_output(host);
  const std::string recovered =
      " Info: Printer output Device " + escaped(printer_file.string()) + " writes again: 22 bytes held were sent$";
  EXPECT_TRUE(eventually([&] { return !lines_matching(host, recovered).empty(); })) << box_.error_output(host);
  EXPECT_EQ(lines_matching(host, failure).size(), 1u) << box_.error_output(host);
  ASSERT_EQ(kill(host, SIGTERM), 0);
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
  EXPECT_FALSE(fs::exists(box_.data_dir() / "unprinted.prn"));
}

}  // namespace
