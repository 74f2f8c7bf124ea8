// Script timers with the host program and the real engine started for
// real: a timer due every second keeps running while another program's
// burst of event datagrams sets off blocks for many seconds, and while the
// printer is away with a receipt of some 30 KB waiting for it. The timer
// counts its runs in a stored value; the test compares them with the time
// the burst took, or waits for more of them, so that a slow machine only
// makes it wait longer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/blocks/datablocks.h"
#include "app/trigger/trigger.h"
#include "common/config_files.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "engine_terminal.h"
#include "host_program_test.h"
#include "port_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace tf = trigger_file;
using hosttest::eventually;
using hosttest::read_file;
using namespace std::chrono_literals;

// ARM arms the timer once; each PING runs a block of some 20 ms.
constexpr char kArm[] =
    "if not ticks then ticks = 0 local function tick() ticks = ticks + 1 "
    "tran.set_persistent('ticks', tostring(ticks)) timer.set('tick', 1000, tick) end "
    "timer.set('tick', 1000, tick) end";
constexpr char kPing[] =
    "pings = (pings or 0) + 1 local n = 0 for i = 1, 3000000 do n = n + 1 end "
    "tran.set_persistent('pings', tostring(pings))";

class OwnWorkOnTheHost : public hosttest::host_program_test {
 protected:
  OwnWorkOnTheHost() {
    hosttest::write_engine_config(
        box_.data_dir(), {{"/trigger.rfs", tf::file({tf::with_kind(tkevent, 1, u"ARM", {tf::after_block(1)}),
                                                     tf::with_kind(tkevent, 2, u"PING", {tf::after_block(2)})})},
                          {"/data.rfs", config_files::data_file({{1, kArm, "", boDataKindScript},
                                                                 {2, kPing, "", boDataKindScript}})}});
  }

  // A host with the real engine, its POS on the pty, printing to "printer",
  // taking event datagrams on event_port_; the timer armed and running.
  pid_t start_printing_to(const fs::path &printer) {
    std::ofstream(box_.ini_dir() / "TavolyNb.ini")
        << hosttest::own_block_ini() << "Port=" << event_port_ << "\nPosID=1\n[Misc]\nOutputPrn=FILE\n"
        << "OutputUnidirectional=1\nSlaveLocal=1\n[Printer]\nFile=" << printer.string() << "\nInputDev=" << pos_.near()
        << "\nInputEnabled=1\n";
    const pid_t host =
        box_.start(hosttest::host_program(), {"-L=" + fs::path(REAL_SLAVE_LIBRARY).parent_path().string()});
    EXPECT_TRUE(eventually([&] { return journal_has(host, "POS data goes through the engine"); }))
        << box_.error_output(host);
    // The port may be bound a moment after the engine starts.
    EXPECT_TRUE(eventually([&] {
      hosttest::send_datagram(event_port_, "EVENT:ARM");
      return events_taken(host, "ARM") > 0;
    })) << box_.error_output(host);
    EXPECT_TRUE(eventually([&] { return stored("ticks") > 0; })) << box_.error_output(host);
    return host;
  }

  bool journal_has(pid_t host, const std::string &text) const {
    return box_.error_output(host).find(text) != std::string::npos;
  }
  int events_taken(pid_t host, const std::string &name) const {
    const std::string journal = box_.error_output(host);
    const std::string line = "Info: EVENT:" + name + "\n";
    int count = 0;
    for (std::size_t at = journal.find(line); at != std::string::npos; at = journal.find(line, at + 1)) ++count;
    return count;
  }
  // A stored value of the scripts as a number; 0 while there is none.
  int stored(const char *name) const { return std::atoi(read_file(box_.data_dir() / "var" / name).c_str()); }

  hosttest::pty_pair pos_{box_, "pos"};
  const quint16 event_port_ = hosttest::free_port<QUdpSocket>();
  const fs::path printer_ = box_.root() / "printer.prn";
  const fs::path away_ = box_.root() / "gone/printer.prn";  // its folder is missing
};

// 250 events at once, each with a block of some 20 ms: they run over many
// seconds of scripts' share of the engine's time, and the timer, due every
// second, runs about once a second all the while. Before, it ran once or
// twice in the whole burst.
TEST_F(OwnWorkOnTheHost, ATimerRunsThroughABurstOfEventDatagrams) {
  std::ofstream(printer_.string());  // a file output writes only to a file that is there
  const pid_t host = start_printing_to(printer_);
  constexpr int EVENTS = 250;
  constexpr int AT_ONCE = 25;  // what the socket surely holds while the engine runs a block
  const int ticks_before = stored("ticks");
  const auto raised = std::chrono::steady_clock::now();
  for (int sent = 0; sent < EVENTS; sent += AT_ONCE) {
    for (int i = 0; i < AT_ONCE; ++i) hosttest::send_datagram(event_port_, "EVENT:PING");
    ASSERT_TRUE(eventually([&] { return events_taken(host, "PING") >= sent + AT_ONCE; })) << box_.error_output(host);
  }
  ASSERT_TRUE(eventually([&] { return stored("pings") >= EVENTS; }, 600s)) << box_.error_output(host);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - raised).count();
  const int ticks = stored("ticks") - ticks_before;
  std::printf("%d events' blocks ran in %.1f s, the timer %d times\n", EVENTS, seconds, ticks);
  EXPECT_GE(ticks, seconds / 3) << "a timer due every second runs at least every three seconds";
  stop(host);
}

// The printer away (its folder missing) and a receipt of some 30 KB
// written by the POS: the print road waits on the printer, and the timer
// goes on running. Before, it ran no more until the printer came back.
TEST_F(OwnWorkOnTheHost, ATimerRunsWhileThePrinterIsAwayWithAReceiptWaiting) {
  const pid_t host = start_printing_to(away_);
  std::vector<std::string> lines;
  for (int i = 0; i < 2200; ++i) lines.push_back("Milk " + std::to_string(i) + " 1.15");
  const std::string job = receipts::receipt(lines);
  ASSERT_GE(job.size(), 30'000u);
  pos_.write(job);
  const int ticks_before = stored("ticks");
  EXPECT_TRUE(eventually([&] { return stored("ticks") >= ticks_before + 5; }, 120s)) << box_.error_output(host);
  std::printf("the timer ran %d times while the printer was away\n", stored("ticks") - ticks_before);
  EXPECT_FALSE(fs::exists(away_)) << "nothing printed";
  kill_terminal(host);  // a stop would wait for the printer
}

}  // namespace
