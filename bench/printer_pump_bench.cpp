// The printer output pump printing a 4 KiB data block, raw and escaped
// (text, fields and a counted run), with the host taking stream 1 as it fills.
#include <benchmark/benchmark.h>

#include <string>

#include "app/blocks/datablocks.h"
#include "app/config/config.h"
#include "app/printer/printer.h"
#include "app/receipt/chit.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "app/value/vtable.h"
#include "bsp/netbuff.h"
#include "bsp/romfs.h"
#include "bsp/slave_if.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "enginehost/engine_host.h"
#include "imagebuild/imagebuild.h"
#include "support/properties.h"

namespace {

using namespace std::string_literals;

// The engine linked in, on a host that keeps no record of heap calls, with
// every port on the host's streams and the two blocks mounted.
void start_engine() {
  static const bool started = [] {
    enginehost::Options options;
    options.record_track = false;
    options.record_memtrack = false;
    static enginehost::EngineHost host(options);
    slaveinit(host.callbacks());
    for (const char *name : {"printer.source", "printer.dest", "printer.promo"}) properties_set(name, "NET");
    gizmoio_init();
    std::string line = "Thank you for shopping with us, 1 x item \xC3\xA9 ";
    std::string raw, escaped;
    while (raw.size() < 4096) raw += line + "\n";
    const std::string escaped_line = line + "\xFF\x00" "8.2amount\0 \xFF\xFC\xFF\x00&code\0\xFF\xFB\n"s;
    while (escaped.size() < 4096) escaped += escaped_line;
    static const std::string image = imagebuild::build_image(
        {{"/control.rfs", escpos::receipt_printer_table()},
         {"/data.rfs", config_files::data_file({{1, raw}, {2, escaped, "", BLOCK_ESCAPED}})}});
    romfs_mount(image.data(), static_cast<uint32_t>(image.size()));
    config_load();
    filterNewConfig();
    initPrinter(false);
    const uint8_t actions[] = {2, 0};
    vtable_t *params = vtable_create();
    vtable_add_utf8(params, "amount", "1250");
    vtable_add_utf8(params, "code", "1D6B00");
    printerChit(chitq_chit_create(actions, params));
    return true;
  }();
  (void)started;
}

void print_block(benchmark::State &state, uint16_t id) {
  start_engine();
  const uint8_t *block = findblock(id);
  size_t bytes = 0;
  for (auto _ : state) {
    printerPrintBlock(PRNPORT, block);
    do {
      managePrinter(filterIdle());
      uint8_t b;
      while (netbuff1_tx_get(&b)) ++bytes;
    } while (!printerIsIdle());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PrintRawBlock(benchmark::State &state) { print_block(state, 1); }
void BM_PrintEscapedBlock(benchmark::State &state) { print_block(state, 2); }

}  // namespace

BENCHMARK(BM_PrintRawBlock);
BENCHMARK(BM_PrintEscapedBlock);
BENCHMARK_MAIN();
