// Work the POS did not ask for (timer callbacks, the jobs that scripts and
// other programs' events set off) waits behind the POS, but never for good:
// under a POS that never pauses, work that is overdue takes a turn between
// two lines, one turn at a time, so a due timer runs within a second or two
// and a receipt waits for one turn at most. Its kinds take turns with each
// other, and timers run while the printer is away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/receipt/chit.h"
#include "common/cpu_time.h"
#include "common/receipts.h"
#include "enginehost/engine_host.h"
#include "script_image.h"

namespace {

using enginehost::EngineHost;
using script_image::receipt;
using script_image::global_number;
using script_image::Script;

enginehost::Options pos_at(uint32_t ms_per_byte) {
  enginehost::Options options;
  options.ms_per_byte = ms_per_byte;
  options.record_memtrack = false;
  options.track_live_blocks = false;
  options.record_track = false;
  return options;
}

std::vector<std::string> items(int from, int count) {
  std::vector<std::string> lines;
  for (int i = from; i < from + count; ++i) lines.push_back("Milk " + std::to_string(i) + " 1.15");
  return lines;
}

// The engine started on these scripts and a timer due every second, whose
// callback does `each_second`: armed, idle, and nothing printed yet.
void start_with_a_timer(EngineHost &host, const std::string &each_second, std::vector<Script> scripts = {},
                        const script_image::Extras &extras = {}) {
  scripts.push_back({"OPEN",
                     "ticks = {runs = 0} local function tick() " + each_second +
                         " timer.set('tick', 1000, tick) end timer.set('tick', 1000, tick)",
                     "GUID-OPEN"});
  script_image::start_engine(host, scripts, extras);
  host.feed(0, receipt({"OPEN"}));
  ASSERT_TRUE(host.run_until_idle());
  host.output(1).clear();
}

constexpr char COUNT_TICK[] = "ticks.runs = ticks.runs + 1";

// A light timer every second while the POS sends without a pause: receipts
// back to back at a serial port's pace, or one long receipt trickling in at
// 30 ms a byte. The timer runs at least every two seconds of the engine's
// time, and every receipt prints whole.
TEST(WorkThePosDidNotAskFor, ADueTimerTakesItsTurnUnderAPosThatNeverPauses) {
  struct Case {
    const char *what;
    uint32_t ms_per_byte;
    int receipts;
    int lines;  // each
  };
  const Case cases[] = {
      {"receipts back to back at 9600 baud for a minute", 1, 200, 20},
      {"a receipt trickling in at 30 ms a byte for 90 s", 30, 1, 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EngineHost host(pos_at(c.ms_per_byte));
    start_with_a_timer(host, COUNT_TICK);

    std::string fed;
    for (int r = 0; r < c.receipts; ++r) fed += receipt(items(r * c.lines, c.lines));
    host.feed(0, fed);
    const uint32_t from = host.now();
    uint32_t last_run_at = from;
    int last_runs = global_number(host, "ticks", "runs");
    uint32_t longest_gap = 0;
    while (host.pending(0) > 0) {
      host.step();
      const int runs = global_number(host, "ticks", "runs");
      if (runs == last_runs) continue;
      longest_gap = std::max(longest_gap, host.now() - last_run_at);
      last_run_at = host.now();
      last_runs = runs;
    }
    longest_gap = std::max(longest_gap, host.now() - last_run_at);
    ASSERT_TRUE(host.run_until_idle());
    std::printf("%-50s %u s of POS bytes, the timer at most %u ms apart\n", c.what, (host.now() - from) / 1000,
                longest_gap);
    EXPECT_EQ(host.output(1), fed);
    EXPECT_LE(longest_gap, 2000u);
  }
}

// A timer that arms itself every millisecond and runs to its limit, or
// close to it, on every pass, while the POS prints a receipt of a hundred
// lines at the pace of a serial port: the receipt waits for one callback at
// a time, never for two back to back, and its lines go on between them;
// the callbacks go on once the receipt has printed.
TEST(WorkThePosDidNotAskFor, ATimerAtItsLimitHoldsAReceiptForOneCallbackAtATime) {
  struct Case {
    const char *what;
    const char *work;
  };
  const Case cases[] = {
      {"stopped by its count", "while true do end"},
      {"just within its count", "local n = 0 for i = 1, 5000000 do n = n + 1 end"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EngineHost host(pos_at(1));
    const std::string arm = std::string("store = {runs = 0} local function spin() store.runs = store.runs + 1 "
                                        "timer.set('spin', 1, spin) ") +
                            c.work + " end timer.set('spin', 1, spin)";
    script_image::start_engine(host, {{"ARM", arm, "GUID-ARM"}});
    host.feed(0, receipt({"ARM"}));
    host.run_for(1000);  // the callbacks are under way
    ASSERT_GT(global_number(host, "store", "runs"), 0);

    const std::string job = receipt(items(0, 100));
    const size_t printed_before = host.output(1).size();
    const int runs_before = global_number(host, "store", "runs");
    host.feed(0, job);
    const uint32_t fed_at = host.now();
    int runs = runs_before;
    size_t printed_at_last_run = host.output(1).size();
    int back_to_back = 0;
    while (host.output(1).find(job, printed_before) == std::string::npos && host.now() - fed_at < 60000) {
      host.step();
      const int now_runs = global_number(host, "store", "runs");
      if (now_runs == runs) continue;
      // More than one callback in a step, or one with no line printed
      // since the one before, kept the receipt waiting twice in a row.
      if (now_runs - runs > 1 || (runs != runs_before && host.output(1).size() == printed_at_last_run))
        ++back_to_back;
      runs = now_runs;
      printed_at_last_run = host.output(1).size();
    }
    std::printf("%-24s %d callbacks ran while the receipt printed, for %u ms of the engine's time\n", c.what,
                runs - runs_before, host.now() - fed_at);
    EXPECT_NE(host.output(1).find(job, printed_before), std::string::npos);
    EXPECT_EQ(back_to_back, 0);
    const uint32_t printed_at = host.now();
    while (global_number(host, "store", "runs") == runs && host.now() - printed_at < 60000) host.step();
    EXPECT_GT(global_number(host, "store", "runs"), runs) << "the callbacks go on";
  }
}

// Another program raises 256 events at once, each running a block of some
// milliseconds, just as a receipt comes: the receipt prints first, and
// every event's block runs after it.
TEST(WorkThePosDidNotAskFor, ABurstOfOtherProgramsEventsWaitsBehindTheReceipt) {
  EngineHost host(pos_at(1));
  script_image::Extras extras;
  extras.event_scripts = {{"PING", "pings = pings or {runs = 0} pings.runs = pings.runs + 1 "
                                   "local n = 0 for i = 1, 1000000 do n = n + 1 end"}};
  script_image::start_engine(host, {}, extras);
  constexpr int EVENTS = 256;
  for (int i = 0; i < EVENTS; ++i) host.slave().slave_process_event("PING");
  const std::string job = receipt(items(0, 3));
  host.feed(0, job);
  const double fed_at = thread_cpu_seconds();
  while (host.output(1).find(job) == std::string::npos && host.now() < 600000) host.step();
  const double receipt_waited = thread_cpu_seconds() - fed_at;
  const int before_receipt = global_number(host, "pings", "runs");
  while (global_number(host, "pings", "runs") < EVENTS && host.now() < 600000) host.step();
  const double all_took = thread_cpu_seconds() - fed_at;
  std::printf("the receipt waited %.3f s of CPU behind %d of the events' blocks; all %d took %.3f s\n",
              receipt_waited, before_receipt, EVENTS, all_took);
  EXPECT_NE(host.output(1).find(job), std::string::npos);
  EXPECT_EQ(global_number(host, "pings", "runs"), EVENTS);
  EXPECT_LT(receipt_waited, all_took / 10);
}

// A counter that scripts keep (`table.runs`), watched step by step: the
// longest time it went unchanged, in the engine's time.
struct Gaps {
  EngineHost &host;
  const char *table;
  uint32_t last_change_at;
  int last_count;
  uint32_t longest = 0;

  Gaps(EngineHost &h, const char *t) : host(h), table(t), last_change_at(h.now()), last_count(count()) {}
  int count() { return global_number(host, table, "runs"); }
  void step() {
    host.step();
    const int now_count = count();
    if (now_count == last_count) return;
    longest = std::max(longest, host.now() - last_change_at);
    last_change_at = host.now();
    last_count = now_count;
  }
  uint32_t longest_so_far() { return std::max(longest, host.now() - last_change_at); }
};

// Another program raises 250 events at once, each running a block of some
// milliseconds (ten seconds of the engine's time to run them all), while a
// timer is due every second: the timer's callback, and a job that it
// queues, take turns with the events' jobs and run at least every two
// seconds all through the burst. Before, each waited for the whole burst.
TEST(WorkThePosDidNotAskFor, EveryKindTakesItsTurnDuringABurstOfOtherProgramsEvents) {
  struct Case {
    const char *what;
    const char *each_second;  // what the timer's callback does
  };
  const Case cases[] = {
      {"a timer's callback", COUNT_TICK},
      {"the job a timer queues", "print.guid(nil, false, 'GUID-TICK')"},
  };
  constexpr int EVENTS = CHITQ_MAX_JOBS - 6;  // the queue keeps room for the timer's jobs
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EngineHost host(pos_at(1));
    script_image::Extras extras;
    extras.event_scripts = {{"PING", "pings = pings or {runs = 0} pings.runs = pings.runs + 1 "
                                     "local n = 0 for i = 1, 3000000 do n = n + 1 end"}};
    start_with_a_timer(host, c.each_second, {{"TICK", COUNT_TICK, "GUID-TICK"}}, extras);
    Gaps ticks(host, "ticks");
    for (int i = 0; i < EVENTS; ++i) host.slave().slave_process_event("PING");
    const uint32_t raised_at = host.now();
    while (global_number(host, "pings", "runs") < EVENTS && host.now() - raised_at < 600'000) ticks.step();
    std::printf("%-24s %d events' blocks ran in %u s, %d ticks, at most %u ms apart\n", c.what,
                global_number(host, "pings", "runs"), (host.now() - raised_at) / 1000, ticks.count(),
                ticks.longest_so_far());
    EXPECT_EQ(global_number(host, "pings", "runs"), EVENTS);
    EXPECT_LE(ticks.longest_so_far(), 2000u);
  }
}

// The printer goes away (the host takes none of its bytes) with a receipt
// of about 30 KB on its way, before the receipt comes or halfway through
// its printing: a timer due every second still runs at least every two
// seconds, and once the printer is back the receipt prints whole. Before,
// no timer ran until the printer came back.
TEST(WorkThePosDidNotAskFor, TimersRunWhileThePrinterIsAway) {
  struct Case {
    const char *what;
    size_t printed_before_away;
  };
  const Case cases[] = {
      {"away before the receipt comes", 0},
      {"away halfway through it", 15'000},
  };
  constexpr uint32_t AWAY_MS = 30'000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EngineHost host(pos_at(0));
    start_with_a_timer(host, COUNT_TICK);
    const std::string job = receipt(items(0, 2200));
    ASSERT_GE(job.size(), 30'000u);
    if (c.printed_before_away == 0) host.refuse_stream(1, true);
    host.feed(0, job);
    while (host.output(1).size() < c.printed_before_away && host.now() < 600'000) host.step();
    host.refuse_stream(1, true);
    const size_t printed = host.output(1).size();
    Gaps ticks(host, "ticks");
    const uint32_t away_from = host.now();
    while (host.now() - away_from < AWAY_MS) ticks.step();
    std::printf("%-32s %zu bytes waiting, %d ticks in %u s, at most %u ms apart\n", c.what,
                job.size() - printed, ticks.count(), AWAY_MS / 1000, ticks.longest_so_far());
    EXPECT_EQ(host.output(1).size(), printed) << "the printer took nothing";
    EXPECT_LE(ticks.longest_so_far(), 2000u);

    host.refuse_stream(1, false);
    ASSERT_TRUE(host.run_until_idle());
    EXPECT_EQ(host.output(1), job);
  }
}

}  // namespace
