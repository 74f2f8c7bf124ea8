// Rendered pages through the real host: the main window with the real
// engine and a configuration of its own, an event that prints a render
// block, and the renderer's worker writing the page. Pictures come out of
// the engine's memory a piece at a time: one of several pieces prints
// whole, and a hundred IMAGEs of a large object whose header the renderer
// refuses cost the GUI thread next to nothing. Every line a job causes
// counts against its bound, and every page the host's stop drops is named
// in its journal.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QRegularExpression>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/blocks/datablocks.h"
#include "app/trigger/trigger.h"
#include "common/config_files.h"
#include "common/trigger_file.h"
#include "cups_server.h"
#include "engine_fixture.h"
#include "engine_terminal.h"
#include "host/core/global.h"
#include "host/render/page_budget.h"
#include "host/render/render_log.h"
#include "own_temp_folder.h"
#include "page_reader.h"
#include "print_server_rescue.h"
#include "stderr_capture.h"
#include "terminal_test.h"
#include "tests/common/cpu_time.h"

namespace {

namespace fs = std::filesystem;
namespace tf = trigger_file;

// A picture of 1500 x 700 pixels, 3 MB as a bitmap file: blocks of 100
// pixels, each of a colour of its own.
QColor block_colour(int x, int y) { return QColor((x / 100) * 17, (y / 100) * 36, 255 - (x / 100) * 17); }
QImage blocks_picture() {
  QImage picture(1500, 700, QImage::Format_RGB888);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) picture.setPixelColor(x, y, block_colour(x, y));
  return picture;
}

// A bitmap file of 20 MB whose header says 5000 x 5000 pixels.
std::string refused_bitmap() {
  // 256 colours: with fewer, the file is written at 4 bits a pixel, which
  // run-length data of 8 bits does not go with.
  QImage small(8, 8, QImage::Format_Indexed8);
  small.setColorTable(QList<QRgb>(256, qRgb(0, 0, 0)));
  small.fill(0);
  QByteArray file = hosttest::bitmap_file(small);
  for (int at : {18, 22}) {
    file[at] = static_cast<char>(5000 & 0xFF);
    file[at + 1] = static_cast<char>(5000 >> 8);
  }
  file[30] = 1;  // run-length data: the file need not hold every row
  file.append(20 * 1024 * 1024 - file.size(), '\0');
  return file.toStdString();
}

std::string repeated(const std::string &piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A shop's coupon: text in three styles, the shop's logo out of the
// engine, an EAN-13 and a QR code.
const std::string kCoupon =
    "{@START_PORTRAIT=720,1200}{@MOVE=40,40}{@IMAGE=LOGO-GUID}"
    "{@MOVE=40,180}{@TW=640,CENTRE}{@FONT=Arial,18}{@B=1}SAVE 2.00 EUR{@B=0}{\n"
    "{@SIZE=10}on your next purchase of coffee beans, 500 g or more.{\n"
    "{@C=RED}Valid until 31.12.2026{@C=BLACK}{@TW=640,LEFT}"
    "{@MOVE=100,500}{@BC=123456789012,EAN}"
    "{@MOVE=230,760}{@BC2D=https://example.com/v?id=0042-7781-2026,QR}"
    "{@MOVE=40,1100}{@SIZE=8}Store 0042 POS 3{@PRINT}";

// A block that opens a page and draws the logo on it, over and over, as
// much as a render block holds: 109 pages dropped unprinted, and the
// engine's line for each copy of the logo.
const std::string kLogoFlood = repeated("{@START_PORTRAIT}{@IMAGE=LOGO-GUID}", 110);

class RenderThroughTheHost : public hosttest::terminal_test {
 protected:
  void SetUp() override {
    hosttest::write_engine_config(
        box_.data_dir(),
        {{"/trigger.rfs", tf::file({tf::with_kind(tkevent, 1, u"PHOTO", {tf::after_block(1)}),
                                    tf::with_kind(tkevent, 2, u"REFUSED", {tf::after_block(2)}),
                                    tf::with_kind(tkevent, 3, u"COUPON", {tf::after_block(5)}),
                                    tf::with_kind(tkevent, 4, u"FLOOD", {tf::after_block(6)})})},
         {"/data.rfs", config_files::data_file(
                           {{1, "{@START_PORTRAIT=2000,1000}{@IMAGE=PHOTO-GUID}{@PRINT}", "", boDataKindRenderText},
                            {2, "{@START_PORTRAIT=800,800}" + repeated("{@IMAGE=REFUSED-GUID}", 100) + "{@PRINT}", "",
                             boDataKindRenderText},
                            {3, hosttest::bitmap_file(blocks_picture()).toStdString(), "photo"},
                            {4, refused_bitmap(), "refused"},
                            {5, kCoupon, "", boDataKindRenderText},
                            {6, kLogoFlood, "", boDataKindRenderText},
                            {7, hosttest::bitmap_file({160, 80}, Qt::darkGreen).toStdString(), "logo"}})},
         {"/guids.rfs", config_files::guids_file({"PHOTO-PAGE", "REFUSED-PAGE", "PHOTO-GUID", "REFUSED-GUID",
                                                  "COUPON-PAGE", "FLOOD-PAGE", "LOGO-GUID"})}});
    // Every line the log takes, in order: the window keeps only the last.
    log_.on_change = [this] {
      logged_.push_back(log_.rows().back().msg);
      if (logged_.back().startsWith("Render job:")) ++jobs_summed_up_;
    };
    make_terminal();
    main_->settings().promo_enabled = true;
    ASSERT_NO_FATAL_FAILURE(open_ports());
  }

  // The pages in vouchers/ once "count" are there.
  std::vector<fs::path> pages(size_t count) {
    std::vector<fs::path> found;
    const fs::path vouchers = box_.data_dir() / "vouchers";
    EXPECT_TRUE(hosttest::pumped_until([&] {
      found.clear();
      if (fs::exists(vouchers))
        for (const auto &entry : fs::directory_iterator(vouchers))
          if (entry.path().extension() == ".pdf") found.push_back(entry.path());
      return found.size() >= count;
    }));
    return found;
  }

  // The lines of the renderer's jobs: their own, and the engine's while it
  // copies their pictures (not the engine binding's as it queues a job).
  QStringList job_lines(qsizetype from = 0) const {
    static const QRegularExpression queued(R"(^Render (Text: \d+ms|\d+ bytes of text)$)");
    QStringList lines;
    for (qsizetype i = from; i < logged_.size(); ++i) {
      const QString &line = logged_[i];
      if ((line.startsWith("Render") && !queued.match(line).hasMatch()) || line.contains("object LOGO-GUID"))
        lines << line;
    }
    return lines;
  }
  // Until the renderer has done every job and its lines are in.
  bool renderer_idle() {
    return hosttest::pumped_until(
        [&] { return main_->renderer()->queued() == 0 && main_->renderer()->lines_waiting() == 0; });
  }

  hosttest::own_temp_folder temp_{box_.root() / "tmp"};
  QApplication &app_ = (global_init({}), hosttest::ensure_gui_application());
  QStringList logged_;
  int jobs_summed_up_ = 0;  // jobs that left lines out
};

TEST_F(RenderThroughTheHost, APictureOfManyPiecesPrintsWhole) {
  send_event("EVENT:PHOTO");
  const std::vector<fs::path> printed = pages(1);
  ASSERT_EQ(printed.size(), 1u);
  const QImage page = hosttest::pdf_page_image(printed[0], 203);
  ASSERT_FALSE(page.isNull());
  // One picture pixel a printer pixel, from the page's corner.
  for (int y = 50; y < 700; y += 100)
    for (int x = 50; x < 1500; x += 100) {
      SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
      const QColor seen = page.pixelColor(x, y), wanted = block_colour(x, y);
      EXPECT_NEAR(seen.red(), wanted.red(), 12);
      EXPECT_NEAR(seen.green(), wanted.green(), 12);
      EXPECT_NEAR(seen.blue(), wanted.blue(), 12);
    }
}

// Before, the GUI thread copied the 20 MB object out of the engine for
// every IMAGE: seconds of its time for the page.
TEST_F(RenderThroughTheHost, RefusedPicturesCostTheGuiThreadNextToNothing) {
  const double before = thread_cpu_seconds();
  send_event("EVENT:REFUSED");
  ASSERT_EQ(pages(1).size(), 1u);
  const double spent = thread_cpu_seconds() - before;
  std::printf("the GUI thread spent %.3f s while the page was made\n", spent);
  EXPECT_LT(spent, 0.5 * CPU_SLOWDOWN);
  bool refused = false;
  for (const sys_log_row &row : log_.rows()) refused = refused || row.msg.contains("is 5000 x 5000 pixels");
  EXPECT_TRUE(refused);
}

// Every line a job causes counts against its bound: its commands, how its
// pages ended and the engine's lines while it copies the job's pictures.
// A shop's coupon logs every line; a block that opens page after page logs
// 50 and one that sums up the rest. Before, the endings of its pages and
// the engine's lines were logged beside its 50, some 330 lines a job.
TEST_F(RenderThroughTheHost, EveryLineAJobCausesCountsAgainstItsBound) {
  send_event("EVENT:COUPON");
  ASSERT_EQ(pages(1).size(), 1u);
  ASSERT_TRUE(renderer_idle());
  const QStringList coupon = job_lines();
  std::printf("the coupon logged %lld lines\n", static_cast<long long>(coupon.size()));
  EXPECT_TRUE(coupon.filter("Render job:").isEmpty()) << coupon.join('\n').toStdString();
  EXPECT_EQ(coupon.filter("Render Command : ").size(), 19) << coupon.join('\n').toStdString();
  EXPECT_FALSE(coupon.filter("object LOGO-GUID").isEmpty()) << coupon.join('\n').toStdString();
  EXPECT_EQ(coupon.filter("Rendered page written to ").size(), 1) << coupon.join('\n').toStdString();

  constexpr int kJobs = 8;
  const qsizetype from = logged_.size();
  const double before = thread_cpu_seconds();
  for (int i = 0; i < kJobs; ++i) send_event("EVENT:FLOOD");
  // Each job may work up to the page's ceiling (ten seconds in the
  // sanitizer build): the wait gives every one of them that, three times over.
  const auto jobs_time = std::chrono::duration_cast<std::chrono::milliseconds>(3 * kJobs * page_budget::kCpuCeiling);
  ASSERT_TRUE(hosttest::pumped_until([&] { return jobs_summed_up_ == kJobs; }, hosttest::kEventTimeout + jobs_time))
      << job_lines(from).size() << " lines";
  ASSERT_TRUE(renderer_idle());
  const double spent = thread_cpu_seconds() - before;
  const QStringList flood = job_lines(from);
  std::printf("%d jobs of %zu characters logged %lld lines; the GUI thread spent %.3f s\n", kJobs, kLogoFlood.size(),
              static_cast<long long>(flood.size()), spent);
  EXPECT_EQ(flood.size(), kJobs * (render_log::kLinesPerJob + 1)) << flood.mid(0, 120).join('\n').toStdString();
  // What was left out is summed up: the pages dropped among it counted.
  EXPECT_EQ(flood
                .filter(QRegularExpression(
                    R"(^Render job: \d+ more lines left out \(at most 50 a job\), \d+ pages dropped among them$)"))
                .size(),
            kJobs)
      << flood.filter("Render job:").join('\n').toStdString();
  EXPECT_FALSE(flood.filter("object LOGO-GUID").isEmpty());
}

// The host stops while the print server, paused, holds one page and 65 more
// wait behind it: each page is named in the journal, the log having ended.
// Before, the lines went through a queued call that never ran: none.
TEST_F(RenderThroughTheHost, EveryPageAStopDropsIsNamedInTheJournal) {
  hosttest::cups_server cups(box_, "Promo");
  ASSERT_TRUE(cups.start()) << "cupsd did not come up";
  main_->settings().PromoPrn = "Promo";
  ASSERT_NO_FATAL_FAILURE(open_ports());
  send_event("EVENT:COUPON");
  ASSERT_TRUE(hosttest::pumped_until([&] { return cups.printed().size() == 1; }));
  ASSERT_TRUE(renderer_idle());

  cups.pause();
  send_event("EVENT:COUPON");
  // The worker waits on the server for the next page.
  ASSERT_TRUE(hosttest::pumped_until([] { return hosttest::waiting_on_a_socket("renderer"); }));
  constexpr int kWaiting = 65;
  for (int i = 0; i < kWaiting; ++i) send_event("EVENT:COUPON");
  ASSERT_TRUE(hosttest::pumped_until([&] { return main_->renderer()->queued() == kWaiting + 1; }))
      << main_->renderer()->queued();

  QString journal;
  {
    const hosttest::print_server_rescue rescue(cups);
    const hosttest::stderr_capture capture(box_.root() / "journal");
    main_.reset();
    journal = QString::fromUtf8(capture.text());
  }

  const QStringList dropped = journal.split('\n').filter("Render page dropped: the renderer stopped");
  EXPECT_EQ(dropped
                .filter("Error: Render page dropped: the renderer stopped before \"Promo\" could be opened "
                        "(the print server did not answer)")
                .size(),
            1)
      << journal.toStdString();
  const QString waiting = "Error: Render page dropped: the renderer stopped before its job was drawn (1 page, " +
                          QString::number(kCoupon.size()) + " characters: " + QString::fromStdString(kCoupon).left(40);
  EXPECT_EQ(dropped.filter(waiting).size(), kWaiting) << journal.toStdString();
  EXPECT_EQ(dropped.size(), kWaiting + 1) << journal.toStdString();
  EXPECT_EQ(cups.printed().size(), 1u);
}

}  // namespace
