// A stored value set as a script sets one on every receipt line: the time
// the engine's call to the host takes on the print road (the GUI thread),
// and what the synced write behind it takes,
// in a data directory on the machine's own disk (not a memory file system,
// where a sync costs nothing). Run it from a folder on that disk.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <string>

#include "host/core/host_log.h"
#include "host/engine/persistent.h"

namespace {

// A loyalty card's points set again and again; with "wait_for_disk" each
// value is waited for until it is on disk.
void set_card(benchmark::State &state, bool wait_for_disk) {
  QTemporaryDir folder(QDir::currentPath() + "/stored-value-bench-XXXXXX");
  host_log log;
  persistent_store store(folder.path().toStdString() + '/', log);
  long points = 0;
  for (auto _ : state) {
    const std::string value = std::to_string(++points) + " points";
    store.set("card", value.c_str());
    if (wait_for_disk && !store.flush()) state.SkipWithError("the value was not written");
  }
}

void SetStoredValue(benchmark::State &state) { set_card(state, false); }
BENCHMARK(SetStoredValue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What one synced write costs, which the writer thread bears in place of
// the print road.
void SetStoredValueAndWaitForTheDisk(benchmark::State &state) { set_card(state, true); }
BENCHMARK(SetStoredValueAndWaitForTheDisk)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
