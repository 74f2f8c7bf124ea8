// A trigger script on every receipt line: it reads three fields of a global
// table and sets a fourth. Reports the time per receipt line with the script
// and without it (the difference is the script's cost per call), and the
// engine's live heap blocks over 10,000 script calls, which must stay flat.
// The same script with 80,000 tables kept alive by an earlier run shows what
// the collector's work after each run costs.
#include <benchmark/benchmark.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/blocks/datablocks.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "enginehost/printer_model.h"
#include "imagebuild/imagebuild.h"

namespace {

constexpr int LINES = 50;  // item lines per receipt, each running the script
constexpr int HEAP_CALLS = 10000;

// Under `valgrind --tool=callgrind --collect-atstart=no` only the measured
// receipts are counted; their number is told at the end, so that the
// instructions of one receipt are the total over it.
long measured_receipts = 0;
struct TellMeasured {
  ~TellMeasured() { std::fprintf(stderr, "measured receipts: %ld\n", measured_receipts); }
} tell_measured;

const char *const script =
    "local t = till or {price = 115, qty = 2, discount = 10} till = t "
    "t.total = t.price * t.qty - t.discount";
const char *const script_among_many_tables =
    "if not kept then kept = {} for i = 1, 80000 do kept[i] = {} end end "
    "local t = till or {price = 115, qty = 2, discount = 10} till = t "
    "t.total = t.price * t.qty - t.discount";

std::string receipt() {
  std::string r;
  for (int i = 0; i < LINES; ++i) r += receipts::text_line("ITEM " + std::to_string(100 + i) + " Milk 1.15");
  return r + receipts::text_line("TOTAL 57.50") + receipts::partial_cut(0);
}

std::string image(const char *with_script) {
  namespace tf = trigger_file;
  std::vector<std::pair<std::string, std::string>> files = {{"/control.rfs", escpos::receipt_printer_table()},
                                                            {"/um_437", escpos::pc437_map_table()}};
  if (with_script) {
    files.push_back({"/trigger.rfs", tf::file({tf::text(1, u"ITEM", {tf::after_block(1)})})});
    files.push_back({"/data.rfs", config_files::data_file({{1, with_script, "", boDataKindScript}})});
  }
  return imagebuild::build_image(files);
}

void run_lines(benchmark::State &state, const char *with_script) {
  enginehost::Options options;
  options.record_track = false;
  options.record_memtrack = false;
  enginehost::EngineHost host(options);
  std::filesystem::create_directories(host.data_dir() + "data");
  enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(image(with_script), 1));
  host.start();
  enginehost::PrinterModel printer;
  host.attach_printer(printer);
  const std::string job = receipt();
  const auto print = [&] {
    host.feed(0, job);
    if (!host.run_until_idle(100)) state.SkipWithError("the engine never went idle");
    host.output(1).clear();
  };
  print();  // the script's globals exist from here on
  const size_t blocks_at_start = host.live_block_count();
  int receipts = 0;
  for (auto _ : state) {
    CALLGRIND_TOGGLE_COLLECT;
    print();
    CALLGRIND_TOGGLE_COLLECT;
    ++receipts;
    ++measured_receipts;
  }
  // Elapsed time over lines in millions: microseconds a line.
  state.counters["us_per_line"] = benchmark::Counter(static_cast<double>(state.iterations()) * LINES / 1e6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The heap over at least 10,000 calls.
  while (receipts * LINES < HEAP_CALLS) {
    print();
    ++receipts;
  }
  state.counters["calls"] = static_cast<double>(receipts * LINES);
  state.counters["live_blocks_grown"] =
      static_cast<double>(host.live_block_count()) - static_cast<double>(blocks_at_start);
}

void ScriptPerLine(benchmark::State &state) { run_lines(state, script); }
void ScriptPerLineAmongManyTables(benchmark::State &state) { run_lines(state, script_among_many_tables); }
void NoScript(benchmark::State &state) { run_lines(state, nullptr); }

BENCHMARK(ScriptPerLine)->Unit(benchmark::kMillisecond);
BENCHMARK(ScriptPerLineAmongManyTables)->Unit(benchmark::kMillisecond);
BENCHMARK(NoScript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
