// Status polls through the loaded engine, with the fixture control table in
// its stored configuration image and the printer model on stream 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/escpos_table.h"
#include "common/receipts.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "enginehost/printer_model.h"
#include "imagebuild/imagebuild.h"

namespace {

namespace fs = std::filesystem;
using enginehost::EngineHost;
using enginehost::PrinterModel;
using namespace std::string_literals;

const std::string dle_eot_1 = "\x10\x04\x01";
constexpr uint32_t POLL_REPLY_WAIT_MS = 10000;  // how long the engine waits for the printer's reply

class StatusPollsOnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("status-polls-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    std::string image = imagebuild::build_image({{"/control.rfs", escpos::receipt_printer_table()}});
    ASSERT_TRUE(enginehost::write_file(dir_ / "data" / "config.img", imagebuild::stored_config(image, 1)));
    host_ = std::make_unique<EngineHost>(enginehost::Options{.data_dir = dir_.string() + "/"});
    host_->start();
    host_->attach_printer(printer_);
  }
  void TearDown() override {
    host_.reset();
    fs::remove_all(dir_);
  }
  // What reached the POS while `bytes` were handled.
  std::string run(const std::string &bytes) {
    size_t before = host_->output(0).size();
    host_->feed(0, bytes);
    EXPECT_TRUE(host_->run_until_idle(1500));
    return host_->output(0).substr(before);
  }

  fs::path dir_;
  PrinterModel printer_;
  std::unique_ptr<EngineHost> host_;
};

TEST_F(StatusPollsOnEngine, PrinterAnswersTheFirstPollTheCacheTheSecond) {
  EXPECT_EQ(run(dle_eot_1), "\x12");
  EXPECT_EQ(printer_.polls().size(), 1u);
  printer_.set_state({.drawer_open = true});
  EXPECT_EQ(run(dle_eot_1), "\x12") << "the cached answer, not the printer's new one";
  // An answer in use is refreshed while the engine is idle, without a word to the POS.
  EXPECT_EQ(printer_.polls().size(), 2u);
  EXPECT_EQ(host_->output(1), dle_eot_1 + dle_eot_1);
  EXPECT_EQ(run(dle_eot_1), "\x16") << "the refreshed answer";
}

TEST_F(StatusPollsOnEngine, PrinterThatIsOffLeavesThePosWithoutAnswer) {
  printer_.settings().never_answer = true;
  EXPECT_EQ(run(dle_eot_1), "");
  host_->run_for(POLL_REPLY_WAIT_MS);  // the engine gives the reply up, and the cache is free
  EXPECT_EQ(run(dle_eot_1), "") << "nothing was cached";
  host_->run_for(POLL_REPLY_WAIT_MS);
  EXPECT_EQ(printer_.polls().size(), 2u) << "each poll went to the printer";
  printer_.settings().never_answer = false;
  EXPECT_EQ(run(dle_eot_1), "\x12") << "the cache is free again";
}

TEST_F(StatusPollsOnEngine, ReceiptReachesThePrinterAndPollsAreAnswered) {
  std::string job = receipts::plain_receipt() + dle_eot_1;
  EXPECT_EQ(run(job), "\x12");
  EXPECT_EQ(host_->output(1).size(), job.size()) << "every byte once";
}

// The engine's POS-side transmit ring holds 64 bytes; answers beyond it wait.
TEST_F(StatusPollsOnEngine, FullReplyRingLosesNoAnswer) {
  const std::string fake_poll = "\x1dI\x01";  // answered by the engine itself
  host_->refuse_stream(0, true);
  for (int i = 0; i < 100; ++i) {
    host_->feed(0, fake_poll);
    host_->step();
  }
  host_->refuse_stream(0, false);
  EXPECT_TRUE(host_->run_until_idle());
  EXPECT_EQ(host_->output(0), std::string(100, '\x20'));
}

}  // namespace
