// The work meter's weights (bsp/work_meter.h) measured on this machine: the
// time of one interpreter instruction, against which every weight is given,
// and of the work the meter counts: a host callback through the real
// wrappers (the test host's), a value-table entry walked, a slot of a long
// table's index looked at, a file the host
// writes for a persistent value and each byte of that value, a key file the
// engine reads, and a byte a script stores. Each reports ns per unit of its
// work in the counter "ns".
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/receipt/trandata.h"
#include "app/value/vtable.h"
#include "bsp/debug.h"
#include "bsp/key_file.h"
#include "bsp/slave_if.h"
#include "bsp/slavemain.h"
#include "bsp/work_meter.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "scriptlet/scriptlet.h"
#include "scriptlet/scriptlet_budget.h"

namespace {

constexpr int LOOP_ITERATIONS = 1'000'000;
constexpr int TABLE_ENTRIES = VTABLE_INDEXED_FROM - 1;  // the longest table that is walked
constexpr int INDEXED_ENTRIES = 100'000;
constexpr int CALLS_PER_LINE = 1000;  // debug characters between two line ends

// The engine linked in, on a host that keeps no record of heap calls.
enginehost::EngineHost &engine() {
  static enginehost::EngineHost *host = [] {
    enginehost::Options options;
    options.record_track = false;
    options.record_memtrack = false;
    options.track_live_blocks = false;
    static enginehost::EngineHost h(options);
    slaveinit(h.callbacks());
    return &h;
  }();
  return *host;
}

// ns per unit of work: the weight of a unit is 100 times its ns over an
// instruction's.
void report(benchmark::State &state, double units_of_work) {
  state.counters["ns"] = benchmark::Counter(units_of_work * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                      benchmark::Counter::kInvert);
}

// A script run as a block; its instructions as the budget counted them.
void run_loop(benchmark::State &state, const std::string &body) {
  engine();
  const std::string code = "local t, x = {}, 0 for i = 1, " + std::to_string(LOOP_ITERATIONS) + " do " + body + " end";
  int32_t instructions = 0;
  for (auto _ : state) {
    if (scriptlet_execute(reinterpret_cast<const uint8_t *>(code.data()), static_cast<uint16_t>(code.size()), 0) != 0)
      state.SkipWithError("the loop did not run");
    instructions = scriptlet_budget_used();
  }
  state.counters["instructions"] = instructions;
  report(state, instructions);
}

// The empty loop: one FORLOOP an iteration.
void LuaEmptyLoop(benchmark::State &state) { run_loop(state, ""); }
// A mix of what scripts do: arithmetic, a table write and read, a branch.
void LuaMixedLoop(benchmark::State &state) {
  run_loop(state, "x = x + i t[i % 16] = x if t[1] then x = x - 1 end");
}

// One debug character: the wrapper, the count and the test host's callback.
void HostCall(benchmark::State &state) {
  engine();
  for (auto _ : state) {
    for (int i = 1; i < CALLS_PER_LINE; ++i) slavedbgwrite('x');
    slavedbgwrite('\n');
  }
  report(state, CALLS_PER_LINE);
}

// One debug character formatted and handed over, as print.debug's text goes.
void DebugText(benchmark::State &state) {
  engine();
  const std::string text(CALLS_PER_LINE - 1, 'x');
  for (auto _ : state) debug_write(0, "%s\n", text.c_str());
  report(state, CALLS_PER_LINE);
}

// One entry walked looking for a key that is not there: the worst case,
// every key sharing the first byte with it, in the longest table that is
// searched by walking.
void EntryStep(benchmark::State &state) {
  engine();
  vtable_t *t = vtable_create();
  char key[16];
  for (int i = 0; i < TABLE_ENTRIES; ++i) {
    std::snprintf(key, sizeof key, "f%04d", i);
    vtable_add_utf8(t, key, "1.15");
  }
  for (auto _ : state) benchmark::DoNotOptimize(vtable_get_utf8(t, "f9999", 0));
  report(state, TABLE_ENTRIES);
  vtable_destroy(t);
}

// One step a long table's index counts, looking keys up in turn in a table
// of state.range(0) entries: the time of a lookup over the steps it counted.
void IndexStep(benchmark::State &state) {
  engine();
  vtable_t *t = vtable_create();
  std::vector<std::string> keys;
  for (int64_t i = 0; i < state.range(0); ++i) {
    keys.push_back("f" + std::to_string(i));
    vtable_add_utf8(t, keys.back().c_str(), "1.15");
  }
  for (int i = 0; i <= VTABLE_WALKS_TO_INDEX; ++i) vtable_get_utf8(t, "missing", 0);  // walks that pay for the index
  const uint64_t before = work_meter_units;
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vtable_get_utf8(t, keys[at].c_str(), 0));
    at = (at + 7919) % keys.size();
  }
  const double steps = static_cast<double>(work_meter_units - before) / WORK_ENTRY_STEP;
  state.counters["steps_per_lookup"] = steps / static_cast<double>(state.iterations());
  report(state, steps / static_cast<double>(state.iterations()));
  vtable_destroy(t);
}

// One persistent value of state.range(0) bytes handed to the host, which
// writes it to a file of its own.
void PersistentValue(benchmark::State &state) {
  engine();
  const std::string value(static_cast<size_t>(state.range(0)), 'v');
  for (auto _ : state) slave_set_persistent("bench", value.c_str());
  report(state, 1);
}

// A persistent value the host reads back from its file.
void PersistentRead(benchmark::State &state) {
  engine();
  slave_set_persistent("bench", "a value read back");
  char buf[TRANDATA_PERSISTENT_SIZE];
  for (auto _ : state) slave_get_persistent("bench", buf, sizeof buf);
  report(state, 1);
}

// The engine reading a key file, as each crypt call that needs a key does.
void KeyFile(benchmark::State &state) {
  enginehost::EngineHost &host = engine();
  const std::string path = host.data_dir() + "bench.kek";
  enginehost::write_file(path, std::string(32, 'A'));
  ::chmod(path.c_str(), 0600);
  uint8_t key[16];
  for (auto _ : state) benchmark::DoNotOptimize(key_file_read(path.c_str(), key, sizeof key));
  report(state, 1);
}

// One byte of a value stored in a field table: measured, copied in UTF-8
// and UCS-2, the old value freed.
void StoredByte(benchmark::State &state) {
  engine();
  vtable_t *t = vtable_create();
  const std::string values[2] = {std::string(VTABLE_MAX_TEXT, 'a'), std::string(VTABLE_MAX_TEXT - 1, 'b')};
  int turn = 0;
  for (auto _ : state) vtable_set_utf8(t, "field", values[turn ^= 1].c_str(), 0);
  report(state, VTABLE_MAX_TEXT);
  vtable_destroy(t);
}

// The same byte as a job parameter: stored, then copied into the job.
void ParamByte(benchmark::State &state) {
  engine();
  const std::string value(VTABLE_MAX_TEXT, 'p');
  for (auto _ : state) {
    vtable_t *t = vtable_create();
    vtable_set_utf8(t, "param", value.c_str(), 0);
    vtable_t *copy = vtable_duplicate(t);
    vtable_destroy(copy);
    vtable_destroy(t);
  }
  report(state, VTABLE_MAX_TEXT);
}

BENCHMARK(LuaEmptyLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(LuaMixedLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(HostCall);
BENCHMARK(DebugText);
BENCHMARK(EntryStep);
BENCHMARK(IndexStep)->Arg(1000)->Arg(INDEXED_ENTRIES);
// Files: the printer waits for the time the disk takes, not only the CPU's.
BENCHMARK(PersistentValue)->Arg(16)->Arg(127)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(PersistentRead)->UseRealTime();
BENCHMARK(KeyFile)->UseRealTime();
BENCHMARK(StoredByte);
BENCHMARK(ParamByte);

}  // namespace

BENCHMARK_MAIN();
