// The bytes a printer had not taken, kept in "unprinted.prn" of the data
// directory, with the host program started for real: the file outlives a
// kill -9 at every step of a start and of a stop while the printer is away,
// shrinks only as the printer takes its bytes, and every byte reaches the
// printer once in the end, in order. The stand-in engine never answers, so
// the POS's bytes go straight to the printer output (a file).
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// Bytes no two places of which are alike over a long stretch, so that a
// byte lost, doubled or out of place shows.
std::string numbered_lines(const char *what, int lines) {
  std::string bytes;
  for (int i = 0; i < lines; ++i) bytes += std::string(what) + " line " + std::to_string(i) + "\r\n";
  return bytes;
}

// Where the first difference of two long texts starts.
std::string difference(const std::string &got, const std::string &expected) {
  const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  return std::to_string(got.size()) + " bytes of " + std::to_string(expected.size()) +
         ", the first difference at byte " + std::to_string(at - got.begin());
}

class KeptBytes : public hosttest::host_program_test {
 protected:
  KeptBytes() {
    // No watchdog starts a host of its own while a test kills them.
    setenv("TAVOLY_WATCHDOG_TIMING", "60000,60000,60000", 1);
  }

  // A host whose stand-in engine never answers, printing to "printer".
  // "LOGPRN" keeps a copy of what the output took, which shows when the
  // POS's bytes are in the host's hands.
  pid_t start_printing_to(const fs::path &printer) {
    std::ofstream(box_.ini_dir() / "TavolyNb.ini")
        << hosttest::own_block_ini() << "PosID=1\n[Misc]\nOutputPrn=FILE\nOutputUnidirectional=1\nSlaveLocal=1\n"
        << "[Printer]\nFile=" << printer.string() << "\nInputDev=" << pos_.near() << "\nInputEnabled=1\n";
    fs::remove(output_copy_);
    return box_.start(hosttest::host_program(),
                      {"-L=" + fs::path(FAKE_SLAVE_LIBRARY).parent_path().string(), "LOGPRN"});
  }
  // The POS writes "bytes", and the host has them, in its POS spool too.
  void pos_writes(pid_t host, const std::string &bytes) {
    pos_.write(bytes);
    ASSERT_TRUE(eventually([&] { return read_file(output_copy_) == bytes; })) << box_.error_output(host);
    ASSERT_TRUE(eventually([&] {
      return pos_spool::parse(QByteArray::fromStdString(read_file(box_.data_dir() / pos_spool::kFileName)))
          .bytes.toStdString()
          .ends_with(bytes);
    })) << box_.error_output(host);
  }

  // The last stop kept "bytes", and the POS spool holds nothing.
  void keep(const std::string &bytes) {
    fs::create_directories(box_.data_dir());
    std::ofstream(unprinted_, std::ios::binary) << bytes;
    fs::remove(box_.data_dir() / "pos-spool.prn");
  }

  std::size_t journal_lines(pid_t host) const {
    const std::string journal = box_.error_output(host);
    return static_cast<std::size_t>(std::count(journal.begin(), journal.end(), '\n'));
  }
  bool journal_has(pid_t host, const std::string &text) const {
    return box_.error_output(host).find(text) != std::string::npos;
  }

  // Starts a host with the printer there and waits until it has printed
  // "expected" (and no more follows); the file of kept bytes is gone then.
  void print_whole(const std::string &expected) {
    { std::ofstream truncate(printer_); }
    const pid_t host = start_printing_to(printer_);
    EXPECT_TRUE(eventually([&] { return fs::file_size(printer_) >= expected.size(); }))
        << box_.error_output(host);
    EXPECT_TRUE(eventually([&] { return !fs::exists(unprinted_); })) << box_.error_output(host);
    stop(host);
    const std::string printed = read_file(printer_);
    EXPECT_TRUE(printed == expected) << difference(printed, expected);
    EXPECT_FALSE(fs::exists(unprinted_));
  }

  hosttest::pty_pair pos_{box_, "pos"};
  const fs::path unprinted_ = box_.data_dir() / "unprinted.prn";
  const fs::path away_ = box_.root() / "gone/printer.prn";  // its folder is missing
  const fs::path printer_ = box_.root() / "printer.prn";
  const fs::path output_copy_ = box_.data_dir() / "print.txt";
};

// A stop kept a receipt while the printer was away; it is still away at
// the next start (paper out, switched off). The host is killed after each
// line it logs as it starts, up to where it tells that the printer fails:
// the receipt stays in the file every time, and once the printer is back it
// is printed whole, once.
TEST_F(KeptBytes, AKillAtEveryStepOfAStartLosesNoKeptByte) {
  const std::string kept = numbered_lines("kept", 8);
  keep(kept);
  const pid_t reference = start_printing_to(away_);
  const std::string settled = "Printer output Device " + away_.string() + " fails:";
  ASSERT_TRUE(eventually([&] { return journal_has(reference, settled); })) << box_.error_output(reference);
  const std::size_t lines = journal_lines(reference);
  stop(reference);
  ASSERT_EQ(read_file(unprinted_), kept);

  for (std::size_t step = 0; step <= lines; ++step) {
    SCOPED_TRACE("killed after line " + std::to_string(step) + " of the start");
    const pid_t host = start_printing_to(away_);
    ASSERT_TRUE(eventually([&] { return journal_lines(host) >= step; })) << box_.error_output(host);
    kill_terminal(host);
    ASSERT_EQ(read_file(unprinted_), kept) << box_.error_output(host);
  }
  print_whole(kept);
}

// The stop after such a start, with a receipt the POS wrote meanwhile: the
// host is killed after the stop is asked for, as the new file is written,
// once it is in place, and after the stop has told what it kept. Each
// time the file holds either the kept bytes or the kept bytes and the new
// receipt after them, whole; never less, never a byte twice; and the next
// start prints both once, the receipt from the POS spool where the file
// lacks it.
TEST_F(KeptBytes, AKillAtEveryStepOfAStopLosesNoKeptByte) {
  const std::string kept = numbered_lines("kept", 8);
  const std::string later = numbered_lines("later", 4);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  fs::create_directories(box_.data_dir());
  ASSERT_GE(inotify_add_watch(watch, box_.data_dir().c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);
  // The moment the file (or the new one beside it, hidden) changes.
  const auto file_event = [&](const std::string &name, uint32_t mask) {
    return eventually(
        [&] {
          alignas(inotify_event) char buf[4096];
          for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
            for (char *at = buf; at < buf + n;) {
              const auto *event = reinterpret_cast<const inotify_event *>(at);
              if ((event->mask & mask) != 0 && event->len > 0 && name == event->name) return true;
              at += sizeof(inotify_event) + event->len;
            }
          }
          return false;
        },
        20s);
  };
  const auto logged = [&](const char *text) {
    return [this, text](pid_t host) { return eventually([&] { return journal_has(host, text); }); };
  };
  const struct {
    const char *step;
    std::function<bool(pid_t)> reached;
  } steps[] = {
      {"the stop is asked for", logged("Stop requested")},
      // (one a kill left is written again)
      {"the new file is written", [&](pid_t) { return file_event(".unprinted.prn.tmp", IN_CREATE | IN_MODIFY); }},
      {"the new file is in place", [&](pid_t) { return file_event("unprinted.prn", IN_MOVED_TO); }},
      {"the stop told what it kept", logged("Kept ")},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(std::string("killed once ") + step.step);
    keep(kept);
    const pid_t host = start_printing_to(away_);
    ASSERT_TRUE(eventually([&] { return journal_has(host, "Printing first " + std::to_string(kept.size())); }))
        << box_.error_output(host);
    pos_writes(host, later);
    for (char buf[4096]; ::read(watch, buf, sizeof buf) > 0;) {
    }
    ASSERT_EQ(::kill(host, SIGTERM), 0);
    const bool reached = step.reached(host);
    kill_terminal(host);
    EXPECT_TRUE(reached) << box_.error_output(host);
    const std::string got = read_file(unprinted_);
    EXPECT_TRUE(got == kept || got == kept + later) << difference(got, kept + later);
    // What the file lacks the POS spool holds, and what the file holds the
    // spool does not pass on again.
    print_whole(kept + later);
  }
  ::close(watch);
  // A stop of its own, and the printer back at the next start.
  keep(kept);
  const pid_t host = start_printing_to(away_);
  ASSERT_TRUE(eventually([&] { return journal_has(host, "Printing first "); })) << box_.error_output(host);
  pos_writes(host, later);
  stop(host);
  EXPECT_EQ(read_file(unprinted_), kept + later);
  print_whole(kept + later);
}

// The printer takes the kept bytes a part at a time: a pipe that holds
// 4 KiB, read by the test as a printer would. The file shrinks to what it
// has not taken, never in place; a kill then loses nothing and prints
// nothing twice: what the pipe took and what the next start prints make the
// kept bytes once, in order.
TEST_F(KeptBytes, TheFileShrinksAsThePrinterTakesItsBytes) {
  const std::string kept = numbered_lines("kept", 2000);  // some 30 kB: more than the host's rings
  keep(kept);
  const fs::path pipe_path = box_.root() / "printer.pipe";
  ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
  const int printer = ::open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(printer, 0);
  const int pipe_bytes = ::fcntl(printer, F_SETPIPE_SZ, 4096);
  ASSERT_GT(pipe_bytes, 0);
  std::string read_so_far;
  const auto taken = [&] {
    int in_pipe = 0;
    ::ioctl(printer, FIONREAD, &in_pipe);
    return read_so_far.size() + static_cast<std::size_t>(in_pipe);
  };
  const auto read_some = [&](std::size_t bytes) {
    std::vector<char> buf(bytes);
    const ssize_t n = ::read(printer, buf.data(), buf.size());
    if (n > 0) read_so_far.append(buf.data(), static_cast<std::size_t>(n));
  };
  // The file holds exactly what the printer has not taken, once the pipe
  // holds some: a pipe of one page takes more only once it is read empty.
  const auto shrunk = [&] {
    const std::size_t took = taken();
    return took > read_so_far.size() && read_file(unprinted_) == kept.substr(took);
  };
  const pid_t host = start_printing_to(pipe_path);
  EXPECT_TRUE(eventually(shrunk)) << taken() << " taken; " << box_.error_output(host);
  read_some(static_cast<std::size_t>(pipe_bytes));  // all it holds
  EXPECT_TRUE(eventually(shrunk)) << taken() << " taken; " << box_.error_output(host);
  kill_terminal(host);
  read_some(kept.size());
  ::close(printer);
  const std::string left = read_file(unprinted_);
  EXPECT_TRUE(read_so_far + left == kept) << difference(read_so_far + left, kept);
  print_whole(left);
}

}  // namespace
