// One receipt line through a table of 500 text and pattern triggers, as the
// filter walks it: every trigger that fires, until the end of the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/trigger/trigfired.h"
#include "app/trigger/trigger.h"
#include "bsp/romfs.h"
#include "bsp/slave_if.h"
#include "common/trigger_file.h"
#include "enginehost/engine_host.h"
#include "imagebuild/imagebuild.h"

namespace {

// The engine linked in, on a host that keeps no record of heap calls.
void start_engine() {
  static const bool started = [] {
    enginehost::Options options;
    options.record_track = false;
    options.record_memtrack = false;
    static enginehost::EngineHost host(options);
    slaveinit(host.callbacks());
    return true;
  }();
  (void)started;
}

std::u16string wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Half plain search texts, half pattern lists of a site's usual shapes.
std::string trigger_table() {
  const char *shapes[] = {
      "`\"TOTAL%d\"amtN",
      "`qtyI\"X\"desc*amtN~\"VOID%d\"*",
      "`*\"COUPON %d\"*",
      "`\"CARD\"'NO|NUMBER'last4.4D\"REF%d\"refT",
      "`desc*\"@\"priceP\"EACH%d\"",
      "`'SUB'\"TOTAL%d\"amtF,\"BALANCE%d\"amtN",
      "LOYALTY %d",
      "DISCOUNT %d",
      "VOUCHER NO %d",
      "PROMO%d",
  };
  std::vector<trigger_file::Trigger> triggers;
  for (int i = 0; i < 500; ++i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, shapes[i % 10], i, i);
    triggers.push_back(trigger_file::text(static_cast<uint16_t>(i + 1), wide(buf), {trigger_file::after_block(1)}));
  }
  return trigger_file::file(triggers);
}

void walk_line(benchmark::State &state, const std::string &text) {
  start_engine();
  static const std::string image = imagebuild::build_image({{"/trigger.rfs", trigger_table()}});
  romfs_unmount();
  romfs_mount(image.data(), static_cast<uint32_t>(image.size()));
  config_load();
  trigger_init();
  std::vector<xwchar_t> store(text.begin(), text.end());
  store.resize(store.size() + 2);
  wbuffer_t line{};
  wbuffer_setup(&line, store.data(), static_cast<uint16_t>(store.size()));
  line.cnt = static_cast<uint16_t>(text.size());
  RESULTREC rec{};
  for (auto _ : state) {
    const uint8_t *walk = nexttrigger(nullptr);
    const uint8_t *actions = nullptr;
    const uint8_t *trigger = nullptr;
    int copies = 0;
    while (checklinetriggers(1, 1, &line, &actions, &copies, &walk, true, false, &rec, &trigger, 0)) {
    }
    trigger_clear();
  }
  clearResultRec(&rec);
  state.SetItemsProcessed(state.iterations());
}

void BM_LineMatchingNoTrigger(benchmark::State &state) {
  walk_line(state, "  2 X ORANGE JUICE 1L               3,456.78  A");
}
BENCHMARK(BM_LineMatchingNoTrigger)->Unit(benchmark::kMicrosecond);

// Holds literals many patterns need, so many of them are parsed.
void BM_LineNearManyTriggers(benchmark::State &state) {
  walk_line(state, "SUB TOTAL 12 COUPON 4 EACH 3 DISCOUNT 7 TOTAL120 12.00");
}
BENCHMARK(BM_LineNearManyTriggers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
