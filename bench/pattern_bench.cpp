// One receipt line against the patterns of 500 text triggers, as the trigger
// engine will try them: every pattern of every trigger until one matches.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/receipt/parser.h"
#include "common/in_process_engine.h"

namespace {

std::vector<xwchar_t> wide(const std::string &s) {
  std::vector<xwchar_t> out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

// A site's mix of trigger patterns; none of them matches the line, so every
// one is tried in full.
std::vector<std::vector<xwchar_t>> trigger_patterns() {
  const char *shapes[] = {
      "\"TOTAL%d\"amtN",
      "qtyI\"X\"desc*amtN~\"VOID%d\"*",
      "*\"COUPON %d\"*",
      "\"CARD\"'NO|NUMBER'last4.4D\"REF%d\"refT",
      "desc*\"@\"priceP\"EACH%d\"",
      "'SUB'\"TOTAL%d\"amtF,\"BALANCE%d\"amtN",
  };
  std::vector<std::vector<xwchar_t>> out;
  for (int i = 0; i < 500; ++i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, shapes[i % 6], i, i);
    out.push_back(wide(buf));
  }
  return out;
}

void BM_LineAgainst500TriggerPatterns(benchmark::State &state) {
  in_process_engine();
  const auto patterns = trigger_patterns();
  const auto line = wide("  2 X ORANGE JUICE 1L               3,456.78  A");
  RESULTREC rec{};
  for (auto _ : state) {
    for (const auto &list : patterns) {
      for (int index = 0; parsetext(line.data(), list.data(), index, &rec) >= 0; ++index) {
      }
      clearResultRec(&rec);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineAgainst500TriggerPatterns)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
