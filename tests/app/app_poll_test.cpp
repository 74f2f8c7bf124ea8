// The application's handling of a new configuration image and of the state
// reply, inside the engine linked into this test.
#include <gtest/gtest.h>

#include <string>

#include "app/app.h"
#include "app/config/config.h"
#include "app/logger.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "common/bytes.h"
#include "common/escpos_table.h"
#include "common/in_process_engine.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "support/upgrade.h"

namespace {

TEST(AppPoll, NewImageIsAppliedBeforeTheReceiptSideReadsConfiguration) {
  auto &host = in_process_engine();
  std::string image = imagebuild::build_image({{"/configid.rfs", le32_bytes(42)}});
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(image, 3)));

  app_poll();
  EXPECT_STRNE(config_id(), "42") << "written but not yet announced";

  upgrade_config_stored();
  std::string id_seen_by_devmgr;
  host.on_track = [&](std::string_view marker) {
    if (marker == "app: devmgr poll") id_seen_by_devmgr = config_id();
  };
  app_poll();
  host.on_track = nullptr;
  EXPECT_EQ(id_seen_by_devmgr, "42");
  EXPECT_EQ(upgrade_config_version(), 3u);
  EXPECT_EQ(upgrade_new(UPGRADE_TYPE_CONFIG), 0);
}

TEST(AppPoll, NewImageBringsItsControlTableAndCodePages) {
  auto &host = in_process_engine();
  EXPECT_EQ(findCmd(acJISEnable), nullptr) << "started without an image";
  app_poll();  // the filter's first call: from then on it is idle
  std::string image = imagebuild::build_image({{"/control.rfs", escpos::receipt_printer_table()},
                                               {"/uc_437", escpos::pc437_char_table()}});
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(image, 4)));
  upgrade_config_stored();
  app_poll();

  ASSERT_NE(findCmd(acJISEnable), nullptr);
  uint8_t chars[2];
  uint16_t len = 0, page = 0, region = 0;
  uint8_t flags = 0;
  char_translate(0x00E9, chars, &len, sizeof chars, &page, &region, &flags);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(chars[0], 0x82);
}

TEST(AppPoll, StateReplySetsLoggerFlagsFromItsDebugMember) {
  in_process_engine();
  struct Case {
    object_t *debug;
    int flags_after;
  };
  const Case cases[] = {
      {object_new_string("0x48"), 72}, {object_new_integer(0), 72}, {object_new_string("010"), 8},
      {object_new_map(), -1},          {object_new_long(5), 5},
  };
  logger_set_flags(LOG_F_STATUS);
  for (const Case &c : cases) {
    object_t *graph = object_new_map();
    object_map_add(graph, "debug", c.debug);
    app_state_callback(nullptr, graph);
    EXPECT_EQ(logger_get_flags(), c.flags_after);
    object_destroy(graph);
  }
  app_state_callback(nullptr, nullptr);
  EXPECT_EQ(logger_get_flags(), 5);
}

}  // namespace
