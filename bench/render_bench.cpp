// A typical coupon page (text in three styles, the logo, an EAN-13 and a QR
// code) laid out and written as a PDF file, the way the renderer's worker
// does it without a promotional printer.
#include <benchmark/benchmark.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "host/render/render_page.h"

namespace {

const QString kCoupon =
    "{@START_PORTRAIT=720,1200}{@MOVE=40,40}{@IMAGE=TAVOLY_TEST_LOGO}"
    "{@MOVE=40,180}{@TW=640,CENTRE}{@FONT=Arial,18}{@B=1}SAVE 2.00 EUR{@B=0}\n"
    "{@SIZE=10}on your next purchase of coffee beans, 500 g or more.\n"
    "{@C=RED}Valid until 31.12.2026{@C=BLACK}{@TW=640,LEFT}"
    "{@MOVE=100,500}{@BC=123456789012,EAN}"
    "{@MOVE=230,760}{@BC2D=https://example.com/v?id=0042-7781-2026,QR}"
    "{@MOVE=40,1100}{@SIZE=8}Store 0042 POS 3{@PRINT}";

// Under `valgrind --tool=callgrind --collect-atstart=no` only the coupons
// after a first one, which loads the fonts, are counted; their number is
// told at the end, so that the instructions of one page are the total over
// it. That first page may pass the CPU ceiling under valgrind, and need not
// print.
long measured_pages = 0;
struct TellMeasured {
  ~TellMeasured() { std::fprintf(stderr, "measured pages: %ld\n", measured_pages); }
} tell_measured;

void CouponPageToPdf(benchmark::State &state) {
  QTemporaryDir folder;
  int pages = 0;
  render_page page(folder.path(), {.page_printed = [&pages](const QString &) { ++pages; }});
  process_job(kCoupon, page);
  pages = 0;
  for (auto _ : state) {
    CALLGRIND_TOGGLE_COLLECT;
    process_job(kCoupon, page);
    CALLGRIND_TOGGLE_COLLECT;
    ++measured_pages;
  }
  if (pages != static_cast<int>(state.iterations())) state.SkipWithError("a page was not written");
  state.SetLabel("ms per page = real time");
}
BENCHMARK(CouponPageToPdf)->Unit(benchmark::kMillisecond)->UseRealTime();

// The costliest pages the renderer's bounds let through, each as one job:
// random text from the whole plane (fallback fonts for many scripts) up to
// the bound on its height, and words as long as may be with the text's
// format changed as often as may be.
QString random_plane_text() {
  std::mt19937 random(17);
  QString text = "{@START_PORTRAIT}";
  for (int i = 0; i < 24000; ++i) {
    char16_t unit = static_cast<char16_t>(0x20 + random() % 0xFFD0);
    if (random() % 8 == 0 || (unit >= 0xD800 && unit < 0xE000)) unit = u' ';
    text += QChar(unit);
  }
  return text + "{@PRINT}";
}

QString long_words_changing_format() {
  QString text = "{@START_PORTRAIT}{@SIZE=3}";
  for (int change = 0; change < render_page::kMaxFormatChanges; ++change) {
    text += QString(render_page::kMaxUnbrokenText / 10 - 1, u'x') + (change % 2 ? "{@B=1}" : "{@B=0}");
    if (change % 10 == 9) text += ' ';
  }
  return text + "{@PRINT}";
}

void CostliestPageTheBoundsLetThrough(benchmark::State &state) {
  const QString job = state.range(0) == 0 ? random_plane_text() : long_words_changing_format();
  QTemporaryDir folder;
  int pages = 0;
  render_page page(folder.path(), {.page_printed = [&pages](const QString &) { ++pages; }});
  for (auto _ : state) process_job(job, page);
  if (pages != static_cast<int>(state.iterations())) state.SkipWithError("a page was not written");
  state.SetLabel(state.range(0) == 0 ? "random text from the whole plane" : "long words, format changes");
}
BENCHMARK(CostliestPageTheBoundsLetThrough)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
