// Whole print path on the fake clock: fixture receipts in on stream 0, out to
// a printer model on stream 1 that answers the status polls. Reports bytes
// per second and the engine's live heap blocks after the run, so a heap that
// grows from receipt to receipt shows.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "enginehost/printer_model.h"
#include "imagebuild/imagebuild.h"

namespace {

// Quiet time that ends a receipt: a few service steps with nothing new.
constexpr uint32_t receipt_quiet_ms = 100;

const std::vector<receipts::Named> &fixtures() {
  static const std::vector<receipts::Named> all = receipts::all_receipts();
  return all;
}

// The configuration a site would give an ESC/POS receipt printer, with
// `triggers` text triggers of which one, on the total, adds a block.
std::string site_image(int triggers) {
  namespace tf = trigger_file;
  std::vector<tf::Trigger> table;
  for (int i = 1; i < triggers; ++i) {
    const std::string word = "PROMO" + std::to_string(1000 + i);
    table.push_back(tf::text(static_cast<uint16_t>(i), std::u16string(word.begin(), word.end()), {tf::after_block(1)}));
  }
  if (triggers > 0) table.push_back(tf::text(static_cast<uint16_t>(triggers), u"TOTAL", {tf::after_block(1)}));
  std::vector<std::pair<std::string, std::string>> files = {{"/control.rfs", escpos::receipt_printer_table()},
                                                            {"/um_pc437", escpos::pc437_map_table()},
                                                            {"/uc_pc437", escpos::pc437_char_table()}};
  if (triggers > 0) {
    files.push_back({"/trigger.rfs", tf::file(table)});
    files.push_back({"/data.rfs", config_files::data_file({{1, "\n*** 10% off your next visit ***\n"}})});
  }
  return imagebuild::build_image(files);
}

void run_receipts(benchmark::State &state, int triggers) {
  const receipts::Named &receipt = fixtures()[static_cast<size_t>(state.range(0))];
  enginehost::Options options;
  options.record_track = false;
  options.record_memtrack = false;
  options.track_live_blocks = false;
  enginehost::EngineHost host(options);
  std::filesystem::create_directories(host.data_dir() + "data");
  enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(site_image(triggers), 1));
  host.start();
  enginehost::PrinterModel printer;
  host.attach_printer(printer);
  size_t blocks_at_start = host.live_block_count();
  size_t printed = 0;
  for (auto _ : state) {
    host.feed(0, receipt.bytes);
    if (!host.run_until_idle(receipt_quiet_ms)) state.SkipWithError("the engine never went idle");
    printed += host.output(1).size();
    host.output(0).clear();
    host.output(1).clear();
  }
  auto receipts_run = static_cast<double>(state.iterations());
  state.SetLabel(receipt.name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * receipt.bytes.size()));
  state.counters["receipt_bytes"] = static_cast<double>(receipt.bytes.size());
  // Lines per receipt, so that a run's time per receipt can be read per line.
  state.counters["lines"] = static_cast<double>(receipts::count_of(receipt.bytes, "\n"));
  state.counters["printed_per_receipt"] = static_cast<double>(printed) / receipts_run;
  state.counters["live_blocks"] = static_cast<double>(host.live_block_count());
  state.counters["live_blocks_grown"] =
      static_cast<double>(host.live_block_count()) - static_cast<double>(blocks_at_start);
}

void ReceiptPath(benchmark::State &state) { run_receipts(state, 0); }
// 100 text triggers, one of them adding a block after the total.
void ReceiptPathWithTriggers(benchmark::State &state) { run_receipts(state, 100); }

BENCHMARK(ReceiptPath)->DenseRange(0, static_cast<int>(receipts::all_receipts().size()) - 1);
BENCHMARK(ReceiptPathWithTriggers)->DenseRange(0, static_cast<int>(receipts::all_receipts().size()) - 1);

}  // namespace

BENCHMARK_MAIN();
