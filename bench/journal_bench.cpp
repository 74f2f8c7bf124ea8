// A receipt with a journal record sent on every item line (journ.send), to
// a site controller on loopback that takes each one: what the records cost
// the print road. The loaded engine runs on its fake clock, so every
// millisecond of real time below is the engine's own work (the disk's
// syncs included); run it from a folder on the machine's own disk, not a
// memory file system, where a sync costs nothing.
//
// - AtOnce: 200 lines fed at once. print_ms: real time until the printer
//   has the whole receipt; records_taken: what reached the controller within
//   a minute of the engine's clock after it printed; delivered_after_ms: the
//   engine's clock from the receipt's start until the last of them (or that
//   minute) had passed, with the host's service timer every 25 ms.
// - At9600Baud: 60 lines fed at the pace of a 9600-baud line (1 ms a byte).
//   longest_step_ms: the longest single service step, the longest the road
//   is held at one time; ms_per_line: the engine's real time over the lines
//   (a line takes about 20 ms on the wire).
// Each has its twin without the records: the same script but journ.send.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "scriptlet/journal_site.h"

namespace {

namespace fs = std::filesystem;

constexpr int AT_ONCE_LINES = 200;
constexpr int PACED_LINES = 60;
constexpr uint32_t MS_PER_BYTE_9600 = 1;
constexpr uint32_t DELIVERY_LIMIT_MS = 60000;

std::string data_dir() {
  static int runs = 0;
  return (fs::current_path() / ("journal-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++runs)))
             .string() +
         "/";
}

// The receipt fed `iterations` times, to a fresh engine each time; the
// counters are the means.
void print_receipt(benchmark::State &state, int lines, uint32_t ms_per_byte, bool send_records) {
  double print_ms = 0, longest_ms = 0, taken = 0, delivery_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    enginehost::Options options;
    options.data_dir = data_dir();
    options.record_track = false;
    options.record_memtrack = false;
    options.ms_per_byte = ms_per_byte;
    fs::remove_all(options.data_dir);
    {
      journal_site::Site site(options, send_records);
      site.e.bring_up();
      const std::string job = journal_site::receipt(lines);
      double longest = 0;
      const auto step_done = [&](double ms) {
        longest = std::max(longest, ms);
        print_ms += ms;
      };
      state.ResumeTiming();
      const uint32_t fed_at = site.e.host().now();
      site.feed(job);
      if (!site.serve_until([&] { return site.printed(job); }, 10 * 60000, step_done))
        state.SkipWithError("the receipt never printed");
      state.PauseTiming();
      longest_ms += longest;
      if (send_records)
        site.serve_until([&] { return site.taken.size() >= static_cast<size_t>(lines); }, DELIVERY_LIMIT_MS);
      taken += static_cast<double>(site.taken.size());
      delivery_ms += site.e.host().now() - fed_at;
    }
    fs::remove_all(options.data_dir);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["print_ms"] = print_ms / n;
  state.counters["ms_per_line"] = print_ms / n / lines;
  state.counters["longest_step_ms"] = longest_ms / n;
  state.counters["records_taken"] = taken / n;
  state.counters["delivered_after_ms"] = delivery_ms / n;
}

void AtOnce(benchmark::State &state) { print_receipt(state, AT_ONCE_LINES, 0, true); }
void AtOnceWithoutRecords(benchmark::State &state) { print_receipt(state, AT_ONCE_LINES, 0, false); }
void At9600Baud(benchmark::State &state) { print_receipt(state, PACED_LINES, MS_PER_BYTE_9600, true); }
void At9600BaudWithoutRecords(benchmark::State &state) { print_receipt(state, PACED_LINES, MS_PER_BYTE_9600, false); }

BENCHMARK(AtOnce)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AtOnceWithoutRecords)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(At9600Baud)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(At9600BaudWithoutRecords)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
