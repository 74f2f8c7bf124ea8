// What a receipt's script blocks may spend, on tills as shops run them: a
// till that never cuts, scripts' own work between a receipt's lines, blocks
// that wait off the CPU. A receipt ends at its cut or at the filter's idle;
// where neither comes, the allowance renews with the engine's time, so that
// no script stops for good and a runaway stays bounded. Only the CPU the
// receipt's own blocks spend counts against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/config_files.h"
#include "common/cpu_time.h"
#include "common/receipts.h"
#include "enginehost/engine_host.h"
#include "script_image.h"
#include "scriptlet/scriptlet_limits.h"

namespace {

using enginehost::EngineHost;
using script_image::global_field;
using script_image::global_number;
using script_image::Script;

// A host at a serial port's pace (about 9600 baud) that keeps no reports
// of the heap: the CPU measured is the engine's own.
enginehost::Options serial_pace() {
  enginehost::Options options;
  options.ms_per_byte = 1;
  options.record_memtrack = false;
  options.track_live_blocks = false;
  options.record_track = false;
  return options;
}

// The engine on a configuration of these scripts; `cuts` false: a till
// that never cuts (no smart cut, and no cut in its stream).
void start_with(EngineHost &host, const std::vector<Script> &scripts, script_image::Extras extras, bool cuts) {
  if (!cuts) extras.system = config_files::System{};  // parse options 0: no smart cut
  script_image::start_engine(host, scripts, extras);
}

std::string uncut(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += receipts::text_line(line);
  return text;
}

std::vector<std::string> items(const std::string &word, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(word + " " + std::to_string(i) + " Milk 1.15");
  return lines;
}

// Feeds the bytes and steps until the engine has taken them at the POS's pace.
void feed_all(EngineHost &host, const std::string &bytes) {
  host.feed(0, bytes);
  while (host.pending(0) > 0) host.step();
}

int lines_with(const EngineHost &host, const std::string &text) {
  return static_cast<int>(std::count_if(host.debug_lines().begin(), host.debug_lines().end(),
                                         [&](const std::string &line) { return line.find(text) != std::string::npos; }));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// A block that a limit stopped is held back for the rest of its receipt. On
// a till that never cuts, the receipt ends at the filter's idle, or, with
// receipts too close for that, the block runs again a minute after its
// stop: it never stops for good, and one that runs away on every line runs
// about once a minute.
TEST(TillThatNeverCuts, ABlockALimitStoppedRunsAgainAfterAnIdleOrAMinute) {
  struct Case {
    const char *what;
    const char *word;
    uint32_t pause_ms;
    int receipts;
    int lines;
  };
  const Case cases[] = {
      {"stopped once, receipts 6 s apart", "ONCE", 6000, 4, 15},
      {"stopped once, receipts 1.6 s apart", "ONCE", 1600, 40, 20},
      {"runs away on every line, receipts 1.6 s apart", "ALWAYS", 1600, 70, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EngineHost host(serial_pace());
    start_with(host,
               {{"ONCE", "store = store or {runs = 0} store.runs = store.runs + 1 "
                         "if store.runs == 1 then while true do end end",
                 "GUID-ONCE"},
                {"ALWAYS", "store = store or {runs = 0} store.runs = store.runs + 1 while true do end", "GUID-ALWAYS"}},
               {}, false);
    const uint32_t started = host.now();
    int lines_after_a_minute = 0;  // in receipts begun a minute or more after the first stop
    std::string fed;
    for (int r = 0; r < c.receipts; ++r) {
      if (host.now() - started >= SCRIPTLET_RECEIPT_RENEW_MS + 1000) lines_after_a_minute += c.lines;
      const std::string job = uncut(items(c.word, c.lines));
      feed_all(host, job);
      fed += job;
      host.run_for(c.pause_ms);
    }
    ASSERT_TRUE(host.run_until_idle());
    const uint32_t elapsed = host.now() - started;
    const int ran = global_number(host, "store", "runs");
    std::printf("%-48s %d of %d lines ran the block in %u s\n", c.what, ran, c.receipts * c.lines, elapsed / 1000);
    EXPECT_EQ(host.output(1), fed) << "every receipt prints whole";
    if (std::string(c.word) == "ALWAYS") {
      EXPECT_GE(ran, 2) << "the block runs again";
      EXPECT_LE(ran, 1 + static_cast<int>(elapsed / SCRIPTLET_RECEIPT_RENEW_MS)) << "about once a minute";
    } else if (c.pause_ms > 5000) {
      EXPECT_EQ(ran, 1 + (c.receipts - 1) * c.lines) << "held back for the rest of its receipt, run by every other";
    } else {
      EXPECT_GE(ran, 1 + lines_after_a_minute) << "every line a minute after the stop runs the block";
      EXPECT_LT(ran, c.receipts * c.lines) << "held back for that minute";
    }
  }
}


// A timer raises an event every 250 ms whose block takes about 40 ms of
// CPU, between the lines of a receipt that comes a line a second: well
// within scripts' own share, and together more than a receipt's blocks may
// spend. None of it is the receipt's: its TOTAL block still runs.
TEST(TillThatNeverCuts, ScriptsOwnWorkBetweenItsLinesLeavesTheReceiptItsAllowance) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizer build's allowance is four times as long: minutes of CPU there";
  EngineHost host(serial_pace());
  script_image::Extras extras;
  extras.event_scripts = {{"BURN", "local n = tonumber(burn.n) for i = 1, n do end store.burns = store.burns + 1"}};
  start_with(host,
             {{"CALIBRATE", "store = {burns = 0} local n = tonumber(burn.n) for i = 1, n do end", "GUID-CAL"},
              {"OPEN", "local function tick() env.event('BURN') timer.set('tick', 250, tick) end "
                       "timer.set('tick', 250, tick)",
               "GUID-OPEN"},
              {"TOTAL", "store.voucher = 'printed'", "GUID-TOTAL"}},
             extras, false);
  constexpr int CALIBRATION_LOOPS = 2'000'000;
  host.slave().slave_put_lua_value(reinterpret_cast<const uint8_t *>("burn"), reinterpret_cast<const uint8_t *>("n"),
                                   reinterpret_cast<const uint8_t *>(std::to_string(CALIBRATION_LOOPS).c_str()));
  double before = thread_cpu_seconds();
  feed_all(host, uncut({"CALIBRATE"}));
  host.run_for(1000);  // the pause that releases the line
  const double loop_seconds = (thread_cpu_seconds() - before) / CALIBRATION_LOOPS;
  const int burn_loops = static_cast<int>(0.040 / loop_seconds);
  host.slave().slave_put_lua_value(reinterpret_cast<const uint8_t *>("burn"), reinterpret_cast<const uint8_t *>("n"),
                                   reinterpret_cast<const uint8_t *>(std::to_string(burn_loops).c_str()));
  host.run_for(6000);  // the filter's idle ends that receipt

  before = thread_cpu_seconds();
  feed_all(host, uncut({"OPEN"}));
  for (int line = 0; line < 100; ++line) {
    feed_all(host, uncut({"Milk " + std::to_string(line) + " 1.15"}));
    host.run_for(1000);
  }
  feed_all(host, uncut({"TOTAL 115.00"}));
  host.run_for(1000);
  const double spent = thread_cpu_seconds() - before;
  std::printf("%d event blocks took %.2f s of CPU between the receipt's lines\n",
              global_number(host, "store", "burns"), spent);
  ASSERT_GT(spent, SCRIPTLET_RECEIPT_CPU_MS / 1000.0) << "more than a receipt's blocks may spend";
  EXPECT_EQ(global_field(host, "store", "voucher"), "printed");
  EXPECT_EQ(lines_with(host, "not run, nor any other script block"), 0);
}

// A per-line block whose stored value waits for a slow disk: the run spends
// little CPU and much time off it. Only the CPU counts, so every line of a
// long receipt runs its block.
TEST(ScriptsOwnAllowance, BlocksThatWaitOffTheCpuAreChargedOnlyWhatTheySpend) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizer build's allowance is four times as long: minutes of waiting there";
  EngineHost host(serial_pace());
  start_with(host,
             {{"ITEM", "store = store or {runs = 0} store.runs = store.runs + 1 "
                       "tran.set_persistent('points-1', tostring(store.runs))",
               "GUID-ITEM"}},
             {}, true);
  // Each longer than a tick of the CPU clock, and together more than the
  // allowance, if time off the CPU were counted.
  constexpr auto wait = std::chrono::milliseconds(12);
  constexpr int LINES = SCRIPTLET_RECEIPT_CPU_MS * 6 / 5 / 10;
  int writes = 0;
  host.on_set_persistent = [&](std::string_view) {
    ++writes;
    std::this_thread::sleep_for(wait);
  };
  const std::string job = script_image::receipt(items("ITEM", LINES));
  feed_all(host, job);
  ASSERT_TRUE(host.run_until_idle());
  EXPECT_EQ(host.output(1), job);
  EXPECT_EQ(global_number(host, "store", "runs"), LINES);
  EXPECT_EQ(writes, LINES) << "each run waited for the disk";
  EXPECT_EQ(lines_with(host, "not run, nor any other script block"), 0);
}

// A shop's day on a till that never cuts: a loyalty script on every item
// line over 200 receipts with pauses between them, then receipts back to
// back for three minutes, and a timer that updates the shop's figures every
// second throughout. Every line runs its script, the timer runs at least
// every two seconds, and every receipt prints.
TEST(TillThatNeverCuts, AShopsDayRunsWhole) {
  const std::string catalogue =
      "if not catalogue then catalogue = {} for i = 1, 500 do "
      "catalogue[string.format('%05d', i)] = {name = 'Product ' .. i, points = i % 7} end end ";
  const std::string line_script =
      catalogue +
      "sale = sale or {lines = 0, points = 0} "
      "local product = catalogue[string.format('%05d', sale.lines % 500 + 1)] "
      "sale.points = sale.points + product.points sale.lines = sale.lines + 1";
  const std::string timer_script =
      "figures = {runs = 0} local function update() figures.runs = figures.runs + 1 "
      "timer.set('figures', 1000, update) end timer.set('figures', 1000, update)";
  EngineHost host(serial_pace());
  start_with(host, {{"ITEM", line_script, "GUID-LINE"}, {"OPEN", timer_script, "GUID-OPEN"}}, {}, false);
  feed_all(host, uncut({"OPEN"}));

  uint32_t last_run_at = host.now();
  int last_runs = 0;
  uint32_t longest_gap = 0;
  const auto watch_timer = [&] {
    const int runs = global_number(host, "figures", "runs");
    if (runs != last_runs) {
      longest_gap = std::max(longest_gap, host.now() - last_run_at);
      last_run_at = host.now();
      last_runs = runs;
    }
  };
  const auto sale = [](int number) {
    std::vector<std::string> lines = {"Receipt " + std::to_string(number)};
    char text[40];
    for (int i = 0; i < 8; ++i) {
      std::snprintf(text, sizeof text, "ITEM %05d 1.15", (number * 8 + i) % 500 + 1);
      lines.emplace_back(text);
    }
    lines.emplace_back("TOTAL 9.20");
    return uncut(lines);
  };
  std::string fed = uncut({"OPEN"});
  int item_lines = 0;
  for (int r = 0; r < 200; ++r) {
    const std::string job = sale(r);
    host.feed(0, job);
    while (host.pending(0) > 0) {
      host.step();
      watch_timer();
    }
    for (uint32_t paused = 0; paused < 1600; paused += 25) {
      host.step();
      watch_timer();
    }
    fed += job;
    item_lines += 8;
  }
  const uint32_t back_to_back_from = host.now();
  std::string rush;
  for (int r = 200; host.now() - back_to_back_from < 180'000 && r < 2000; ++r) {
    rush = sale(r);
    host.feed(0, rush);
    fed += rush;
    item_lines += 8;
    while (host.pending(0) > rush.size()) {  // the next one follows at once
      host.step();
      watch_timer();
    }
  }
  while (host.pending(0) > 0) {
    host.step();
    watch_timer();
  }
  ASSERT_TRUE(host.run_until_idle());
  std::printf("%d item lines, the timer ran %d times, at most %u ms apart\n", item_lines, last_runs, longest_gap);
  EXPECT_EQ(host.output(1), fed) << "every receipt prints whole";
  EXPECT_EQ(global_number(host, "sale", "lines"), item_lines) << "every item line ran its script";
  EXPECT_LE(longest_gap, 2000u);
  EXPECT_EQ(lines_with(host, "Error : "), 0);
}
}  // namespace
