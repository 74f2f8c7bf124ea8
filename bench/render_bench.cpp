// A typical coupon page (text in three styles, the logo, an EAN-13 and a QR
// code) laid out and written as a PDF file, the way the renderer's worker
// does it without a promotional printer.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstdlib>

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

void CouponPageToPdf(benchmark::State &state) {
  QTemporaryDir folder;
  int pages = 0;
  render_page page(folder.path(), {nullptr, nullptr, [&pages](const QString &) { ++pages; }});
  for (auto _ : state) process_job(kCoupon, page);
  if (pages != static_cast<int>(state.iterations())) state.SkipWithError("a page was not written");
  state.SetLabel("ms per page = real time");
}
BENCHMARK(CouponPageToPdf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
