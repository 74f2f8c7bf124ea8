// The printer model behind the real engine: a POS job goes in on stream 0,
// the engine hands it to the printer on stream 1, and the printer's replies
// travel back through the engine to the POS.
#include <gtest/gtest.h>

#include <string>

#include "common/receipts.h"
#include "enginehost/engine_host.h"
#include "enginehost/printer_model.h"

namespace {

using enginehost::EngineHost;
using enginehost::PrinterModel;
using enginehost::PrinterState;
using namespace std::string_literals;

class PrinterOnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.start();
    host_.attach_printer(printer_);
  }
  // What reached the POS while the job ran.
  std::string run(const std::string &job) {
    size_t before = host_.output(0).size();
    host_.feed(0, job);
    EXPECT_TRUE(host_.run_until_idle());
    return host_.output(0).substr(before);
  }
  EngineHost host_;
  PrinterModel printer_;
};

TEST_F(PrinterOnEngine, PolledReceiptGetsEveryReplyAtThePos) {
  std::string job = receipts::polled_receipt();
  EXPECT_EQ(run(job), "\x12\x12\x12\x12\x12\x16");  // ready; the last poll follows the drawer kick
  EXPECT_EQ(host_.output(1), job);
  ASSERT_EQ(printer_.polls().size(), 6u);
  EXPECT_EQ(printer_.polls().front().bytes, "\x10\x04\x01");
  EXPECT_EQ(printer_.replies().size(), 6u);
  EXPECT_TRUE(printer_.state().drawer_open);
}

TEST_F(PrinterOnEngine, StatusRepliesFollowTheState) {
  struct Case {
    const char *name;
    PrinterState state;
    std::string polls;
    std::string replies;
  };
  const std::string eot_all = "\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04";
  const std::string gs_r_all = "\x1dr\x01\x1dr\x02\x1dr\x31\x1dr\x32";
  const Case cases[] = {
      {"ready", {}, eot_all + gs_r_all, "\x12\x12\x12\x12\0\0\0\0"s},
      {"drawer open", {.drawer_open = true}, eot_all + gs_r_all, "\x16\x12\x12\x12\0\x01\0\x01"s},
      {"paper near end", {.paper_near_end = true}, eot_all + gs_r_all, "\x12\x12\x12\x1e\x03\0\x03\0"s},
      {"paper out", {.paper_near_end = true, .paper_out = true}, eot_all + gs_r_all,
       "\x1a\x32\x12\x7e\x0f\0\x0f\0"s},
      {"cover open", {.cover_open = true}, eot_all, "\x1a\x16\x12\x12"},
      {"cutter jammed", {.cutter_error = true}, eot_all, "\x1a\x52\x1a\x12"},
      {"no such status", {}, "\x10\x04\x00\x10\x04\x05\x1dr\x03"s, ""},
  };
  for (const Case &c : cases) {
    printer_.set_state(c.state);
    EXPECT_EQ(run(c.polls), c.replies) << c.name;
  }
}

TEST_F(PrinterOnEngine, PollLookingBytesInsideCommandsAreNotPolls) {
  const std::string poll = "\x10\x04\x01";
  struct Case {
    const char *name;
    std::string job;
  };
  const Case cases[] = {
      {"raster image data", receipts::raster_image(64, 40, poll)},
      {"column image data", receipts::column_image(30, "\x10\x04\x02\x1dr\x01")},
      {"QR code data", receipts::qr_code(poll + "\x1dr\x01")},
      {"barcode data", "\x1dk\x49\x05{B\x10\x04\x01"s},
      {"NUL-terminated barcode data", "\x1dk\x04\x10\x04\x01*\0"s},
      {"a parameter", "\x1b!\x10\x04\x01\n"s},
      {"logo receipt", receipts::logo_receipt()},
      {"long receipt", receipts::long_receipt()},
  };
  for (const Case &c : cases) {
    size_t polls = printer_.polls().size();
    // The genuine poll after the command shows the reader is back in step.
    EXPECT_EQ(run(c.job + poll), "\x12") << c.name;
    EXPECT_EQ(printer_.polls().size(), polls + 1) << c.name;
  }
}

TEST_F(PrinterOnEngine, PrinterThatIsOffNeverAnswers) {
  printer_.settings().never_answer = true;
  EXPECT_EQ(run(receipts::polled_receipt()), "");
  EXPECT_EQ(printer_.polls().size(), 6u);
  EXPECT_TRUE(printer_.replies().empty());
}

TEST_F(PrinterOnEngine, ReplyWaitsForItsDelayOnTheFakeClock) {
  constexpr uint32_t delay = 2010;  // longer than run_until_idle's quiet time, off the 25 ms step
  printer_.settings().reply_delay_ms = delay;
  EXPECT_EQ(run(receipts::status_poll_dle_eot(1)), "\x12");
  ASSERT_EQ(printer_.replies().size(), 1u);
  uint32_t waited = printer_.replies().front().at - printer_.polls().front().at;
  EXPECT_GE(waited, delay);
  EXPECT_LT(waited, delay + 25);
}

TEST_F(PrinterOnEngine, AutomaticStatusBackReportsEnabledChanges) {
  EXPECT_EQ(run(receipts::enable_asb(0x0F)), "\x10\0\0\0"s);  // enabling reports the present state
  printer_.set_state({.paper_near_end = true});
  EXPECT_EQ(run(""), "\x10\0\x03\0"s);
  printer_.set_state({.paper_near_end = true, .cover_open = true});
  EXPECT_EQ(run(""), "\x38\0\x03\0"s);

  EXPECT_EQ(run(receipts::enable_asb(0x01)), "\x38\0\x03\0"s);  // the drawer only
  printer_.set_state({.cover_open = true});
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run(receipts::drawer_kick()), "\x3c\0\0\0"s);

  EXPECT_EQ(run(receipts::enable_asb(0)), "");
  printer_.set_state({});
  EXPECT_EQ(run(""), "");
}

}  // namespace
