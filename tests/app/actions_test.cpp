// Action lists carried out inside the engine linked into this test: copies,
// random groups, special and extended actions, and lists that lie.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/blocks/blocks.h"
#include "app/logger.h"
#include "app/road/linebuff.h"
#include "app/trigger/actions.h"
#include "app/trigger/trigactions.h"
#include "app/trigger/trigfired.h"
#include "bsp/heap.h"
#include "common/bytes.h"
#include "common/in_process_engine.h"
#include "common/trigger_file.h"
#include "support/blob.h"

namespace {

namespace tf = trigger_file;

const uint8_t *list_of(const std::string &actions) { return reinterpret_cast<const uint8_t *>(actions.data()); }

class Actions : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    blocklist_empty(&blocklist);
    trigger_clear();
  }
  void TearDown() override {
    blocklist_empty(&blocklist);
    trigger_clear();
  }
  static void run(const std::string &actions, uint8_t copies, int qty = 1, int32_t value = 0) {
    bool eop = false, scan = false;
    processActions(nullptr, list_of(actions), copies, nullptr, &eop, nullptr, false, &scan, qty, value, false);
  }
  static int blocks_with_id(uint32_t id) {
    int n = 0;
    for (int i = 0; i < blocklist.count; ++i) n += blocklist.list[i].id == id;
    return n;
  }
};

TEST_F(Actions, CopiesRepeatBlocksButNotSpecialOrExtendedActions) {
  forceQty(9, 0, 0);
  run(tf::actions({tf::after_block(1), tf::ext_action(eaQtyTransfer, le16_bytes(9))}), 3, 2, 150);
  EXPECT_EQ(blocks_with_id(1), 3);
  int qty = 0, contrib = 0;
  int32_t value = 0;
  getTrigData(9, &qty, &value, &contrib);
  EXPECT_EQ(qty, 2) << "the quantity moved once";
  EXPECT_EQ(value, 150);
}

TEST_F(Actions, EachRandomGroupPrintsOneBlockInTheFirstCopyOnly) {
  const std::string list = tf::actions({tf::after_block(1, 20), tf::after_block(2, 20), tf::after_block(3, 20),
                                        tf::before_block(4, 21), tf::before_block(5, 21)});
  for (int round = 0; round < 20; ++round) {
    blocklist_empty(&blocklist);
    run(list, 2);
    ASSERT_EQ(blocklist.count, 2) << "one of each group, and none in the second copy";
    EXPECT_LE(blocklist.list[0].id, 3u);
    EXPECT_GE(blocklist.list[1].id, 4u);
    EXPECT_EQ(blocklist.list[0].rescode, 0) << "the chosen block always prints";
    EXPECT_EQ(blocklist.list[1].pos, bpBefore);
  }
}

TEST_F(Actions, ListsThatLieAboutTheirLengthsAreReadOnlyWithinThemselves) {
  // An extended action claiming more data than its list holds ends the walk there.
  std::string items = tf::after_block(1).bytes + std::string("\x07\xF0\xFF\x02", 4) + tf::after_block(2).bytes;
  std::string list = le16_bytes(static_cast<uint16_t>(items.size())) + items;
  run(list, 1);
  EXPECT_EQ(blocks_with_id(1), 1);
  EXPECT_EQ(blocks_with_id(2), 0);
  // A count shorter than the items: the item cut by it is not read.
  std::string cut = tf::actions({tf::after_block(3), tf::after_block(4)});
  put_le16_at(cut, 0, 6);
  run(cut, 1);
  EXPECT_EQ(blocks_with_id(3), 1);
  EXPECT_EQ(blocks_with_id(4), 0);
  EXPECT_EQ(sum_status_outputs(list_of(list), 0), 0) << "a list cut short counts nothing";
}

TEST_F(Actions, ResultCodesWithoutAValueServiceAnswer) {
  EXPECT_TRUE(testResCode(0));
  for (uint8_t code = 1; code <= 30; ++code) EXPECT_FALSE(testResCode(code)) << int{code};
  EXPECT_STREQ(result_code_name(18), "LOY_REDEEM_PTS_REQD");
  EXPECT_STREQ(result_code_name(25), "");
}

std::string heap_dump(int skip) {
  testing::internal::CaptureStdout();  // the debug port writes to the process's output
  filter_dump_heap(skip);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string dump_line(const void *block, uint32_t size, const std::string &rest) {
  char head[32];
  std::snprintf(head, sizeof head, "%x %u ", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)), size);
  return head + rest + "\r\n";
}

// One line a live block: its address, size and tag; a parser block with its
// text, script blocks left out, and the first `skip` blocks not shown.
// With printer lines in the log's flags, each line's text is logged as one
// record of its own type, cut where the record's room ends.
TEST_F(Actions, LinesAreLoggedWhenTheLogTakesPrinterLines) {
  const int flags = logger_get_flags();
  const auto logged = [](const std::u16string &text) {
    line_t &line = linebuffLine();
    line.linebuff.cnt = 0;
    wbuffer_add_block(&line.linebuff, reinterpret_cast<const xwchar_t *>(text.data()),
                      static_cast<uint16_t>(text.size()));
    const std::string before(reinterpret_cast<const char *>(blob_data()), blob_used());
    bool eop = false;
    processline(0, 1, false, &line.linebuff, &eop);
    line.linebuff.cnt = 0;
    const std::string after(reinterpret_cast<const char *>(blob_data()), blob_used());
    std::string records;  // type and text of each record added
    for (size_t at = before.size(); after.compare(0, before.size(), before) == 0 &&
                                    at + LOGGER_ENTRY_HEADER_SIZE <= after.size();) {
      const size_t len = static_cast<uint8_t>(after[at + 5]) | static_cast<uint8_t>(after[at + 6]) << 8;
      if (after[at] == LOG_PRN_INPUT) records += "[" + after.substr(at + LOGGER_ENTRY_HEADER_SIZE, len) + "]";
      at += LOGGER_ENTRY_HEADER_SIZE + len;
    }
    return records;
  };
  logger_set_flags(LOG_F_STATUS);
  EXPECT_EQ(logged(u"Milk 1.15"), "");
  logger_set_flags(LOG_F_STATUS | LOG_F_PRN);
  EXPECT_EQ(logged(u"Milk 1.15"), "[Milk 1.15]");
  EXPECT_EQ(logged(u"Caf\u00e9 \u20ac2"), "[Caf\xC3\xA9 \xE2\x82\xAC" "2]");
  EXPECT_EQ(logged(u""), "") << "an empty line leaves no record";
  logger_set_flags(flags);
}

TEST_F(Actions, HeapDumpListsTheLiveBlocks) {
  void *kept = heap_alloc(123, "test.kept");
  void *freed = heap_alloc(77, "test.freed");
  heap_free(freed, "test.freed");
  void *script = heap_alloc(5, "scriptlet/scriptlet.cpp:1");
  const std::u16string text = u"TOTAL 12.50";
  void *parsed = heap_alloc(static_cast<uint32_t>(text.size() * 2), "app/parser.cpp:1");  // no terminator
  std::memcpy(parsed, text.data(), text.size() * 2);

  const std::string all = heap_dump(0);
  EXPECT_EQ(all.rfind("Heap dump -- Skip 0\r\n", 0), 0u);
  EXPECT_NE(all.find(dump_line(kept, 123, "test.kept")), std::string::npos) << all;
  EXPECT_NE(all.find(dump_line(parsed, 22, "app/parser.cpp:1 TOTAL 12.50")), std::string::npos) << all;
  EXPECT_EQ(all.find("test.freed"), std::string::npos);
  EXPECT_EQ(all.find("scriptlet"), std::string::npos);

  const std::string skipped = heap_dump(2);
  const size_t listed = all.find("\r\n") + 2;
  size_t second = all.find("\r\n", all.find("\r\n", listed) + 2) + 2;
  EXPECT_EQ(skipped, "Heap dump -- Skip 2\r\n" + all.substr(second)) << "the two oldest blocks left out";

  for (void *p : {kept, script, parsed}) heap_free(p, "test");
}

}  // namespace
