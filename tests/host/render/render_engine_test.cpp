// Rendered pages through the real host: the main window with the real
// engine and a configuration of its own, an event that prints a render
// block, and the renderer's worker writing the page. Pictures come out of
// the engine's memory a piece at a time: one of several pieces prints
// whole, and a hundred IMAGEs of a large object whose header the renderer
// refuses cost the GUI thread next to nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <filesystem>
#include <vector>

#include "app/blocks/datablocks.h"
#include "app/trigger/trigger.h"
#include "common/config_files.h"
#include "common/trigger_file.h"
#include "engine_fixture.h"
#include "engine_terminal.h"
#include "host/core/global.h"
#include "own_temp_folder.h"
#include "page_reader.h"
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

class RenderThroughTheHost : public hosttest::terminal_test {
 protected:
  void SetUp() override {
    hosttest::write_engine_config(
        box_.data_dir(),
        {{"/trigger.rfs", tf::file({tf::with_kind(tkevent, 1, u"PHOTO", {tf::after_block(1)}),
                                    tf::with_kind(tkevent, 2, u"REFUSED", {tf::after_block(2)})})},
         {"/data.rfs",
          config_files::data_file({{1, "{@START_PORTRAIT=2000,1000}{@IMAGE=PHOTO-GUID}{@PRINT}", "", boDataKindRenderText},
                                   {2, "{@START_PORTRAIT=800,800}" + repeated("{@IMAGE=REFUSED-GUID}", 100) + "{@PRINT}",
                                    "", boDataKindRenderText},
                                   {3, hosttest::bitmap_file(blocks_picture()).toStdString(), "photo"},
                                   {4, refused_bitmap(), "refused"}})},
         {"/guids.rfs", config_files::guids_file({"PHOTO-PAGE", "REFUSED-PAGE", "PHOTO-GUID", "REFUSED-GUID"})}});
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

  hosttest::own_temp_folder temp_{box_.root() / "tmp"};
  QApplication &app_ = (global_init({}), hosttest::ensure_gui_application());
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

}  // namespace
