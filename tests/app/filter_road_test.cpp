// Receipts through the loaded engine with triggers and data blocks in its
// image: what the printer gets when lines carry blocks, receipts are
// suppressed, copied or reprinted, and timers fire.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/blocks/blocks.h"
#include "app/blocks/datablocks.h"
#include "app/config/config.h"
#include "app/trigger/trigactions.h"
#include "app/trigger/trigger.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

using config_files::Block;
using enginehost::EngineHost;
namespace tf = trigger_file;

const std::string CUT = receipts::partial_cut(0);

using receipts::receipt;

using receipts::count_of;

struct RoadConfig {
  std::vector<tf::Trigger> triggers;
  std::vector<Block> blocks;
  config_files::System system;
  int copies = 0;
  std::vector<std::pair<std::string, std::string>> properties;
  std::string control = escpos::receipt_printer_table();
  std::vector<std::string> guids;  // of blocks 1, 2, ...; none: no /guids.rfs
};

// Writes the image and the properties of `s`, starts the engine and lets it
// print what it prints at start.
void start_road(EngineHost &host, const RoadConfig &s) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"/control.rfs", s.control},
      {"/um_437", escpos::pc437_map_table()},
      {"/system.rfs", config_files::system_file(s.system)},
      {"/trigger.rfs", tf::file(s.triggers)},
      {"/data.rfs", config_files::data_file(s.blocks)},
  };
  if (!s.guids.empty()) files.emplace_back("/guids.rfs", config_files::guids_file(s.guids));
  std::filesystem::create_directories(host.data_dir() + "data");
  std::filesystem::create_directories(host.data_dir() + "registry");
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img",
                                     imagebuild::stored_config(imagebuild::build_image(files), 1)));
  std::vector<std::pair<std::string, std::string>> properties = s.properties;
  if (s.copies) properties.emplace_back("printer.copies", std::to_string(s.copies));
  for (const auto &[name, value] : properties)
    ASSERT_TRUE(enginehost::write_file(host.data_dir() + "registry/" + name, "P" + value + std::string(1, '\0')));
  host.start();
  ASSERT_TRUE(host.run_until_idle());
}

class FilterRoad : public ::testing::Test {
 protected:
  void start(const RoadConfig &s, bool keep_start_output = false) {
    start_road(host_, s);
    if (!keep_start_output) host_.output(1).clear();
  }

  std::string print(const std::string &job) {
    host_.output(1).clear();
    host_.feed(0, job);
    EXPECT_TRUE(host_.run_until_idle());
    return host_.output(1);
  }

  EngineHost host_;
};

TEST_F(FilterRoad, PlainReceiptPassesUnchanged) {
  start({});
  const std::string job = receipt({"Milk 1.15", "TOTAL 1.15"});
  EXPECT_EQ(print(job), job);
}

// "TOTAL" gets a block before it and one after it, "VOID" one over it.
RoadConfig blocks_around_and_over() {
  RoadConfig s;
  s.triggers = {tf::text(1, u"TOTAL", {tf::before_block(1), tf::after_block(2)}),
                tf::text(2, u"VOID", {tf::over_block(3)})};
  s.blocks = {{1, "[B]"}, {2, "[A]"}, {3, "[O]"}};
  return s;
}

TEST_F(FilterRoad, LineTriggerInsertsBlocksBeforeOverAndAfterItsLine) {
  start(blocks_around_and_over());
  EXPECT_EQ(print(receipt({"Milk 1.15", "TOTAL 1.15", "Thanks"})),
            "Milk 1.15\n[B]TOTAL 1.15\n[A]Thanks\n" + CUT);
  // An over-block takes the place of the line's text; the line's end is dropped.
  EXPECT_EQ(print(receipt({"Milk 1.15", "VOID Milk", "Thanks"})), "Milk 1.15\n[O]Thanks\n" + CUT);
}

TEST_F(FilterRoad, RandomGroupPrintsExactlyOneOfItsBlocks) {
  RoadConfig s;
  s.triggers = {tf::text(1, u"TOTAL",
                         {tf::after_block(1, 20), tf::after_block(2, 20), tf::after_block(3, 20),
                          tf::after_block(4, 21), tf::after_block(5, 21)})};
  s.blocks = {{1, "<1>"}, {2, "<2>"}, {3, "<3>"}, {4, "<4>"}, {5, "<5>"}};
  start(s);
  for (int i = 0; i < 8; ++i) {
    const std::string out = print(receipt({"TOTAL 1.15"}));
    EXPECT_EQ(count_of(out, "<1>") + count_of(out, "<2>") + count_of(out, "<3>"), 1u) << out;
    EXPECT_EQ(count_of(out, "<4>") + count_of(out, "<5>"), 1u) << out;
  }
}

TEST_F(FilterRoad, CopiesPrintTheReceiptAgainFromItsStoredBytes) {
  RoadConfig s;
  s.copies = 2;
  s.triggers = {tf::text(1, u"TOTAL", {tf::after_block(1), tf::special(saFlagDup)})};
  s.blocks = {{1, "[A]"}};
  start(s);
  const std::string out = print(receipt({"Milk 1.15", "TOTAL 1.15"}));
  EXPECT_EQ(count_of(out, "Milk 1.15\n"), 3u) << out;
  EXPECT_EQ(count_of(out, CUT), 3u);
  EXPECT_EQ(count_of(out, "[A]"), 3u) << "the trigger fires on every copy";
}

// Every receipt counts as a document; duplicates are found by their text.
constexpr uint16_t SUPPRESSED = PARSE_SUPPRESSED_MODE | PARSE_DUPLICATE_BY_TEXT;

TEST_F(FilterRoad, SuppressedModePrintsOnlyDuplicatesAndForcedReceipts) {
  RoadConfig s;
  s.system.parse_opts = SUPPRESSED;
  s.triggers = {tf::text(1, u"FORCE", {tf::special(saFlagNoSuppress)})};
  start(s);
  const std::string first = receipt({"Milk 1.15", "TOTAL 1.15"});
  EXPECT_EQ(print(first), "") << "a document is suppressed";
  EXPECT_EQ(print(first), first) << "its duplicate prints once, from its stored bytes";
  const std::string forced = receipt({"FORCE", "TOTAL 2.00"});
  EXPECT_EQ(print(forced), forced);
}

TEST_F(FilterRoad, SuppressionIsDecidedBeforeCopies) {
  RoadConfig s;
  s.system.parse_opts = SUPPRESSED;
  s.copies = 2;
  start(s);
  const std::string job = receipt({"Bread 2.40", "TOTAL 2.40"});
  EXPECT_EQ(print(job), "") << "a suppressed receipt prints nothing, whatever the copies";
  EXPECT_EQ(print(job), job + job + job) << "one that must print does so once and then its copies";
}

TEST_F(FilterRoad, SuppressedReceiptTooLongToStoreIsPrintedRatherThanLost) {
  RoadConfig s;
  s.system.parse_opts = SUPPRESSED;
  start(s);
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) lines.push_back("Article " + std::to_string(100000 + i) + " assorted goods   9.99");
  const std::string job = receipt(lines);
  ASSERT_GT(job.size(), 65535u);
  EXPECT_EQ(print(job), job);
}

TEST_F(FilterRoad, TimerTriggerPrintsAfterThePosFallsSilent) {
  RoadConfig s;
  s.triggers = {tf::timeout(1, {tf::after_block(1)})};
  s.blocks = {{1, "[T]"}};
  start(s);
  const std::string out = print(receipts::text_line("Milk 1.15") + receipts::text_line("Bread"));
  EXPECT_EQ(out.substr(0, 10), "Milk 1.15\n");
  EXPECT_NE(out.find("[T]"), std::string::npos) << out;
}

TEST_F(FilterRoad, LineZeroTriggersPrintAtTheStartOfTheNextReceipt) {
  RoadConfig s;
  s.triggers = {tf::line(1, 0, 0, {tf::before_block(1)})};
  s.blocks = {{1, "[HEAD]"}};
  start(s);
  const std::string out = print(receipt({"Milk 1.15"}));
  EXPECT_EQ(out, "Milk 1.15\n" + CUT + "[HEAD]");
}

TEST_F(FilterRoad, BlocksPrintByTheirKind) {
  RoadConfig s;
  s.triggers = {tf::text(1, u"DIGIT", {tf::after_block(1)}), tf::text(2, u"WIDE", {tf::after_block(2)}),
                tf::text(4, u"MISSING", {tf::after_block(99)}), tf::text(5, u"FEED", {tf::after_block(3)}),
                tf::text(6, u"QQ", {tf::after_block(4)}), tf::text(7, u"XX", {tf::after_block(5)}),
                tf::text(8, u"RENDER", {tf::after_block(6), tf::after_block(7)})};
  // Kind 48 feeds its lines back as input: each matching trigger queues an immediate job.
  s.blocks = {{1, "", "", 24}, {2, "<wide>", "", 104}, {3, "QQ\r\nXX", "", 48}, {4, "[q]"}, {5, "[x]"},
              {6, "Caf\xC3\xA9", "", 88}, {7, "\x89PNG", "", 96}};
  start(s);
  const std::string digit = print(receipt({"DIGIT"}));
  ASSERT_EQ(digit.size(), std::string("DIGIT\n").size() + 1 + CUT.size()) << digit;
  EXPECT_TRUE(digit[6] >= '0' && digit[6] <= '9') << "one random digit";
  EXPECT_EQ(print(receipt({"WIDE"})), "WIDE\n<wide>" + CUT) << "kinds 104 to 120 print like printer data";
  EXPECT_EQ(print(receipt({"MISSING"})), "MISSING\n" + CUT) << "a block the image lacks is skipped";
  EXPECT_EQ(print(receipt({"FEED"})), "FEED\n[q][x]" + CUT) << "input lines QQ and XX, the CR dropped";
  EXPECT_EQ(print(receipt({"RENDER"})), "RENDER\n" + CUT) << "rendered by the host, not printed here";
  ASSERT_EQ(host_.rendered_texts().size(), 1u);
  EXPECT_EQ(host_.rendered_texts()[0], u"Caf\u00E9");
  ASSERT_EQ(host_.rendered_images().size(), 1u);
  EXPECT_EQ(host_.rendered_images()[0], "\x89PNG");
}

// The host takes a render text of RENDER_TEXT_MAX UTF-16 units at most: the
// rest is left out, and one error line says how much and whose text it was
// (the render block's GUID, or the script's for print.render).
TEST_F(FilterRoad, RenderTextPastWhatTheHostTakesIsCutAndLoggedOnce) {
  std::string accented;  // two bytes, one unit each
  for (int i = 0; i < RENDER_TEXT_MAX + 904; ++i) accented += "\xC3\xA9";
  RoadConfig s;
  s.triggers = {tf::text(1, u"FULL", {tf::after_block(1)}), tf::text(2, u"LONG", {tf::after_block(2)}),
                tf::text(3, u"SCRIPTED", {tf::after_block(3)})};
  s.blocks = {{1, std::string(RENDER_TEXT_MAX, 'a'), "", boDataKindRenderText},
              {2, accented, "", boDataKindRenderText},
              {3, "print.render(('x'):rep(6000))", "", boDataKindScript}};
  s.guids = {"RENDER-FULL", "RENDER-LONG", "RENDER-SCRIPT"};
  start(s);
  struct Case {
    const char *word;
    std::u16string rendered;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"FULL", std::u16string(RENDER_TEXT_MAX, u'a'), {}},
      {"LONG", std::u16string(RENDER_TEXT_MAX, u'\u00E9'),
       {"Error : GUID RENDER-LONG : render text cut, 904 of its 5000 units left out (at most 4096)"}},
      {"SCRIPTED", std::u16string(RENDER_TEXT_MAX, u'x'),
       {"Error : GUID RENDER-SCRIPT : render text cut, 1904 of its 6000 units left out (at most 4096)"}},
  };
  for (const Case &c : cases) {
    const size_t mark = host_.debug_lines().size(), rendered = host_.rendered_texts().size();
    EXPECT_EQ(print(receipt({c.word})), std::string(c.word) + "\n" + CUT);
    ASSERT_EQ(host_.rendered_texts().size(), rendered + 1) << c.word;
    EXPECT_EQ(host_.rendered_texts().back(), c.rendered) << c.word;
    std::vector<std::string> logged;
    for (size_t i = mark; i < host_.debug_lines().size(); ++i)
      if (host_.debug_lines()[i].find("render text cut") != std::string::npos) logged.push_back(host_.debug_lines()[i]);
    EXPECT_EQ(logged, c.logged) << c.word;
  }
}

TEST_F(FilterRoad, VoucherBlocksPrintOnlyOnDocuments) {
  RoadConfig s;
  s.system.parse_opts = PARSE_DOCUMENT_MODE;  // a receipt is a document only when an action says so
  tf::Trigger voucher = tf::text(1, u"TOTAL", {tf::after_block(1)});
  voucher.options = TRIG_OPT_VOUCHER;
  tf::Trigger marked = tf::text(2, u"TOTAL", {tf::special(saIgnoreDocFlag), tf::after_block(2)});
  marked.options = TRIG_OPT_VOUCHER;
  s.triggers = {voucher, marked, tf::text(3, u"DOC", {tf::special(saDocument)})};
  s.blocks = {{1, "[V]"}, {2, "[ANY]"}};
  start(s);
  EXPECT_EQ(print(receipt({"TOTAL 1.00"})), "TOTAL 1.00\n[ANY]" + CUT);
  EXPECT_EQ(print(receipt({"DOC", "TOTAL 1.00"})), "DOC\nTOTAL 1.00\n[V][ANY]" + CUT);
}

TEST_F(FilterRoad, StartEventsFireTheirTriggersOnce) {
  RoadConfig s;
  s.triggers = {tf::with_kind(tkevent, 1, u"SYS_START", {tf::after_block(1)}),
                tf::with_kind(tkevent, 2, u"SYS_READY", {tf::after_block(2)})};
  s.blocks = {{1, "[START]"}, {2, "[READY]"}};
  start(s, /*keep_start_output=*/true);
  EXPECT_EQ(host_.output(1), "[START][READY]");
  EXPECT_EQ(print(receipt({"Milk"})), "Milk\n" + CUT);
}

TEST_F(FilterRoad, HostEventsFireEventTriggersOnTheirFirst255Characters) {
  const std::string name(300, 'E');
  RoadConfig s;
  s.triggers = {tf::with_kind(tkevent, 1, std::u16string(255, u'E'), {tf::after_block(1)}),
                tf::with_kind(tkevent, 2, u"DOOR", {tf::after_block(2)})};
  s.blocks = {{1, "[E]"}, {2, "[D]"}};
  start(s);
  host_.slave().slave_process_event(name.c_str());
  host_.slave().slave_process_event("DOOR");
  host_.slave().slave_process_event("");
  ASSERT_TRUE(host_.run_until_idle());
  EXPECT_EQ(host_.output(1), "[E][D]");
}

// The pre-parser sees the POS open the cash drawer and raises the event.
TEST_F(FilterRoad, ADrawerKickFiresItsEventTrigger) {
  RoadConfig s;
  s.triggers = {tf::with_kind(tkevent, 1, u"SYS_DRAWER_KICK", {tf::after_block(1)})};
  s.blocks = {{1, "[K]"}};
  start(s);
  const std::string out = print(receipts::text_line("TOTAL 1.15") + receipts::drawer_kick() + CUT);
  EXPECT_NE(out.find("[K]"), std::string::npos) << out;
  EXPECT_NE(out.find(receipts::drawer_kick()), std::string::npos) << "the kick itself goes on to the printer";
}

TEST_F(FilterRoad, CutInsideAMultiPageDocumentDoesNotEndTheReceipt) {
  RoadConfig s;
  s.triggers = {tf::text(1, u"DOC START", {tf::special(saStartDocument)}),
                tf::text(2, u"DOC END", {tf::special(saEndDocument)}),
                tf::line(3, 0, 0, {tf::before_block(1)})};
  s.blocks = {{1, "[HEAD]"}};
  start(s);
  const std::string out = print(receipt({"DOC START", "page 1"}) + receipt({"page 2", "DOC END"}));
  EXPECT_EQ(out, "DOC START\npage 1\n" + CUT + "page 2\nDOC END\n" + CUT + "[HEAD]")
      << "one receipt end, after the last cut";
}

TEST_F(FilterRoad, PortBypassCopiesBothWaysUntouched) {
  RoadConfig s;
  s.properties = {{"bypass.enabled", "true"}, {"bypass.mode", "PORT"}};
  s.triggers = {tf::text(1, u"TOTAL", {tf::after_block(1)})};
  s.blocks = {{1, "[A]"}};
  start(s);
  const std::string job = receipt({"TOTAL 1.00"}) + receipts::status_poll_dle_eot(1);
  host_.feed(1, "\x12");
  EXPECT_EQ(print(job), job) << "no block, no poll taken out";
  EXPECT_EQ(host_.output(0), "\x12");
}

TEST_F(FilterRoad, ProductTriggerPrintsItsBlockAfterTheProductLine) {
  RoadConfig s;
  s.system.parse_opts = PARSE_PRODUCT_SCAN;
  s.system.product_layout = u"dTqN\"X\"pN";
  tf::Trigger apple = tf::text(1, u"APPLE", {tf::after_block(1)});
  apple.options = TRIG_OPT_PRODUCT;
  s.triggers = {apple};
  s.blocks = {{1, "[P]"}};
  start(s);
  EXPECT_EQ(print(receipt({"APPLE 2 X 1.50", "PEAR 1 X 0.80", "TOTAL APPLE"})),
            "APPLE 2 X 1.50\n[P]PEAR 1 X 0.80\nTOTAL APPLE\n" + CUT)
      << "only the product line fires it, not a line that merely names the product";
}

TEST_F(FilterRoad, FramingErrorPassesTheStreamThrough) {
  start({});
  // ESC followed by a byte that starts no sequence of the table.
  const std::string job = "Milk\n\x1b\x7f" "Bread\n" + CUT;
  const std::string out = print(job);
  EXPECT_NE(out.find("Bread\n"), std::string::npos) << out;
  EXPECT_TRUE(host_.has_debug_line("Resync"));
}

// The fixture table's commands whose data length the command gives (or that
// end at a terminator), and three more as sites have them: graphics whose
// replacement stands for the data, an image downloaded with its size in
// 8-dot units, and the process-ID request that the table answers itself.
std::vector<escpos::Command> counted_commands() {
  constexpr uint8_t GS = 0x1D;
  std::vector<escpos::Command> counted;
  for (const escpos::Command &c : escpos::receipt_printer_commands())
    if (c.method != scnone && c.method != scEpsonNV && c.method != scfixedorNULL && !c.code.empty())
      counted.push_back(c);
  counted.push_back({"GS ( L pL pH .. graphics (replaced)", acprintdata, CTRL_PRINTS | CTRL_REPLACE, sclh, 2,
                     {GS, '(', 'L'}});
  counted.push_back({"GS * x y .. download image", acprintdata, CTRL_PRINTS, scxy8, 2, {GS, '*'}});
  counted.push_back({"GS ( H pL pH .. process ID (answered here)", acStatus, CTRL_PASS_AT_ONCE | CTRL_REPLACE, sclh,
                     2, {GS, '(', 'H'}, {0xFF, 'E', 'H'}, ctrlstatrec{7, STAT_FAKE, 0, 0, 0, 0, 0, 0}});
  return counted;
}

// A receipt whose POS stopped in the middle of a command whose data it had
// announced, and sent the next receipt 2 s later: the engine gives the
// command up at that pause, and the receipt prints whole with the voucher its
// total triggers. What is printed for the cut-off command is what the
// time-outs print when the POS stays silent for 20 s; a table where the
// command replaces its data shows it most (the receipt went as its data).
// The same with a head gap of 10, where no lines are held.
TEST(FilterRoadCutOff, AReceiptTwoSecondsAfterAnUnfinishedCommandPrintsWhole) {
  const std::vector<escpos::Command> commands = counted_commands();
  std::vector<escpos::Command> table = escpos::receipt_printer_commands();
  table.insert(table.end(), commands.end() - 3, commands.end());
  RoadConfig config;
  config.control = escpos::pack(table) + std::string(CTRL_RECORD_HEADER_SIZE, '\0');
  config.triggers = {tf::text(1, u"TOTAL", {tf::after_block(1)})};
  config.blocks = {{1, "[VOUCHER]", "", 0}};
  const std::string job = receipt({"Milk 1.15", "TOTAL 1.15"});
  const std::string printed = "Milk 1.15\nTOTAL 1.15\n[VOUCHER]" + CUT;

  for (uint8_t headgap : {3, 10}) {
    config.system.headgap = headgap;
    EngineHost host;
    start_road(host, config);
    const auto print_after = [&](const std::string &cut_off, uint32_t pause_ms) {
      host.output(1).clear();
      host.feed(0, cut_off);
      host.run_for(pause_ms);
      host.feed(0, job);
      EXPECT_TRUE(host.run_until_idle());
      return host.output(1);
    };
    for (const escpos::Command &c : commands) {
      SCOPED_TRACE(c.name + ", head gap " + std::to_string(headgap));
      // Every parameter at its largest; a terminated form without its end.
      std::string cut_off = escpos::text(c.code) + std::string(c.extra, '\xFF');
      if (c.method == scNULL || c.method == scRS || c.method == scCRLF || c.method == scCRLF_CS) cut_off += "12";
      const std::string silent = print_after(cut_off, 20000);
      const std::string soon = print_after(cut_off, 2000);
      EXPECT_TRUE(soon.ends_with(printed)) << soon;
      EXPECT_EQ(soon, silent);
    }
  }
}

// The host sees every state the filter steps through, in order: a line with
// blocks around it and over it, and the receipt's end, each give their steps.
TEST_F(FilterRoad, StateMarkersFollowEveryStep) {
  start(blocks_around_and_over());
  std::string states;
  host_.on_track = [&](std::string_view marker) {
    constexpr std::string_view prefix = "Filter State=";
    if (marker.starts_with(prefix)) states += std::string(marker.substr(prefix.size())) + " ";
  };
  const std::string out = print(receipt({"Milk 1.15", "TOTAL 1.15", "VOID Milk"}));
  host_.on_track = nullptr;
  EXPECT_EQ(out, "Milk 1.15\n[B]TOTAL 1.15\n[A][O]" + CUT);
  EXPECT_EQ(states,
            "11 10 12 14 2 3 4 10 19 0 "
            "11 10 12 14 2 3 2 3 4 7 8 7 8 10 19 0 "
            "11 10 12 14 2 3 5 6 7 8 10 19 0 "
            "11 10 12 14 2 3 4 10 15 10 15 10 16 17 18 10 19 0 ");
}

}  // namespace
