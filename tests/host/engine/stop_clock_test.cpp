// A stop in order passes the engine's clock on past the print road's waits,
// so that the last lines it holds back come out; script timers do not ride
// along. Timers due 5 s and 15 s after the stop neither store their values
// nor print a block after the last receipt's cut, while a timer already due
// ran as it should.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <string>

#include "app/blocks/datablocks.h"
#include "app/trigger/trigger.h"
#include "common/config_files.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "engine_fixture.h"
#include "engine_terminal.h"
#include "host/core/global.h"
#include "terminal_test.h"

namespace {

namespace fs = std::filesystem;
namespace tf = trigger_file;
using hosttest::pumped_until;
using hosttest::read_file;

constexpr char kArmTimers[] =
    "timer.set('now', 1, function() tran.set_persistent('timer-now', 'ran') end) "
    "timer.set('in-5s', 5000, function() tran.set_persistent('timer-5s', 'ran') end) "
    "timer.set('in-15s', 15000, function() tran.set_persistent('timer-15s', 'ran') env.event('LATE') end)";

class StopClock : public hosttest::terminal_test {
 protected:
  void SetUp() override {
    hosttest::write_engine_config(box_.data_dir(), {
        {"/trigger.rfs", tf::file({tf::text(1, u"ARM", {tf::after_block(1)}),
                                   tf::with_kind(tkevent, 2, u"LATE", {tf::after_block(2)})})},
        {"/data.rfs", config_files::data_file({{1, kArmTimers, "", boDataKindScript}, {2, "[LATE BLOCK]\n"}})},
    });
    ASSERT_NO_FATAL_FAILURE(start_terminal());
  }

  bool stored(const char *name) const { return fs::exists(box_.data_dir() / "var" / name); }

  QApplication &app_ = (global_init({}), hosttest::ensure_gui_application());
};

TEST_F(StopClock, ScriptTimersNotYetDueDoNotRunAtTheStop) {
  const std::string job = receipts::receipt({"Milk 1.15", "ARM", "TOTAL 1.15"});
  pos_.write(job);
  ASSERT_TRUE(printed(receipts::partial_cut(0)));
  ASSERT_TRUE(pumped_until([&] { return stored("timer-now"); })) << "a timer that is due runs";

  main_.reset();  // the stop in order, with its pass of the print road's waits
  const std::string output = read_file(printer_file_);
  EXPECT_EQ(output.find("[LATE BLOCK]"), std::string::npos) << "nothing after the last cut";
  EXPECT_FALSE(stored("timer-5s"));
  EXPECT_FALSE(stored("timer-15s"));
}

}  // namespace
