// The application's handling of a new configuration image and of the state
// reply, inside the engine linked into this test.
#include <gtest/gtest.h>

#include <string>

#include "app/app.h"
#include "app/config/config.h"
#include "app/logger.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/road/preparse.h"
#include "common/bytes.h"
#include "common/escpos_table.h"
#include "common/in_process_engine.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "support/upgrade.h"

namespace {

using namespace std::string_literals;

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

TEST(AppPoll, NewImageWaitsForPosBytesThePreParserHolds) {
  auto &host = in_process_engine();
  host.use_exports(linked_exports());  // the host's steps run the engine of this program
  auto store = [&](uint32_t id, uint32_t version) {
    std::string image = imagebuild::build_image(
        {{"/control.rfs", escpos::receipt_printer_table()}, {"/configid.rfs", le32_bytes(id)}});
    ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(image, version)));
    upgrade_config_stored();
  };
  store(50, 5);
  host.run_for(100);
  ASSERT_STREQ(config_id(), "50");

  host.output(1).clear();
  host.feed(0, "Milk 1.15\n");
  host.run_for(100);
  ASSERT_TRUE(pp_holds_input()) << "the line is held back for the smart cut";
  store(51, 6);
  host.run_for(100);
  EXPECT_STREQ(config_id(), "50") << "not while the line waits";

  host.run_until_idle();
  EXPECT_NE(host.output(1).find("Milk 1.15"), std::string::npos);
  EXPECT_STREQ(config_id(), "50") << "not within the receipt";
  host.feed(0, "\x1dV\x00"s);
  host.run_for(6000);  // past the quiet time after which the receipt side counts as idle
  EXPECT_EQ(host.output(1), "Milk 1.15\n\x1dV\x00"s);
  EXPECT_STREQ(config_id(), "51");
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
