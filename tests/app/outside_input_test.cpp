// Streams that hand-made fixtures never held, found with receipts from an
// independent encoder and with mutated POS streams: what the printer gets
// must still be every byte, in order, with each line's content on its line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

using enginehost::EngineHost;

// Long runs of one byte make gtest's own diff unreadable: say where they part.
::testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; they part at byte " << at << ": got \""
                                       << ::testing::PrintToString(got.substr(at, 24)) << "\", want \""
                                       << ::testing::PrintToString(want.substr(at, 24)) << "\"";
}

class OutsideInput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(host_.data_dir() + "data");
    const std::string image = imagebuild::build_image({
        {"/control.rfs", escpos::receipt_printer_table()},
        {"/um_437", escpos::pc437_map_table()},
        {"/system.rfs", config_files::system_file({})},  // lines end in LF
    });
    ASSERT_TRUE(enginehost::write_file(host_.data_dir() + "data/config.img", imagebuild::stored_config(image, 1)));
    host_.start();
    ASSERT_TRUE(host_.run_until_idle());
    host_.output(1).clear();
  }

  std::string print(const std::string &job) {
    host_.output(1).clear();
    host_.feed(0, job);
    EXPECT_TRUE(host_.run_until_idle(2000, 120000));
    EXPECT_EQ(host_.pending(0), 0u) << "the engine stopped taking input";
    return host_.output(1);
  }

  EngineHost host_;
};

// A POS that ends its lines with CR alone, under a configuration whose line
// end is LF: no run of CRs may stall the road, and none may be lost.
TEST_F(OutsideInput, RunsOfCarriageReturnsPassAndTheNextReceiptPrintsWhole) {
  const std::string next = receipts::text_line("Milk 1.15") + receipts::text_line("TOTAL 1.15") + receipts::partial_cut(0);
  for (size_t run : {766u, 767u, 1500u, 5000u, 20000u}) {
    SCOPED_TRACE("CRs: " + std::to_string(run));
    const std::string crs(run, '\r');
    EXPECT_TRUE(same_bytes(print(crs + next), crs + next));
    EXPECT_TRUE(same_bytes(print(next), next));
  }
}

TEST_F(OutsideInput, CrOnlyLinesKeepTheirOrder) {
  std::string job;
  for (int i = 0; i < 400; ++i) job += "Item " + std::to_string(i) + "\r";
  job.append("\n").append(receipts::partial_cut(0));
  EXPECT_TRUE(same_bytes(print(job), job));
}

// Settings may go out ahead of a line end the filter holds for a blank
// line; spaces and TABs are printed content and must stay after it.
TEST_F(OutsideInput, LeadingBlanksStayOnTheirLineBehindAHeldLineEnd) {
  const std::string bold_on = receipts::bold(true);
  struct Case {
    const char *name;
    std::string job;
  } cases[] = {
      {"spaces", "A\n\n   " + bold_on + "B\n"},
      {"tabs", "A\n\n\t\t" + bold_on + "B\n"},
      {"centred header", "A\n\n          " + receipts::print_mode(0x38) + "SHOP\n" + receipts::print_mode(0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = print(c.job + receipts::partial_cut(0));
    // Only the setting may move ahead of the held LF; the printed bytes keep their order.
    const std::string blanks = c.job.substr(3, c.job.find('\x1b', 3) - 3);
    const size_t held_lf = out.find('\n', 2);
    ASSERT_NE(held_lf, std::string::npos) << out;
    EXPECT_EQ(out.find(blanks), held_lf + 1) << out;
  }
}

TEST_F(OutsideInput, TwoReceiptsInQuickSuccessionKeepTheSecondOnesIndent) {
  const std::string header = "\n          " + receipts::print_mode(0x38) + "SHOP\n" + receipts::print_mode(0);
  const std::string one = header + receipts::text_line("Milk 1.15") + receipts::partial_cut(0);
  const std::string out = print(one + one);
  const size_t second = out.find("SHOP", out.find("SHOP") + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.rfind('\n', second), 11), "\n          ") << out;
}

}  // namespace
