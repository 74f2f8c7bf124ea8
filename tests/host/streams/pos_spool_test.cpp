// What the host has read from the POS and the printer has not taken, with
// the host program and the real engine started for real: once the POS spool
// holds a receipt, a kill -9 at any moment (the printer away, slow, or
// working with the receipt's last lines held back for the pause, or during
// a stop) loses no line of it, and the next start prints it. A line the
// printer had taken before the kill may print again; the tests print how
// many did.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/receipts.h"
#include "engine_terminal.h"
#include "host/core/pos_spool.h"
#include "host_program_test.h"
#include "port_fixture.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::read_file;
using hosttest::wait_exit;
using namespace std::chrono_literals;

// A receipt of numbered lines, the name telling receipts apart.
std::string numbered_receipt(const std::string &name, int lines) {
  std::vector<std::string> text;
  for (int i = 1; i <= lines; ++i) text.push_back(name + " line " + std::to_string(i));
  return receipts::receipt(text);
}

// The numbered lines printed, in the order printed.
std::vector<std::string> printed_lines(const std::string &output) {
  static const std::regex line("[A-Z0-9-]+ line [0-9]+");
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    lines.push_back(it->str());
  }
  return lines;
}

// Every line expected printed at least once, each first time in order; the
// lines printed again are counted.
struct tally {
  std::vector<std::string> missing;
  bool in_order = true;
  std::size_t again = 0;
};
tally count(const std::vector<std::string> &printed, const std::vector<std::string> &expected) {
  tally t;
  std::vector<std::string> first_seen;
  for (const std::string &line : printed) {
    if (std::find(first_seen.begin(), first_seen.end(), line) == first_seen.end()) {
      first_seen.push_back(line);
    } else {
      ++t.again;
    }
  }
  for (const std::string &line : expected) {
    if (std::find(first_seen.begin(), first_seen.end(), line) == first_seen.end()) t.missing.push_back(line);
  }
  std::vector<std::string> order;
  for (const std::string &line : first_seen) {
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) order.push_back(line);
  }
  t.in_order = t.missing.empty() && order == expected;
  return t;
}

std::string shown(const std::vector<std::string> &lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < 12; ++i) text += lines[i] + "; ";
  return text + (lines.size() > 12 ? "... (" + std::to_string(lines.size()) + ")" : "");
}

// A printer that takes 3,000 bytes a second: a pipe the test reads, which
// outlives the hosts that write to it.
class slow_printer {
 public:
  explicit slow_printer(const fs::path &path) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
    reader_ = std::thread([this] {
      while (!ending_) {
        char buf[300];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
          const std::lock_guard<std::mutex> held(lock_);
          taken_.append(buf, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(100ms);  // its pace, not a wait for an event
      }
    });
  }
  ~slow_printer() {
    ending_ = true;
    reader_.join();
    ::close(fd_);
  }
  std::string taken() const {
    const std::lock_guard<std::mutex> held(lock_);
    return taken_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> ending_{false};
  mutable std::mutex lock_;
  std::string taken_;
  std::thread reader_;
};

class PosSpool : public hosttest::host_program_test {
 protected:
  PosSpool() {
    // No watchdog starts a host of its own while a test kills them.
    setenv("TAVOLY_WATCHDOG_TIMING", "60000,60000,60000", 1);
    hosttest::write_engine_config(box_.data_dir(), {});
    std::ofstream printer(printer_);  // a file output writes only to a file that is there
  }

  // A host with the real engine, its POS on the pty, printing to "printer".
  pid_t start_printing_to(const fs::path &printer) {
    std::ofstream(box_.ini_dir() / "TavolyNb.ini")
        << hosttest::own_block_ini() << "PosID=1\n[Misc]\nOutputPrn=FILE\nOutputUnidirectional=1\nSlaveLocal=1\n"
        << "[Printer]\nFile=" << printer.string() << "\nInputDev=" << pos_.near() << "\nInputEnabled=1\n";
    const pid_t host =
        box_.start(hosttest::host_program(), {"-L=" + fs::path(REAL_SLAVE_LIBRARY).parent_path().string()});
    EXPECT_TRUE(eventually([&] { return journal_has(host, "POS data goes through the engine"); }))
        << box_.error_output(host);
    return host;
  }
  bool journal_has(pid_t host, const std::string &text) const {
    return box_.error_output(host).find(text) != std::string::npos;
  }

  // The POS writes "bytes", and waits until the spool holds them.
  void pos_writes_and_spooled(pid_t host, const std::string &bytes) {
    written_ += bytes;
    pos_.write(bytes);
    ASSERT_TRUE(eventually([&] {
      const std::string held = pos_spool::parse(QByteArray::fromStdString(read_file(spool_))).bytes.toStdString();
      return held.size() >= bytes.size() && held.substr(held.size() - bytes.size()) == bytes;
    })) << box_.error_output(host);
  }

  // Every line the POS wrote is printed at least once and in order.
  void expect_every_line(const std::string &output, const char *what, std::size_t max_again = SIZE_MAX) {
    const tally t = count(printed_lines(output), printed_lines(written_));
    EXPECT_TRUE(t.missing.empty()) << what << ": never printed: " << shown(t.missing);
    EXPECT_TRUE(t.in_order) << what << ": out of order";
    EXPECT_LE(t.again, max_again) << what;
    std::printf("%s: %zu lines, %zu printed again\n", what, printed_lines(written_).size(), t.again);
  }

  hosttest::pty_pair pos_{box_, "pos"};
  const fs::path spool_ = box_.data_dir() / pos_spool::kFileName;
  const fs::path away_ = box_.root() / "gone/printer.prn";  // its folder is missing
  const fs::path printer_ = box_.root() / "printer.prn";
  std::string written_;
  std::mt19937 random_{20261218};
};

// The printer away (its folder missing): nothing was printed before the
// kill, so the next start prints each line exactly once. Before, all of
// them were lost without a word.
TEST_F(PosSpool, AKillWhileThePrinterIsAwayLosesNoLineAndPrintsNoneTwice) {
  const pid_t host = start_printing_to(away_);
  for (int r = 0; r < 8; ++r) pos_writes_and_spooled(host, numbered_receipt("AWAY" + std::to_string(r), 50));
  kill_terminal(host);
  const pid_t next = start_printing_to(printer_);
  EXPECT_TRUE(journal_has(next, "before the host ended without a stop (the POS spool)")) << box_.error_output(next);
  EXPECT_TRUE(eventually([&] { return printed_lines(read_file(printer_)).size() >= 400; })) << box_.error_output(next);
  stop(next);
  expect_every_line(read_file(printer_), "printer away", 0);
}

// A working printer, and the receipt's last lines held back by the engine
// until the POS pauses: killed before the pause, the totals and payment
// print at the next start.
TEST_F(PosSpool, AKillBeforeThePauseLosesNoneOfTheLinesTheEngineHeldBack) {
  const pid_t host = start_printing_to(printer_);
  pos_writes_and_spooled(host, numbered_receipt("HELD", 12));
  const std::size_t before_kill = printed_lines(read_file(printer_)).size();
  kill_terminal(host);
  std::printf("%zu of the 12 lines printed before the kill\n", before_kill);
  const pid_t next = start_printing_to(printer_);
  EXPECT_TRUE(eventually([&] { return printed_lines(read_file(printer_)).size() >= 12; })) << box_.error_output(next);
  stop(next);
  expect_every_line(read_file(printer_), "lines held for the pause");
}

// A slow printer killed at random moments of its printing, ten times, a
// receipt written before each: every line prints in the end.
TEST_F(PosSpool, KillsAtRandomMomentsOfASlowPrinterLoseNoLine) {
  const fs::path pipe = box_.root() / "slow-printer";
  slow_printer printer(pipe);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const pid_t host = start_printing_to(pipe);
    pos_writes_and_spooled(host, numbered_receipt("SLOW" + std::to_string(round), 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 1500));  // the moment of the kill
    kill_terminal(host);
  }
  const pid_t last = start_printing_to(pipe);
  const std::size_t expected = printed_lines(written_).size();
  EXPECT_TRUE(eventually(
      [&] { return count(printed_lines(printer.taken()), printed_lines(written_)).missing.empty(); }, 120s))
      << expected << " lines written; " << box_.error_output(last);
  stop(last);
  expect_every_line(printer.taken(), "slow printer");
}

// A stop while the printer is away, killed at random moments of it: the
// next start with the printer back prints every line exactly once.
TEST_F(PosSpool, KillsAtRandomMomentsOfAStopLoseNoLineAndPrintNoneTwice) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const pid_t host = start_printing_to(away_);
    pos_writes_and_spooled(host, numbered_receipt("STOP" + std::to_string(round), 30));
    ASSERT_EQ(::kill(host, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 2000));  // the moment of the kill
    kill_terminal(host);
  }
  const pid_t last = start_printing_to(printer_);
  EXPECT_TRUE(eventually([&] { return printed_lines(read_file(printer_)).size() >= printed_lines(written_).size(); }))
      << box_.error_output(last);
  stop(last);
  expect_every_line(read_file(printer_), "killed during stops", 0);
}

// What the POS wrote while no host ran, left by the start step in the data
// directory, goes through the engine first and is printed once; the file
// goes once the spool holds it, and a file that is no file is set aside
// unread.
TEST_F(PosSpool, UnreadPosBytesArePrintedOnceAndAFileThatIsNoneIsSetAside) {
  fs::create_directories(box_.data_dir());
  const std::string unread = numbered_receipt("UNREAD", 300);
  written_ = unread;
  std::ofstream(box_.data_dir() / "pos-unread.prn", std::ios::binary) << unread;
  const pid_t host = start_printing_to(printer_);
  EXPECT_TRUE(eventually([&] { return printed_lines(read_file(printer_)).size() >= 300; })) << box_.error_output(host);
  EXPECT_TRUE(eventually([&] { return !fs::exists(box_.data_dir() / "pos-unread.prn"); }));
  stop(host);
  expect_every_line(read_file(printer_), "unread POS bytes", 0);

  fs::create_symlink("/dev/zero", box_.data_dir() / "pos-unread.prn");
  fs::create_symlink("/dev/zero", box_.data_dir() / "unprinted.prn");
  const pid_t next = start_printing_to(printer_);
  EXPECT_TRUE(journal_has(next, "pos-unread.prn, it is a link, not a file; set aside unread")) << box_.error_output(next);
  EXPECT_TRUE(journal_has(next, "unprinted.prn, it is a link, not a file; set aside unread")) << box_.error_output(next);
  stop(next);
  EXPECT_TRUE(fs::is_symlink(box_.data_dir() / "pos-unread.prn.refused"));
}

}  // namespace
