// A new configuration image reaching the receipt filter, inside the engine
// linked into this test: its download block, then the ready event.
#include <gtest/gtest.h>

#include <string>

#include "app/blocks/datablocks.h"
#include "app/trigger/trigger.h"
#include "bsp/slave_if.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/in_process_engine.h"
#include "common/trigger_file.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "support/upgrade.h"

namespace {

namespace tf = trigger_file;

// The linked engine served as its host would: a service call every 25 ms.
void run_for(uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += 25) {
    slaveservice();
    in_process_engine().advance(25);
  }
}

TEST(FilterNewConfig, DownloadBlockPrintsOnceThenReadyFollowsWhenItHasDrained) {
  auto &host = in_process_engine();
  run_for(1000);
  const std::string image = imagebuild::build_image(
      {{"/control.rfs", escpos::receipt_printer_table()},
       {"/data.rfs", config_files::data_file({{1, "[RDY]"}, {2, "[DL]", "", BLOCK_DOWNLOAD}})},
       {"/trigger.rfs", tf::file({tf::with_kind(tkevent, 1, u"SYS_READY", {tf::after_block(1)})})}});
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(image, 5)));
  host.output(1).clear();
  const size_t events_before = host.events().size();
  upgrade_config_stored();

  run_for(7000);
  EXPECT_EQ(host.output(1), "[DL]");
  ASSERT_EQ(host.events().size(), events_before + 1);
  EXPECT_EQ(host.events().back(), 1) << "the host closes its alert windows";
  run_for(2000);
  EXPECT_EQ(host.output(1), "[DL][RDY]") << "ready 8 s after the download block went out";
  run_for(10000);
  EXPECT_EQ(host.output(1), "[DL][RDY]");
}

}  // namespace
