// Reading the settings key at a start, as load_settings does: the key a
// shop holds (every setting and a device for each COM and LPT number), and
// keys of 20,000 to 60,000 values, whose time must grow with their size
// alone. Under `valgrind --tool=callgrind --collect-atstart=no` only the
// reads are counted, and how many there were is told at the end: compare
// the instructions of one read at each size, not their times.
#include <benchmark/benchmark.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "host/core/settings.h"

namespace {

long measured_reads = 0;
struct TellMeasured {
  ~TellMeasured() { std::fprintf(stderr, "measured reads: %ld\n", measured_reads); }
} tell_measured;

// The key a shop's settings dialog writes, every value it knows, with a
// device named for every COM and LPT number.
QByteArray shop_key() {
  QByteArray key = "\"PosID\"=\"12\"\n\"Binding\"=\"10.1.2.12\"\n\"Netmask\"=\"255.255.255.0\"\n"
                   "\"OutputPrn\"=\"SERIAL\"\n\"Prn_Port\"=dword:00000003\n\"Prn_Baud\"=dword:00004b00\n"
                   "\"Prn_InputDev\"=\"/dev/ttyS4\"\n\"Prn_InputEnabled\"=dword:00000001\n"
                   "\"Promo_Windows\"=\"Promotions\"\n\"Promo_Windows_Enable\"=dword:00000001\n"
                   "\"POSTitle\"=\"POS - Sale\"\n\"TrackPOSTitle\"=dword:00000002\n\"ScanType\"=\"Serial\"\n";
  for (int n = 1; n <= kMaxPortNumber; ++n) {
    key += "\"COM" + QByteArray::number(n) + "\"=\"/dev/serial/by-id/usb-adapter-" + QByteArray::number(n) + "\"\n";
    key += "\"LPT" + QByteArray::number(n) + "\"=\"/dev/usb/lp" + QByteArray::number(n) + "\"\n";
  }
  return key;
}

// A key of "values" values: the shop's, then values of names of its own.
QByteArray key_of(int values) {
  QByteArray key = shop_key();
  for (int n = static_cast<int>(key.count('\n')); n < values; ++n) {
    key += "\"Extra" + QByteArray::number(n) + "\"=\"value " + QByteArray::number(n) + "\"\n";
  }
  return key;
}

void ReadSettingsKey(benchmark::State &state, QByteArray key) {
  QTemporaryDir folder;
  settings_paths paths{folder.filePath("registry"), folder.filePath("TavolyNb.ini"), folder.filePath("forms.ini")};
  QFile file(paths.registry);
  if (!file.open(QIODevice::WriteOnly) || file.write(key) != key.size()) state.SkipWithError("the key was not written");
  file.close();
  for (auto _ : state) {
    CALLGRIND_TOGGLE_COLLECT;
    host_settings settings = load_settings(paths);
    CALLGRIND_TOGGLE_COLLECT;
    ++measured_reads;
    benchmark::DoNotOptimize(settings);
    if (settings.source != settings_source::key || settings.lpt_devices.size() != kMaxPortNumber) {
      state.SkipWithError("the key was not read whole");
    }
  }
  state.counters["values"] = static_cast<double>(key.count('\n'));
}

void ShopKey(benchmark::State &state) { ReadSettingsKey(state, shop_key()); }
BENCHMARK(ShopKey)->Unit(benchmark::kMillisecond);

void LargeKey(benchmark::State &state) {
  state.SetComplexityN(state.range(0));
  ReadSettingsKey(state, key_of(static_cast<int>(state.range(0))));
}
BENCHMARK(LargeKey)->Arg(20000)->Arg(40000)->Arg(60000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
