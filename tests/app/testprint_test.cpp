// The engine's own prints as a user asks for them: a slave command sent as
// keyboard input, the print on the promotion port (here the receipt
// printer), and the receipt road reading again afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/in_process_engine.h"
#include "app/blocks/datablocks.h"
#include "app/config/config.h"
#include "app/logger.h"
#include "app/trigger/trigactions.h"
#include "app/trigger/trigger.h"
#include "bsp/byteorder.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "common/wall_clock.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "net/linked_engine.h"
#include "net/service_wire.h"

namespace {

using config_files::Block;
namespace tf = trigger_file;

const std::string CUT = std::string("\n\n\n\n\n\x1d" "VB") + '\0';  // printCut with the engine's cut command
const std::string DASHES = "----------------------------------------\r\n";
const std::string SITE_HEAD = DASHES + "-- SITE CONTROLLER DATA\r\n";
constexpr uint32_t ENGINE_ID = 7;
constexpr uint32_t PRINT_LIMIT_STEPS = 4000;  // 100 s of engine time

struct PrintSetup {
  std::vector<tf::Trigger> triggers;
  std::vector<Block> blocks;
  std::vector<std::string> guids;
  config_files::System system;
  bool code_pages = true;
  std::vector<std::pair<std::string, std::string>> params;
  std::string data_rfs, trigger_rfs;  // when set: these files as they are, in place of blocks and triggers
};

std::string le32_bytes(uint32_t n) {
  std::string out(4, '\0');
  put_le32(reinterpret_cast<uint8_t *>(out.data()), n);
  return out;
}

// Where each of `parts` is found in `text`, in order; npos for the first
// one missing or out of order.
size_t in_order(const std::string &text, const std::vector<std::string> &parts, std::string *missing) {
  size_t at = 0;
  for (const std::string &p : parts) {
    const size_t found = text.find(p, at);
    if (found == std::string::npos) {
      *missing = p;
      return std::string::npos;
    }
    at = found + p.size();
  }
  return at;
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class TestPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = utc(2026, 12, 14, 10, 30, 5);
    rtc_set_wall_clock(fake_wall_clock);
  }
  void TearDown() override {
    host_.reset();
    rtc_set_wall_clock(nullptr);
  }

  // `linked`: the engine linked into the test, so that its clock is the
  // fake one and the test can log an error the way a module does (once per
  // process: the linked engine's state lives on after it stops).
  void start(const PrintSetup &s, bool linked = false) {
    enginehost::Options options;
    options.pos_id = ENGINE_ID;
    host_.reset();
    host_ = std::make_unique<enginehost::EngineHost>(options);
    if (linked) {
      host_->use_exports(linked_exports());
    }
    std::vector<std::pair<std::string, std::string>> files = {
        {"/control.rfs", escpos::receipt_printer_table()},
        {"/system.rfs", config_files::system_file(s.system)},
        {"/configid.rfs", le32_bytes(4321)},
        {"/trigger.rfs", s.trigger_rfs.empty() ? tf::file(s.triggers) : s.trigger_rfs},
        {"/data.rfs", s.data_rfs.empty() ? config_files::data_file(s.blocks) : s.data_rfs},
        {"/guids.rfs", config_files::guids_file(s.guids)},
        {"/params.rfs", config_files::params_file(s.params)},
    };
    if (s.code_pages) files.emplace_back("/um_437", escpos::pc437_map_table());
    std::filesystem::create_directories(host_->data_dir() + "data");
    ASSERT_TRUE(enginehost::write_file(host_->data_dir() + "data/config.img",
                                       imagebuild::stored_config(imagebuild::build_image(files), 1)));
    host_->start();
    ASSERT_TRUE(host_->run_until_idle());
    host_->output(1).clear();
  }

  // Sends the slave command that asks for a print.
  void request(const std::string &command) {
    host_->output(1).clear();
    mark_ = host_->track_markers().size();
    host_->slave().slave_pos_send(1, reinterpret_cast<const uint8_t *>(command.data()),
                                  static_cast<uint16_t>(command.size()));
  }

  // Runs until the filter has finished the print, waited after it and
  // reads the POS again; the printer's bytes since the request.
  std::string finish() {
    bool printed = false, reading = false;
    for (uint32_t i = 0; i < PRINT_LIMIT_STEPS && !reading; ++i) {
      host_->step();
      const auto &m = host_->track_markers();
      for (size_t k = mark_; k < m.size(); ++k) {
        if (m[k] == "Filter State=25") printed = true;
        if (printed && m[k] == "Filter State=0") reading = true;
      }
      mark_ = m.size();
    }
    EXPECT_TRUE(reading) << "the print did not finish";
    return host_->output(1);
  }

  std::string print(const std::string &command) {
    request(command);
    return finish();
  }

  std::string receipt_out(const std::string &job) {
    host_->output(1).clear();
    host_->feed(0, job);
    EXPECT_TRUE(host_->run_until_idle());
    return host_->output(1);
  }

  std::unique_ptr<enginehost::EngineHost> host_;
  size_t mark_ = 0;
};

using receipts::receipt;

PrintSetup listed_setup() {
  PrintSetup s;
  tf::Trigger total = tf::text(1, u"TOTAL", {tf::prereq(2), tf::or_group(), tf::after_block(1, 1)});
  total.tag = 77;
  total.options = TRIG_OPT_VOUCHER;
  s.triggers = {total, tf::line(2, 3, 0, {tf::special(saFlagDup), tf::value_range(-50, 1999)})};
  // Blocks 2 and 3 in the escape language: a stock field and a named
  // field; a name that the block ends before its NUL.
  s.blocks = {{1, "[A]", "first", 0, 55},
              {2, std::string("Hi \xFF\x8C ok") + std::string("\xFF\0name\0!", 8), "escaped", BLOCK_ESCAPED},
              {3, std::string("x\xFF\0abc", 6), "", BLOCK_ESCAPED},
              {4, "[NEXT]"}};
  s.guids = {"GUID-ONE"};
  s.params = {{"_printer", "TM-T88"}};
  s.system.parse_opts = PARSE_SMART_CUT;
  s.system.product_layout = u"`d a";
  return s;
}

const std::vector<std::string> TITLE = {"\r\n********** Settings *********\r\n", "Tavoly\r\n", "Version 5.0.5\r\n",
                                        "Tavoly ID: 000000000007\r\n", "POS Position 7\r\n", "PRIMARY\r\n",
                                        "Config ID 4321 TM-T88\r\n"};

TEST_F(TestPrint, EachLevelPrintsItsSectionsInOrderAndCuts) {
  struct Case {
    const char *command;
    std::vector<std::string> sections;  // after the title, in order
    std::vector<std::string> absent;
  };
  const std::string trigger_one = "****** Trigger ID 1  Tag 77 ******\r\nText: TOTAL\r\n[REQ 2]<Or>[OUT 1(";
  const std::string block_one = "\r\n****** Block ID 1   Tag 55 ******\r\nGUID: GUID-ONE\r\nfirst\r\n[A]";
  const std::string block_two_head = "\r\n****** Block ID 2   Tag 0 ******\r\n";
  const std::string no_download = "******  No Printer Download Data ******\r\n";
  const Case cases[] = {
      {"/$-SSITE", {SITE_HEAD, "Failed to get report data\r\n"}, {"Trigger ID", "Block ID", "TIME AND DATE"}},
      {"/$-PSLAVE",
       {"Layout: `d a\r\n", "OPT: 0001\r\n", "Smartcut: Min [10] Trig \r\n", "Print Mode ", "Formats:",
        "\r\n" + DASHES + "-- TIME AND DATE\r\n", "UTC MON 14/12/2026  10:30:05\r\n",
        "\r\n" + DASHES + "-- ERROR LOG\r\n", "  Paper jam\r\n", SITE_HEAD,
        DASHES + "-- CHARACTER TRANSLATION TABLES\r\n", "    /um_437\r\n"},
       {"Trigger ID", "Block ID"}},
      {"/$-CONFIG",
       {SITE_HEAD, trigger_one, "*Voucher*\r\n", "****** Trigger ID 2", "Line: 3\r\n<DUP><Value -0.50 19.99>", no_download,
        block_one, block_two_head, "Hi {STOCK2} ok{$name}!", "x{$abc}\r\n****** Block ID 4   Tag 0 ******"},
       {"ERROR LOG"}},
      {"/$-SDIAG",
       {"Logging: ", "Timeout: 512ms\r\n", "Headgap: 3 [6]\r\n", "Line term: 10\r\n", "UPDATE STATUS : ",
        SITE_HEAD},
       {"Trigger ID", "Block ID"}},
      {"/$-ERROR", {"\r\n" + DASHES + "-- ERROR LOG\r\n", "  Paper jam\r\n\r\n", SITE_HEAD}, {"Block ID"}},
      {"/$-SFLSH", {SITE_HEAD, no_download, block_one, block_two_head}, {"Trigger ID", "{STOCK2}"}},
  };
  start(listed_setup(), true);
  logger_error("Paper jam");
  for (const Case &c : cases) {
    const std::string out = print(c.command);
    std::vector<std::string> expected = TITLE;
    expected.insert(expected.end(), c.sections.begin(), c.sections.end());
    std::string missing;
    EXPECT_NE(in_order(out, expected, &missing), std::string::npos) << c.command << ": no " << missing << "\n" << out;
    EXPECT_TRUE(ends_with(out, CUT)) << c.command;
    for (const std::string &a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << c.command << ": " << a;
  }
}

TEST_F(TestPrint, WithoutCodePageTablesTheTableSectionSaysNone) {
  PrintSetup s;
  s.code_pages = false;
  start(s);
  const std::string out = print("/$-PSLAVE");
  EXPECT_NE(out.find(DASHES + "-- CHARACTER TRANSLATION TABLES\r\n   NONE\r\n\r\n" + CUT), std::string::npos) << out;
}

TEST_F(TestPrint, DownloadTestSendsTheBlockAndWaitsBeforeTheBlockList) {
  PrintSetup s;
  s.blocks = {{1, "[A]", "plain"}, {9, "\x1b@LOGO", "a logo to store", BLOCK_DOWNLOAD}};
  start(s);
  const uint32_t before = host_->now();
  const std::string out = print("/$-SFLSH");
  std::string missing;
  EXPECT_NE(in_order(out, {SITE_HEAD, "******  Downloading Block ID 9 ******\r\na logo to store\r\n\x1b@LOGO",
                           "****** Block ID 1", "[A]", "****** Block ID 9", "a logo to store\r\n", CUT},
                     &missing),
            std::string::npos)
      << missing << "\n" << out;
  EXPECT_EQ(out.find("\x1b@LOGO", out.find("****** Block ID 9")), std::string::npos) << "a download block ends at its description";
  EXPECT_GE(host_->now() - before, 8001u);
}

using receipts::count_of;

// Listings far longer than the port's buffer, while the host holds the
// printer's stream for a while: the print waits, and every item arrives.
TEST_F(TestPrint, AListingLongerThanThePortWaitsAndDropsNothing) {
  constexpr int ITEMS = 3000;
  constexpr int PARTS = 1500;
  PrintSetup s;
  s.triggers = {tf::text(1, u"TOTAL", std::vector<tf::Item>(ITEMS, tf::or_group()))};
  std::string escaped;
  for (int i = 0; i < PARTS; ++i) escaped += "ab\xFF\x80";
  s.blocks = {{1, escaped, "long", BLOCK_ESCAPED}};
  start(s);
  host_->refuse_stream(1, true);
  request("/$-CONFIG");
  host_->run_for(3000);
  host_->refuse_stream(1, false);
  const std::string out = finish();
  std::string items;
  for (int i = 0; i < ITEMS; ++i) items += "<Or>";
  std::string shown;
  for (int i = 0; i < PARTS; ++i) shown += "ab{STOCK}";
  EXPECT_NE(out.find("TOTAL\r\n" + items + "\r\n"), std::string::npos);
  EXPECT_EQ(count_of(out, "<Or>"), size_t{ITEMS});
  EXPECT_NE(out.find("long\r\n" + shown), std::string::npos);
  EXPECT_TRUE(ends_with(out, CUT));
}

TEST_F(TestPrint, StoppedDuringAPrintTheEngineKeepsNothingOfIt) {
  PrintSetup s;
  s.triggers = {tf::text(1, u"TOTAL", std::vector<tf::Item>(3000, tf::or_group()))};
  start(s);
  host_->refuse_stream(1, true);
  request("/$-CONFIG");
  host_->run_for(2000);
  host_->stop();
  EXPECT_EQ(host_->live_block_count(), 0u);
}

TEST_F(TestPrint, ReceiptsPrintWholeAfterATestPrint) {
  start(listed_setup());
  const std::string job = receipt({"Milk 1.15", "Bread 2.40"});
  EXPECT_EQ(receipt_out(job), job);
  print("/$-CONFIG");
  EXPECT_EQ(receipt_out(job), job);
}

// The site page over a real link: the controller's report is printed.
TEST(TestPrintSite, TheSitePageShowsTheControllersReport) {
  LinkedEngine e({}, true);
  e.bring_up();
  e.host().output(1).clear();
  const std::string command = "/$-SSITE";
  e.host().slave().slave_pos_send(1, reinterpret_cast<const uint8_t *>(command.data()),
                                  static_cast<uint16_t>(command.size()));
  e.run(500);
  const std::vector<sitepeer::Send> asked = sitepeer::sends_named(e.service_messages, "getReport");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(e.host().output(1).find("SITE CONTROLLER DATA"), std::string::npos) << "the page waits for the report";
  object_t *payload = object_new_map();
  object_map_add_string(payload, "report", "Site 12\r\nAll well");
  e.to_engine(sitepeer::reliable(1, sitepeer::T_SEND_ACK, sitepeer::send_ack(asked[0].trace, 0)));
  e.to_engine(sitepeer::reliable(2, sitepeer::T_RESPONSE, sitepeer::response(asked[0].trace, 0, 1, sitepeer::encoded(payload))));
  e.run(3000);
  const std::string out = e.host().output(1);
  EXPECT_NE(out.find(SITE_HEAD + "Site 12\r\nAll well\r\n"), std::string::npos) << out;
}

// Malformed blocks and action lists in the image: every level still prints
// to its cut and the next receipt prints whole.
TEST_F(TestPrint, RandomBlocksAndActionListsNeverBreakAPrint) {
  std::mt19937 rng(20261214);
  auto bytes = [&](size_t n, bool escapes) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const unsigned r = rng() % 10;
      if (escapes && r == 0)
        out += '\xFF';
      else if (r == 1)
        out += static_cast<char>(0x80 + rng() % 0x80);
      else
        out += static_cast<char>(0x20 + rng() % 0x5F);
    }
    return out;
  };
  const uint8_t flag_choices[] = {0, BLOCK_ESCAPED, BLOCK_DOWNLOAD, BLOCK_SHOW_SIZE, boDataKindRenderText,
                                  BLOCK_ESCAPED | boDataKindRedeem};
  const std::string job = receipt({"Tea 1.00", "Sum 1.00"});
  const char *commands[] = {"/$-SSITE", "/$-PSLAVE", "/$-CONFIG", "/$-SDIAG", "/$-ERROR", "/$-SFLSH"};
  for (int round = 0; round < 30; ++round) {
    PrintSetup s;
    for (uint16_t id = 1; id <= 4; ++id) {
      Block b{id, bytes(rng() % 300, true), bytes(rng() % 60, false)};
      b.flags = flag_choices[rng() % std::size(flag_choices)];
      if (rng() % 3 == 0) b.content += std::string("\xFF\x00", 2) + bytes(rng() % 40, false);  // a name with no end
      s.blocks.push_back(b);
    }
    for (uint16_t id = 1; id <= 3; ++id) {
      std::string list;
      for (int k = rng() % 12; k > 0; --k) {
        if (rng() % 2)
          list += static_cast<char>(rng() % 14);
        else
          list += static_cast<char>(rng());
      }
      // An extended item whose length runs past the list's end.
      if (rng() % 3 == 0) list += std::string("\x08\xF0\x00\x02", 4);
      s.triggers.push_back(tf::text(id, u"TOTAL", {tf::raw(list)}));
    }
    s.triggers.push_back(tf::line(9, 1, 0, {tf::or_group(), tf::time_of_day(600, 1200), tf::day_of_week(0x15),
                                            tf::value_range(-150, 250000), tf::ext_action(eaQtyTransfer, "\x05\x00")}));
    if (round % 2) {
      // Every other image also has bytes of its tables changed, headers included.
      s.data_rfs = config_files::data_file(s.blocks);
      s.trigger_rfs = tf::file(s.triggers);
      for (int k = 0; k < 4; ++k) {
        s.data_rfs[rng() % s.data_rfs.size()] = static_cast<char>(rng());
        s.trigger_rfs[rng() % s.trigger_rfs.size()] = static_cast<char>(rng());
      }
    }
    start(s);
    for (const char *command : commands) {
      const std::string out = print(command);
      EXPECT_TRUE(ends_with(out, CUT)) << "round " << round << " " << command;
    }
    EXPECT_EQ(receipt_out(job), job) << "round " << round;
  }
}

}  // namespace
