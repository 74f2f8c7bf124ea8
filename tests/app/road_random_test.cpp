// Random POS streams and printer replies through the whole road of the
// loaded engine, configured with triggers and blocks: it must take every
// byte, come to rest, never crash, and still print a receipt that follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "enginehost/printer_model.h"
#include "imagebuild/imagebuild.h"

namespace {

// Bytes that start commands are common in print streams: weight them.
std::string random_stream(std::mt19937 &rng, size_t n) {
  static const char starts[] = {'\x1b', '\x1d', '\x10', '\x1c', '\n', '\r', '\0', '\x0c'};
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const unsigned pick = rng() % 4;
    if (pick == 0) s.push_back(starts[rng() % sizeof starts]);
    else if (pick == 1) s.push_back(static_cast<char>(rng()));
    else s.push_back(static_cast<char>('A' + rng() % 26));
  }
  return s;
}

// Starts the engine on an image of `files`.
void start_on(enginehost::EngineHost &host, const std::vector<imagebuild::ImageFile> &files) {
  std::filesystem::create_directories(host.data_dir() + "data");
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img",
                                     imagebuild::stored_config(imagebuild::build_image(files), 1)));
  host.start();
}

TEST(RoadRandom, EveryByteIsTakenAndTheEngineComesToRest) {
  enginehost::EngineHost host;
  namespace tf = trigger_file;
  const std::string escaped = "\xFF\xFC\xFF\x00&code\0\xFF\xFB" "A\xFF\x84";
  start_on(host,
           {{"/control.rfs", escpos::receipt_printer_table()},
            {"/um_437", escpos::pc437_map_table()},
            {"/trigger.rfs", tf::file({tf::text(1, u"A", {tf::before_block(1), tf::after_block(2, 20), tf::after_block(3, 20)}),
                                       tf::text(2, u"Q", {tf::over_block(4), tf::special(3)}),
                                       tf::line(3, 0, 0, {tf::before_block(1)}), tf::timeout(4, {tf::after_block(2)})})},
            {"/data.rfs", config_files::data_file({{1, "[1]"}, {2, "[2]\n"}, {3, escaped, "", 0x80}, {4, "X\r\nQ", "", 48}})}});
  enginehost::PrinterModel printer;
  host.attach_printer(printer);

  std::mt19937 rng(20261214);
  for (int round = 0; round < 60; ++round) {
    host.feed(0, random_stream(rng, 50 + rng() % 2000));
    if (rng() % 4 == 0) host.feed(1, random_stream(rng, rng() % 40));
    host.refuse_stream(1, rng() % 5 == 0);
    host.run_for(rng() % 3000);
    host.refuse_stream(1, false);
    ASSERT_TRUE(host.run_until_idle(2000, 120000)) << "round " << round;
    ASSERT_EQ(host.pending(0), 0u) << "round " << round;
    ASSERT_EQ(host.pending(1), 0u) << "round " << round;
    // Past the framer's and line assembly's time-outs a receipt prints whole.
    host.run_for(16000);
    host.output(1).clear();
    const std::string end = "\nEND " + std::to_string(round) + "\n" + receipts::partial_cut(0);
    host.feed(0, end);
    ASSERT_TRUE(host.run_until_idle(2000, 120000)) << "round " << round;
    EXPECT_NE(host.output(1).find("END " + std::to_string(round) + "\n" + receipts::partial_cut(0)), std::string::npos)
        << "round " << round << ": " << host.output(1);
    host.output(0).clear();
    host.output(1).clear();
  }
}

// The stream a POS leaves when it stops anywhere: random bytes or lines of
// text, mostly ending inside a command of the table (in its code, its
// parameters or its data). Random bytes mostly hold a sequence the table
// does not know, after which the stream passes on unframed for a while.
// Status polls are left out of the end: the printer, which gets the stream
// as it is, may then be inside a command of its own and never answer, and
// the road waits for its answer for the reply time-out (10 s).
std::string stopped_stream(std::mt19937 &rng) {
  std::string s;
  if (rng() % 2)
    s = random_stream(rng, rng() % 400);
  else
    for (int lines = static_cast<int>(rng() % 4); lines > 0; --lines) s += "SALE " + std::to_string(rng() % 1000) + "\n";
  if (rng() % 4 == 0) return s;
  static const std::vector<escpos::Command> commands = [] {
    std::vector<escpos::Command> framed;
    for (const escpos::Command &c : escpos::receipt_printer_commands())
      if (!(c.flags & CTRL_PASS_AT_ONCE) && !c.code.empty()) framed.push_back(c);
    return framed;
  }();
  const escpos::Command &c = commands[rng() % commands.size()];
  std::string whole = escpos::text(c.code);
  for (int i = 0; i < c.extra + 2; ++i) whole.push_back(static_cast<char>(rng() % 4 ? rng() % 8 : rng()));
  whole += random_stream(rng, rng() % 300);
  return s + whole.substr(0, 1 + rng() % whole.size());
}

// A clean receipt 2 s after such a stream prints whole, with the voucher its
// total triggers. It selects the printer first, as a POS that shares its
// line with a display does: the stream may have switched to the display.
TEST(RoadRandom, AReceiptTwoSecondsAfterAStoppedStreamPrintsWhole) {
  enginehost::EngineHost host;
  namespace tf = trigger_file;
  start_on(host, {{"/control.rfs", escpos::receipt_printer_table()},
                  {"/um_437", escpos::pc437_map_table()},
                  {"/trigger.rfs", tf::file({tf::text(1, u"TOTAL", {tf::after_block(1)})})},
                  {"/data.rfs", config_files::data_file({{1, "[VOUCHER]"}})}});
  enginehost::PrinterModel printer;
  host.attach_printer(printer);

  std::mt19937 rng(20261216);
  const int rounds = 300;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    host.feed(0, stopped_stream(rng));
    for (int step = 0; step < 10000 && host.pending(0) > 0; ++step) host.step();
    ASSERT_EQ(host.pending(0), 0u);
    host.run_for(2000);
    host.output(1).clear();
    const std::string name = "ROUND " + std::to_string(round);
    host.feed(0, "\x1b=\x01" + receipts::receipt({name, "TOTAL 1.15"}));
    ASSERT_TRUE(host.run_until_idle(2000, 120000));
    const std::string whole = name + "\nTOTAL 1.15\n[VOUCHER]" + receipts::partial_cut(0);
    EXPECT_NE(host.output(1).find(whole), std::string::npos) << host.output(1);
  }
}

// Damaged data-block tables on the whole road of the loaded engine, with
// triggers that print blocks before and after a receipt line: a block prints
// whatever its damaged record says or nothing, but every line of the
// receipt still prints, in order, and the engine comes to rest.
TEST(RoadRandom, DamagedBlockTablesLeaveTheReceiptWhole) {
  namespace tf = trigger_file;
  // Block 3's content is escaped (flag 0x80): it passes the decoder.
  const std::string blocks = config_files::data_file({{1, "[1]"}, {2, "[2]\n", "desc"}, {3, "[3]\n", "", 0x80}});
  const std::vector<std::string> lines = {"SHOP", "TOTAL 12.00", "THANK YOU"};
  std::string receipt;
  for (const std::string &l : lines) receipt += receipts::text_line(l);
  receipt += receipts::partial_cut(0);

  std::mt19937 rng(20261215);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string data = blocks;  // round 0: as made
    for (int flips = round ? 1 + static_cast<int>(rng() % 4) : 0; flips > 0; --flips)
      data[rng() % data.size()] = static_cast<char>(rng());
    if (round && rng() % 4 == 0) data.resize(rng() % data.size());
    enginehost::EngineHost host;
    start_on(host,
             {{"/control.rfs", escpos::receipt_printer_table()},
              {"/trigger.rfs", tf::file({tf::text(1, u"TOTAL", {tf::before_block(1), tf::after_block(2), tf::after_block(3)})})},
              {"/data.rfs", data}});
    enginehost::PrinterModel printer;
    host.attach_printer(printer);
    host.feed(0, receipt);
    ASSERT_TRUE(host.run_until_idle(2000, 120000));
    EXPECT_EQ(host.pending(0), 0u);
    const std::string &printed = host.output(1);
    size_t at = 0;
    for (const std::string &l : lines) {
      at = printed.find(l + "\n", at);
      ASSERT_NE(at, std::string::npos) << l << " in " << printed;
    }
    EXPECT_NE(printed.find(receipts::partial_cut(0), at), std::string::npos) << printed;
    if (round == 0) {
      EXPECT_EQ(printed, "SHOP\n[1]TOTAL 12.00\n[2]\n[3]\nTHANK YOU\n" + receipts::partial_cut(0));
    }
  }
}

}  // namespace
