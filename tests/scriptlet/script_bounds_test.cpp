// Hostile scripts run by the engine linked into this program, one row each
// of what fuzzing the script libraries found: work the instruction budget
// did not see, and stores that grew the engine's heap without end. For
// every row the run ends (a row may run again, as a script on every line
// of a receipt does, until it meets its bound), a bound it hits is logged
// with the script's GUID and told to the script, the engine's heap grows no
// further than the bounds allow, the work done for it was counted on the
// work meter (which the budget reads), and the next receipt prints whole.
// Each row's CPU time is printed, to be read, not held to anything but a
// hang's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "app/log_repeats.h"
#include "app/receipt/chit.h"
#include "app/receipt/trandata.h"
#include "app/value/vtable_index.h"
#include "bsp/heap.h"
#include "bsp/work_meter.h"
#include "common/cpu_time.h"
#include "linked_scripts.h"
#include "script_image.h"
#include "scriptlet/scriptlet.h"
#include "scriptlet/scriptlet_budget.h"

namespace {

using namespace linked_scripts;

constexpr uint16_t HOSTILE_BLOCK = 1;
constexpr uint16_t REPEAT_BLOCK = 2;  // its runs are the only ones of its name
// A hang's bound, no speed goal: a row that fills a field table makes
// 400,000 fields, some 20 s of CPU in the sanitizer tree on a busy machine.
constexpr double HANG_SECONDS = 60;
// What the engine may take beside the bounds: the last few error texts, a
// job being refused, the log's own blocks.
constexpr size_t HEAP_SLACK = 64 * 1024;
// A run the budget stops has counted at least about this much: the rows'
// least work is held to no more, so that a budget that reads the meter may
// stop a row early without failing it.
constexpr uint64_t BUDGET_UNITS = uint64_t{SCRIPTLET_INSTRUCTION_LIMIT} * WORK_UNITS_PER_INSTRUCTION / 2;

// Host calls of `lines` debug lines holding `text` at least.
constexpr uint64_t host_calls_of(uint64_t lines, const char *text) {
  return lines * std::char_traits<char>::length(text) * WORK_HOST_CALL;
}

// The heap the engine holds apart from the interpreter's own blocks.
size_t engine_heap() {
  static size_t total;
  total = 0;
  heap_traverse_blocks(0, [](const heap_block_info_t *block) {
    if (!block->ud || !std::strstr(static_cast<const char *>(block->ud), "scriptlet_alloc")) total += block->size;
  });
  return total;
}

// A refusal the script kept: the first reason a library function gave.
const char *const PRELUDE =
    "refusal = nil local function keep(ok, why) if ok == false and refusal == nil then refusal = why end end ";

struct Row {
  const char *what;
  std::string code;        // after PRELUDE
  const char *reason;      // what the script was told, and the log says; null: no bound to hit
  std::string logged;      // a debug line holds this
  uint64_t least_units;    // work counted at least
  size_t most_heap;        // the engine's heap grows by at most this
  // Runs at most, as on every line of a receipt, until the bound is met:
  // what a script stores outlives its run.
  int runs = 1;
  std::function<void()> clean_up = [] {};
};

// "the transaction holds 400000 fields (at most 400000)"
std::string full(const char *table) {
  const std::string most = std::to_string(TRANDATA_MAX_FIELDS);
  return std::string(table) + " holds " + most + " fields (at most " + most + ")";
}

const std::string FIELDS_FULL = full("the transaction");
const std::string RECEIPT_FULL = full("the printed receipt");
const char *const PARAMS_FULL = "the job has more than 256 parameters (at most 256)";
const char *const PERSISTENT_LONG = "the value is longer than 127 bytes, more than the host gives back (at most 127)";
const char *const PARAM_LONG = "parameter 'big' has 70000 bytes (at most 65534)";
const char *const ALERT_GUID_LONG = "the GUID has 100000 bytes, longer than any block's GUID (at most 31)";
const char *const ALERT_TOKEN_LONG =
    "the token has 100000 bytes, too long for the alert's answers to be read (at most 252)";

// A field table full of the most fields: its entries' heap and its index.
constexpr size_t FIELDS_HEAP = TRANDATA_MAX_BYTES + size_t{TRANDATA_MAX_FIELDS} * VTABLE_INDEX_MOST_PER_ENTRY;
// The persistent values the engine keeps, each with a short name and value.
constexpr size_t PERSISTENT_KEPT_HEAP = TRANDATA_PERSISTENT_CACHED * size_t{256};

void remove_persistent_files() {
  for (const auto &file : std::filesystem::directory_iterator(engine().data_dir() + "var")) std::filesystem::remove(file);
}

class ScriptBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool stored = false;
    if (!stored) {
      engine().set_record_memtrack(false);  // millions of heap calls
      script_image::Extras extras;
      extras.data = {{"GUID-G", "Coupon G\n"}};
      store_image(script_image::files({{"HOSTILE", "", "GUID-HOSTILE"}, {"REPEAT", "", "GUID-REPEAT"}}, extras), 1);
      stored = true;
    }
    script("tran.rollback('ALL')");
  }
};

TEST_F(ScriptBounds, HostileScriptsEndBoundedAndCountedAndTheNextReceiptPrintsWhole) {
  const Row rows[] = {
      // A search for each new key: at least a step each.
      {"tran.set of new keys, 500,000 a run",
       "n = n or 0 for i = 1, 500000 do n = n + 1 keep(tran.set('k' .. n, 'v', 0)) end",
       FIELDS_FULL.c_str(), "Error : GUID GUID-HOSTILE : tran.set refused: " + FIELDS_FULL,
       uint64_t{TRANDATA_MAX_FIELDS} * WORK_ENTRY_STEP, FIELDS_HEAP + HEAP_SLACK, 4},
      {"tran.set of 500,000 instances of one key",
       "for i = 1, 500000 do keep(tran.set('m', 'value ' .. i, 0, 1)) end", FIELDS_FULL.c_str(),
       "Error : GUID GUID-HOSTILE : tran.set refused: " + FIELDS_FULL,
       host_calls_of(1, "tran.set refused: the transaction holds"), FIELDS_HEAP + HEAP_SLACK, 4},
      {"tran.add_product of 60,000 products",
       "for i = 1, 60000 do keep(tran.add_product({d = 'P' .. i, q = '1', p = '1.00'})) end", RECEIPT_FULL.c_str(),
       "Error : GUID GUID-HOSTILE : tran.add_product refused: " + RECEIPT_FULL,
       host_calls_of(1, "tran.add_product refused: the printed receipt holds"), FIELDS_HEAP + HEAP_SLACK, 4},
      {"print.guid with 60,000 parameters",
       "local p = {} for i = 1, 60000 do p['k' .. i] = 'v' end keep(print.guid(p, false, 'GUID-G'))", PARAMS_FULL,
       "Error : GUID GUID-HOSTILE : print.guid refused: the job has more than 256 parameters",
       uint64_t{CHIT_MAX_PARAMS} * WORK_ENTRY_STEP, HEAP_SLACK},
      {"print.objects with 60,000 parameters",
       "local p = {} for i = 1, 60000 do p[i] = 'v' end keep(print.objects(p, false, {[0] = 'GUID-G'}))",
       PARAMS_FULL, "Error : GUID GUID-HOSTILE : print.objects refused: the job has more than 256 parameters",
       uint64_t{CHIT_MAX_PARAMS} * WORK_ENTRY_STEP, HEAP_SLACK},
      {"print.guid with a parameter of 70,000 bytes",
       "keep(print.guid({big = ('x'):rep(70000)}, false, 'GUID-G'))", PARAM_LONG,
       "Error : GUID GUID-HOSTILE : print.guid refused: parameter 'big' has 70000 bytes",
       host_calls_of(1, "print.guid refused: parameter 'big' has 70000 bytes"), HEAP_SLACK},
      // Each name reaches the host, whose file writes end the run; the
      // engine keeps no more than its few.
      {"tran.set_persistent of 20,000 names", "for i = 1, 20000 do keep(tran.set_persistent('n' .. i, 'v')) end",
       nullptr, "script stopped: more than", 20000 * uint64_t{WORK_HOST_FILE_WRITE},
       PERSISTENT_KEPT_HEAP + HEAP_SLACK, 1, remove_persistent_files},
      {"tran.set_persistent of a megabyte, 1,000 times",
       "local v = ('x'):rep(1000000) for i = 1, 1000 do keep(tran.set_persistent('big', v)) end", PERSISTENT_LONG,
       "Error : GUID GUID-HOSTILE : tran.set_persistent refused: the value is longer than 127 bytes",
       host_calls_of(1000, "tran.set_persistent refused: the value is longer than 127 bytes"), HEAP_SLACK},
      {"print.debug of a megabyte, 2,000 times", "local v = ('x'):rep(1000000) for i = 1, 2000 do print.debug(v) end",
       nullptr, "xxxxxxxx... (998976 bytes left out)", 2000 * uint64_t{1024} * WORK_HOST_CALL, HEAP_SLACK},
      {"print.string of a megabyte, 2,000 times",
       "local v = ('x'):rep(1000000) for i = 1, 2000 do print.string(v) end print.debug('end')", nullptr,
       "SCRIPT: xxxxxxxx", 2000 * uint64_t{1024} * WORK_HOST_CALL, HEAP_SLACK},
      {"env.set_alert_image with a GUID of 100 KB, 2,000 times",
       "local g = ('g'):rep(100000) for i = 1, 2000 do keep(env.set_alert_image(g, 'tok')) end", ALERT_GUID_LONG,
       "Error : GUID GUID-HOSTILE : env.set_alert_image refused: the GUID has 100000 bytes",
       host_calls_of(1, "env.set_alert_image refused: the GUID has 100000 bytes"), HEAP_SLACK},
      {"env.set_alert_image with a token of 100 KB, 2,000 times",
       "local t = ('t'):rep(100000) for i = 1, 2000 do keep(env.set_alert_image('GUID-G', t)) end", ALERT_TOKEN_LONG,
       "Error : GUID GUID-HOSTILE : env.set_alert_image refused: the token has 100000 bytes",
       host_calls_of(1, "env.set_alert_image refused: the token has 100000 bytes"), HEAP_SLACK},
      {"crypt without a key, 100,000 times",
       "for i = 1, 100000 do crypt.des_chunk_hex('0123456789ABCDEF') end", nullptr,
       "lcrypt : des_chunk_hex no key set", host_calls_of(100000, "lcrypt : des_chunk_hex no key set"), HEAP_SLACK},
  };
  const std::string next = script_image::receipt({"Milk 1.15", "Bread 2.40", "TOTAL 3.55"});
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    engine().advance(LOG_REPEATS_WINDOW_MS);  // a refusal told within the minute would only be counted
    const size_t mark = debug_mark();
    const size_t heap_before = engine_heap();
    const uint64_t units_before = work_meter_units;
    const double cpu_before = thread_cpu_seconds();
    for (int i = 0; i < row.runs; ++i) {
      if (run(PRELUDE + row.code, HOSTILE_BLOCK) != 0) {
        EXPECT_FALSE(debug_since(mark, "script stopped: more than").empty()) << "only the budget may end a run";
      }
      if (!row.reason || results("tostring(refusal)") != "nil") break;
    }
    const double cpu = thread_cpu_seconds() - cpu_before;
    const uint64_t units = work_meter_units - units_before;
    const size_t heap = engine_heap();
    std::printf("[ ROW      ] %-48s %8.3f s CPU, %12llu work units, heap %+lld bytes\n", row.what, cpu,
                static_cast<unsigned long long>(units),
                static_cast<long long>(heap) - static_cast<long long>(heap_before));
    EXPECT_LT(cpu, HANG_SECONDS);
    EXPECT_GE(units, std::min(row.least_units, BUDGET_UNITS));
    EXPECT_LE(heap, heap_before + row.most_heap);
    if (row.reason) {
      EXPECT_EQ(results("tostring(refusal)"), row.reason);
    }
    EXPECT_FALSE(debug_since(mark, row.logged).empty()) << row.logged;
    EXPECT_EQ(print(next), next) << "the next receipt prints whole";
    row.clean_up();
    script("tran.rollback('ALL')");
  }
}

// A script that ignores a refusal in a loop leaves one line of each kind,
// with its reason, and one line as its first run ends that sums up the
// rest. Its later runs tell a kind again once a minute, and sum up what
// they left out at most once a minute.
TEST_F(ScriptBounds, ARefusalIgnoredInALoopIsLoggedOnceAndSummedUp) {
  const std::string long_value = "local v = string.rep('x', 200) ";
  const std::string big_param = "local p = {big = string.rep('x', 70000)} ";
  const std::string persistent_refused =
      "Error : GUID GUID-REPEAT : tran.set_persistent refused: " + std::string(PERSISTENT_LONG);
  const std::string guid_refused = "Error : GUID GUID-REPEAT : print.guid refused: " + std::string(PARAM_LONG);
  struct Case {
    const char *what;
    uint32_t minutes_before;  // of the engine's clock since the case before
    std::string code;
    std::vector<std::string> logged;  // in this order, and nothing else
  };
  const Case cases[] = {
      {"a first run", 0, long_value + "for i = 1, 10000 do tran.set_persistent('card', v) end",
       {persistent_refused,
        "Error : GUID GUID-REPEAT : 9999 more error lines left out: tran.set_persistent 9999"}},
      {"a second run: a kind told within the minute, and a new one", 0,
       long_value + big_param + "for i = 1, 500 do tran.set_persistent('card', v) print.guid(p, false, 'GUID-G') end",
       {guid_refused}},
      {"a third run within the minute", 0, long_value + "tran.set_persistent('card', v)", {}},
      {"a run a minute later: told again, and what was left out", 1, long_value + "tran.set_persistent('card', v)",
       {persistent_refused,
        "Error : GUID GUID-REPEAT : 1000 more error lines left out: tran.set_persistent 501, print.guid 499"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    engine().advance(c.minutes_before * 60'000);
    const size_t mark = debug_mark();
    run(c.code, REPEAT_BLOCK);
    EXPECT_EQ(debug_since(mark, "Error : "), c.logged);
  }
}

// Calls that store, format or read many bytes charge them to the budget
// as they end, so that one call cannot run far past the count hook: each
// against the same call of a library function that does nothing.
TEST_F(ScriptBounds, CallsOfManyBytesChargeThemToTheBudget) {
  constexpr int32_t BYTES = 60000;
  const std::string value = "local v = string.rep('x', " + std::to_string(BYTES) + ") ";
  struct Case {
    const char *call, *control;  // with the text v
    int32_t least;               // instructions charged at least
  };
  const Case cases[] = {
      {"tran.set('k', v, 0)", "tran.loyalty_id('k', v, 0)", BYTES * 3 / 8},
      {"print.guid({a = v}, false, 'GUID-G')", "tran.loyalty_id({a = v}, false, 'GUID-G')", BYTES * 3 / 8},
      {"print.render(v)", "tran.loyalty_id(v)", BYTES / 8},
      {"for i = 1, 30 do print.debug(v) end", "for i = 1, 30 do tran.loyalty_id(v) end", 30 * 1024 / 8},
      {"local g, t = v:sub(1, 31), v:sub(1, 252) for i = 1, 1000 do env.set_alert_image(g, t) end",
       "local g, t = v:sub(1, 31), v:sub(1, 252) for i = 1, 1000 do tran.loyalty_id(g, t) end", 1000 * (31 + 252) / 8},
  };
  // Each run starts from a collected heap: what the collector does for an
  // earlier run's garbage is not the call's.
  const auto collected = [] { lua_gc(scriptlet_get(), LUA_GCCOLLECT, 0); };
  for (const Case &c : cases) {
    collected();
    script(value + c.control, HOSTILE_BLOCK);
    const int32_t without = scriptlet_budget_used();
    collected();
    script(value + c.call, HOSTILE_BLOCK);
    EXPECT_GE(scriptlet_budget_used() - without, c.least - SCRIPTLET_HOOK_INTERVAL) << c.call;
  }
  engine().run_until_idle();
}

}  // namespace
