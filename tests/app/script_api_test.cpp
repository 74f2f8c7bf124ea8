// The scripts' engine surface, called the way the script libraries call it,
// inside the engine linked into this test and served by its host: print jobs
// from GUIDs, transaction fields, events and the host's windows.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/script_api.h"
#include "host_messages.h"

namespace {

using host_messages::EngineSetup;
namespace tf = trigger_file;

constexpr uint8_t EVENT_TRIGGER = 12;  // the trigger kind an event name selects

// Blocks a script names by GUID: plain text, a field of the job's parameters
// ("who"), and the block an event prints.
EngineSetup setup() {
  EngineSetup s;
  s.blocks = {{1, "[ONE]"},
              {2, std::string("[\xFF\x00who\x00]", 8), "", BLOCK_ESCAPED},
              {3, "[EVENT]"}};
  s.guids = {"{ONE}", "{WHO}", "{EVENT}"};
  s.triggers = {tf::with_kind(EVENT_TRIGGER, 1, u"SCRIPT_EVENT", {tf::after_block(3)})};
  return s;
}

// An action list of block items, as print.guid builds it: the items' byte
// count, the items, a 0.
std::vector<uint8_t> job_of(const std::vector<uint16_t> &blocks) {
  std::vector<uint8_t> list(TRIGACTIONS_HEADER_SIZE);
  for (uint16_t id : blocks)
    list.insert(list.end(), {taAfterBlock, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0});
  const size_t items = list.size() - TRIGACTIONS_HEADER_SIZE;
  EXPECT_EQ(items, blocks.size() * TA_BLOCK_ITEM_SIZE);
  list[0] = static_cast<uint8_t>(items);
  list[1] = static_cast<uint8_t>(items >> 8);
  list.push_back(0);
  return list;
}

// Every entry of a field table in order, as tran.get_fields lists them.
std::vector<std::pair<std::string, std::string>> entries(const vtable_t *table) {
  std::vector<std::pair<std::string, std::string>> out;
  vtable_entry_t e;
  for (int i = 0; i < vtable_size(table) && vtable_fetch(table, &e, i) == 0; ++i) out.emplace_back(e.key, e.utf8);
  return out;
}

using ScriptApi = host_messages::HostMessages;

TEST_F(ScriptApi, AJobOfGuidsPrintsItsBlocksInOrderWithItsParameters) {
  start(setup(), true);
  ASSERT_EQ(find_guid("{WHO}"), 2);
  ASSERT_EQ(find_guid("{ONE}"), 1);
  EXPECT_EQ(find_guid("{NONE}"), 0);
  EXPECT_STREQ(get_guid(2).guid, "{WHO}");
  EXPECT_STREQ(get_guid(9).guid, NO_GUID.guid) << "what an unknown script is logged as";

  vtable_t *params = vtable_create();
  ASSERT_EQ(vtable_set_utf8(params, "who", "Ann", 0), 0);
  ASSERT_TRUE(filterIdle());
  ASSERT_TRUE(receiptAddJob(job_of({2, 1}).data(), params, true));
  vtable_destroy(params);  // the job keeps its own copy
  EXPECT_FALSE(filterIdle()) << "a queued job keeps the engine busy";

  ASSERT_TRUE(host_->run_until_idle());
  EXPECT_EQ(printed(), "[Ann][ONE]");
  EXPECT_TRUE(filterIdle());
}

TEST_F(ScriptApi, TransactionFieldsAreReadBackByTableAndRolledBackByLevel) {
  start(setup(), true);
  trandata_put_utf8_utf8("card", "1111", false, false, -1);
  trandata_put_utf8_utf8("card", "2222", false, true, -1);  // multi: a second instance
  trandata_put_utf8_utf8("total", "9.99", true, false, -1);
  trandata_put_utf8_utf8("total", "5.00", true, false, -1);  // not multi: replaces
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries(trandata_asynch_fields()), (Fields{{"card", "1111"}, {"card", "2222"}}));
  EXPECT_EQ(entries(trandata_printed_fields()), (Fields{{"total", "5.00"}}));

  trandata_clear_receipt();  // PRINTED_DATA
  EXPECT_EQ(entries(trandata_printed_fields()), Fields{});
  EXPECT_EQ(entries(trandata_asynch_fields()).size(), 2u);
  trandata_clear();  // ALL
  EXPECT_EQ(entries(trandata_asynch_fields()), Fields{});
}

TEST_F(ScriptApi, EventsAndHostWindowsReachTheirTriggersAndTheHost) {
  start(setup(), true);
  filter_event("SCRIPT_EVENT");
  ASSERT_TRUE(host_->run_until_idle());
  EXPECT_EQ(printed(), "[EVENT]");

  const std::string text = "Total \xE2\x82\xAC" "5";
  filter_render_block(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int>(text.size()), "{RENDER}");
  ASSERT_FALSE(host_->rendered_texts().empty());
  EXPECT_EQ(host_->rendered_texts().back(), u"Total \u20AC5");

  set_alert_image("{ONE}", "tok");
  display_alert_image(1, 3, 500, "tok", 1);
  ASSERT_EQ(host_->alert_images().size(), 1u);
  EXPECT_EQ(host_->alert_images()[0].guid, "{ONE}");
  ASSERT_EQ(host_->alert_displays().size(), 1u);
  EXPECT_EQ(host_->alert_displays()[0].index_end, 3);
  EXPECT_EQ(host_->alert_displays()[0].cancel_btn, 1);
}

}  // namespace
