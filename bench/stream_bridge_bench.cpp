// Bytes per second from stream 0 through the engine to streamput.
#include <benchmark/benchmark.h>

#include <string>

#include "enginehost/engine_host.h"

namespace {

void StreamBridge(benchmark::State &state) {
  enginehost::Options options;
  options.record_track = false;
  enginehost::EngineHost host(options);
  host.start();
  const std::string chunk(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    host.feed(0, chunk);
    while (host.pending(0)) host.step();
    host.step();  // what the last service queued reaches the host
    host.output(1).clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(StreamBridge)->Arg(64)->Arg(1400)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
