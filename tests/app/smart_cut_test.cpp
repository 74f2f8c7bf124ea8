// Receipts that end without a cut, through the loaded engine under the
// default configuration (the image ./run gives the terminal: the ESC/POS
// fixture table and code page 437, no system record): the smart cut is on,
// with a head gap of 3, a tear-bar gap of 6 and a ten-line smallest document.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/escpos_table.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

const std::string CUT("\x1dV\x42\x00", 4);  // the table's cut for the engine's own use
const std::string FEEDS_AND_CUT = "\n\n\n" + CUT;  // the head gap's feeds bring the paper to the cutter

std::string printed_lines(int receipt, int first = 1, int last = 4) {
  std::string s;
  for (int l = first; l <= last; ++l) s += "R" + std::to_string(receipt) + " line " + std::to_string(l) + "\n";
  return s;
}

// Six four-line receipts, four seconds apart, each followed by `tail`.
struct Trial {
  const char *name;
  std::string tail;
  std::string (*printed)();  // what reaches the printer
};

class SmartCut : public ::testing::TestWithParam<Trial> {
 protected:
  void SetUp() override {
    const std::string image = imagebuild::build_image(
        {{"/control.rfs", escpos::receipt_printer_table()}, {"/um_437", escpos::pc437_map_table()}});
    std::filesystem::create_directories(host_.data_dir() + "data");
    ASSERT_TRUE(enginehost::write_file(host_.data_dir() + "data/config.img", imagebuild::stored_config(image, 1)));
    host_.start();
    ASSERT_TRUE(host_.run_until_idle());
    host_.output(1).clear();
  }

  enginehost::EngineHost host_;
};

TEST_P(SmartCut, ReceiptsWithoutACut) {
  for (int r = 1; r <= 6; ++r) {
    host_.feed(0, printed_lines(r) + GetParam().tail);
    host_.run_for(4000);
  }
  EXPECT_EQ(host_.output(1), GetParam().printed());
  // Stopped inside a receipt: its captured fields go with the engine.
  host_.stop();
  EXPECT_EQ(host_.live_block_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Trials, SmartCut,
    ::testing::Values(
        // A receipt's six lines are the whole tear-bar gap: each is cut off in
        // front of the next once that one has ended, every one of them.
        Trial{"TwoBlankLinesAfterEach", "\n\n",
              [] {
                std::string s;
                for (int r = 1; r <= 6; ++r) s += (r > 1 ? FEEDS_AND_CUT : "") + printed_lines(r) + "\n\n";
                return s;
              }},
        // Fed through the tear-bar gap: each is cut at its own pause, in front
        // of its last blank line, without more feeds.
        Trial{"FedThroughTheTearBarGap", "\n\n\n\n\n\n",
              [] {
                std::string s;
                for (int r = 1; r <= 6; ++r) s += printed_lines(r) + "\n\n\n\n\n" + CUT + "\n";
                return s;
              }},
        // Receipts gather until ten lines; with fewer lines held than the
        // tear-bar gap the cut goes in front of the last one.
        Trial{"NoTail",
              "",
              [] {
                return printed_lines(1) + printed_lines(2) + printed_lines(3, 1, 3) + FEEDS_AND_CUT +
                       printed_lines(3, 4, 4) + printed_lines(4) + printed_lines(5) + printed_lines(6, 1, 3) +
                       FEEDS_AND_CUT + printed_lines(6, 4, 4);
              }}),
    [](const ::testing::TestParamInfo<Trial> &p) { return std::string(p.param.name); });

}  // namespace
