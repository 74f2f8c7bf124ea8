// The POS stream through the loaded engine with an image holding the
// ESC/POS fixture table: line assembly and the direct path to the printer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/escpos_table.h"
#include "common/receipts.h"
#include "enginehost/engine_host.h"
#include "enginehost/escpos.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

using enginehost::EngineHost;

// What the printer gets differs from what the POS sent only by:
// - bare NULs (outside a command's parameters and data), which the framer drops;
// - sequences with the replace flag, whose replacement goes out instead;
// - status polls, which the status-poll cache sends to the printer at once,
//   ahead of lines still held, and only once;
// - settings that neither print nor feed (alignment, emphasis, print mode):
//   after a blank line they go out at once, ahead of its line end, which the
//   filter holds for whatever the next line brings.
// Only the polled receipt holds real polls; the others hold poll-looking
// bytes inside image data, which must pass where they stand.
std::string without_polls(std::string s) {
  for (size_t at; (at = s.find("\x10\x04")) != std::string::npos;) s.erase(at, 3);
  return s;
}

size_t poll_count(const std::string &s) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find("\x10\x04", at)) != std::string::npos; at += 3) ++n;
  return n;
}

// A stream as what it prints (text, line ends, feeds, images, codes, cuts, in
// order) and, apart, the settings in their own order.
struct Printed {
  std::string printing;
  std::vector<std::string> settings;
};

bool prints_or_feeds(std::string_view cmd) {
  if (cmd.size() < 2) return true;
  const char c = cmd[1];
  if (cmd[0] == '\x1b') return c == 'd' || c == 'J' || c == '*';
  if (cmd[0] == '\x1d') return c == 'V' || c == 'v' || c == 'k' || c == '(';
  return true;
}

Printed printed(const std::string &s) {
  Printed p;
  for (size_t at = 0; at < s.size();) {
    size_t n = enginehost::escpos_command_length(std::string_view(s).substr(at));
    if (n == 0 || at + n > s.size()) n = s.size() - at;
    const std::string cmd = s.substr(at, n);
    if (prints_or_feeds(cmd))
      p.printing += cmd;
    else
      p.settings.push_back(cmd);
    at += n;
  }
  return p;
}

constexpr uint32_t POLL_UNANSWERED_MS = 10500;  // past the printer's reply time-out

class LinePath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string image = imagebuild::build_image(
        {{"/control.rfs", escpos::receipt_printer_table()}, {"/um_437", escpos::pc437_map_table()}});
    std::filesystem::create_directories(host_.data_dir() + "data");
    ASSERT_TRUE(enginehost::write_file(host_.data_dir() + "data/config.img", imagebuild::stored_config(image, 1)));
    host_.start();
  }
  EngineHost host_;
};

TEST_F(LinePath, FixtureReceiptsReachThePrinterWithOnlyTheRequiredDifferences) {
  for (const auto &r : receipts::all_receipts()) {
    host_.output(1).clear();
    host_.feed(0, r.bytes);
    // No printer answers here: each poll holds the next one back for the reply time-out.
    ASSERT_TRUE(host_.run_until_idle(POLL_UNANSWERED_MS)) << r.name;
    const bool polled = std::string(r.name) == "polled";
    const std::string want = polled ? without_polls(r.bytes) : r.bytes;
    const std::string got = polled ? without_polls(host_.output(1)) : host_.output(1);
    EXPECT_EQ(poll_count(host_.output(1)), poll_count(r.bytes)) << r.name << ": every poll reaches the printer once";
    EXPECT_EQ(printed(got).printing, printed(want).printing) << r.name;
    EXPECT_EQ(printed(got).settings, printed(want).settings) << r.name;
    EXPECT_EQ(got.size(), want.size()) << r.name;
  }
}

TEST_F(LinePath, DifferencesTheEngineMakes) {
  struct Case {
    const char *name;
    std::string in, out;
  };
  const Case cases[] = {
      {"bare NULs dropped", std::string("A\0B\n", 4), "AB\n"},
      {"table answer goes back to the POS, not to the printer", "\x1dI\x01" "A\n", "A\n"},
      {"status poll sent once, by the status-poll cache", "\x10\x04\x01" "A\n", "\x10\x04\x01" "A\n"},
  };
  for (const Case &c : cases) {
    host_.output(1).clear();
    host_.feed(0, c.in);
    // No printer answers here: a poll holds the stream until its reply is given up.
    ASSERT_TRUE(host_.run_until_idle(POLL_UNANSWERED_MS)) << c.name;
    EXPECT_EQ(host_.output(1), c.out) << c.name;
  }
}

TEST_F(LinePath, SequenceSplitAcrossTwoServicePasses) {
  const std::string job = "Total\x1b" "E\x01" "9.99\x1b" "E" "\x00\n" + receipts::partial_cut(2);
  const size_t split = job.find('E') + 0;  // inside ESC E n
  host_.feed(0, job.substr(0, split));
  host_.step();
  host_.step();
  host_.feed(0, job.substr(split));
  ASSERT_TRUE(host_.run_until_idle());
  EXPECT_EQ(host_.output(1), job);
}

TEST_F(LinePath, FullPrinterRingLosesNothing) {
  // More than the engine's stream rings and one held line can take.
  const std::string job = receipts::long_receipt() + receipts::logo_receipt() + receipts::long_receipt() +
                          receipts::long_receipt() + receipts::logo_receipt();
  host_.refuse_stream(1, true);
  host_.feed(0, job);
  host_.run_for(3000);
  EXPECT_GT(host_.pending(0), 0u) << "the POS is held back while the printer takes nothing";
  host_.refuse_stream(1, false);
  ASSERT_TRUE(host_.run_until_idle());
  EXPECT_EQ(host_.output(1), job);
}

TEST_F(LinePath, CodePageTextPassesUnchanged) {
  host_.feed(0, "Caf\x82\n");
  ASSERT_TRUE(host_.run_until_idle());
  EXPECT_EQ(host_.output(1), "Caf\x82\n");
}

}  // namespace

namespace {

TEST_F(LinePath, TableAnswerReachesThePosExactlyOnce) {
  host_.feed(0, "\x1dI\x01" "A\n");
  ASSERT_TRUE(host_.run_until_idle());
  EXPECT_EQ(host_.output(0), "\x20");
  EXPECT_EQ(host_.output(1), "A\n");
}

}  // namespace

namespace {

// A host whose registry asks for POS bypass before the engine starts.
TEST(PosBypass, PosAndPrinterAreMirroredAsTheyCome) {
  enginehost::EngineHost host;
  std::filesystem::create_directories(host.data_dir() + "registry");
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "registry/printer.pos_bypass", std::string("Ptrue\0", 6)));
  std::string image = imagebuild::build_image({{"/control.rfs", escpos::receipt_printer_table()}});
  std::filesystem::create_directories(host.data_dir() + "data");
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(image, 1)));
  host.start();
  const std::string job = std::string("A\0B\n", 4) + "\x10\x04\x01" + receipts::partial_cut(0);
  host.feed(0, job);
  host.feed(1, "\x12");
  ASSERT_TRUE(host.run_until_idle());
  EXPECT_EQ(host.output(1), job) << "the POS stream reaches the printer untouched, NULs and polls included";
  EXPECT_EQ(host.output(0), "\x12") << "printer replies reach the POS as they come";
}

}  // namespace
