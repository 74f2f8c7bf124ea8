// Control tables whose records ask for more room than the road has, through
// the loaded engine: an image with a sequence no collector holds is refused
// at start as any invalid image is, with a line naming the record and the
// field; one whose status request, fake answer or replacement only the
// status-poll queue cannot hold loads without that record's request, named
// by a line; a record that fits exactly loads and its sequence reaches the
// printer whole. Random one-byte changes to the fixture table either are
// refused or leave a receipt that prints whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/printer/ctrl.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "enginehost/printer_model.h"
#include "imagebuild/imagebuild.h"

namespace {

using escpos::Command;

constexpr uint8_t ESC = 0x1B, DLE = 0x10;
constexpr const char *valid_line = "upgrade.c(info): configuration block is valid (version=00000001)";
constexpr const char *invalid_line = "upgrade.c(error): configuration block in not valid";
constexpr const char *fault_line_start = "Error : control table /control.rfs ";

std::string stored_image(const std::string &table) {
  return imagebuild::stored_config(
      imagebuild::build_image({{"/control.rfs", table}, {"/um_437", escpos::pc437_map_table()}}), 1);
}

// Loaded engines started on a stored image with a given control table, one
// after the other in one data directory: the settings the first start
// writes stay for the next.
class ControlRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("control-records-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
  }
  void TearDown() override {
    host_.reset();
    std::filesystem::remove_all(dir_);
  }

  enginehost::EngineHost &start_with(const std::string &table) {
    host_.reset();
    host_ = std::make_unique<enginehost::EngineHost>(enginehost::Options{.data_dir = dir_.string() + "/"});
    EXPECT_TRUE(enginehost::write_file(dir_ / "data" / "config.img", stored_image(table)));
    host_->start();
    return *host_;
  }

  std::filesystem::path dir_;
  std::unique_ptr<enginehost::EngineHost> host_;
};

std::vector<std::string> fault_lines(const enginehost::EngineHost &host) {
  std::vector<std::string> lines;
  for (const std::string &l : host.debug_lines())
    if (l.starts_with(fault_line_start)) lines.push_back(l);
  return lines;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The receipt that must print: its lines, with the commands a POS sends
// between them.
const std::vector<std::string> receipt_lines = {"CORNER SHOP", receipts::columns("Bread", "2.40"), "TOTAL 2.40",
                                                "Thank you"};
std::string clean_receipt() {
  using namespace receipts;
  return esc_init() + align(Align::center) + bold(true) + text_line(receipt_lines[0]) + bold(false) +
         align(Align::left) + status_poll_dle_eot(1) + text_line(receipt_lines[1]) + print_mode(0x08) +
         text_line(receipt_lines[2]) + print_mode(0) + drawer_kick() + text_line(receipt_lines[3]) + feed(3) +
         partial_cut(0);
}

// Every line of the receipt reached the printer, in order; what is wrong when not.
std::string missing_lines(const std::string &printed) {
  size_t at = 0;
  for (const std::string &l : receipt_lines) {
    at = printed.find(l + "\n", at);
    if (at == std::string::npos) return "\"" + l + "\" missing from " + printed;
  }
  return "";
}

std::string print_receipt(enginehost::EngineHost &host, enginehost::PrinterModel &printer) {
  host.attach_printer(printer);
  host.feed(0, clean_receipt());
  if (!host.run_until_idle(2000, 120000)) return "the engine did not come to rest";
  if (host.pending(0) != 0) return "POS bytes left untaken";
  return missing_lines(host.output(1));
}

TEST_F(ControlRecords, EachRecordIsCheckedAgainstTheRoomTheRoadHasForIt) {
  const ctrlstatrec poll = {0, STAT_POLL, 0, 0, 0, 0, 0, 0};  // no answer awaited: the next line follows
  const escpos::Bytes long_replacement(32, 'r');
  struct Case {
    const char *what;
    Command record;
    std::string fault;  // the end of the line naming the record; empty: it loads
    std::string sent;   // what a loaded table's record puts through: it reaches the printer whole
  };
  const std::vector<Case> cases = {
      {"a sequence that fills line assembly's collector", {"ESC Z", acignore, 0, scnone, 509, {ESC, 'Z'}}, "",
       "\x1bZ" + pattern(509)},
      {"one byte more", {"ESC Z", acignore, 0, scnone, 510, {ESC, 'Z'}},
       "extra 510 needs 512 bytes, more than the 511 of line assembly's collector"},
      {"more than the pre-parser's collector", {"ESC Z", acignore, 0, scnone, 16299, {ESC, 'Z'}},
       "extra 16299 needs 16301 bytes, more than the 16300 of the pre-parser's collector"},
      {"the most a collector could count", {"ESC Z", acignore, 0, scnone, 0xFFFF, {ESC, 'Z'}},
       "extra 65535 needs 65537 bytes, more than the 16300 of the pre-parser's collector"},
      {"a real-time command that fills the status-poll queue",
       {"DLE Z", acignore, CTRL_PASS_AT_ONCE, scnone, 30, {DLE, 'Z'}}, "", "\x10Z" + pattern(30)},
      {"a replacement that fills the queue",
       {"DLE Y", acStatus, CTRL_PASS_AT_ONCE | CTRL_REPLACE, scnone, 0, {DLE, 'Y'}, long_replacement, poll}, "",
       escpos::text(long_replacement)},
      {"a request longer than line assembly holds, sent replaced",
       {"DLE Y", acStatus, CTRL_PASS_AT_ONCE | CTRL_REPLACE, scnone, 600, {DLE, 'Y'}, {DLE, 4, 1}, poll}, "",
       "\x10\x04\x01"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", extra " + std::to_string(c.record.extra));
    // First in the table: it frames its code ahead of the fixture's records.
    enginehost::EngineHost &host = start_with(escpos::pack(c.record) + escpos::receipt_printer_table());
    const std::vector<std::string> faults = fault_lines(host);
    if (!c.fault.empty()) {
      EXPECT_TRUE(host.has_debug_line(invalid_line));
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_EQ(faults[0], std::string(fault_line_start) + "record 0 (code " +
                               (c.record.code[0] == ESC ? "1B" : "10") + " " +
                               (c.record.code[1] == 'Z' ? "5A" : "59") + ") at byte 0: " + c.fault);
      continue;
    }
    EXPECT_TRUE(host.has_debug_line(valid_line));
    EXPECT_TRUE(faults.empty()) << faults[0];
    enginehost::PrinterModel printer;
    host.attach_printer(printer);
    host.feed(0, escpos::text(c.record.code) + pattern(c.record.extra) + "OK\n");
    ASSERT_TRUE(host.run_until_idle(2000, 120000));
    EXPECT_NE(host.output(1).find(c.sent), std::string::npos) << host.output(1);
    EXPECT_NE(host.output(1).find("OK\n"), std::string::npos) << host.output(1);
  }
}

// A record whose status request, fake answer or replacement is longer than
// the status-poll queue holds is framed whole but not queued: the image
// loads with a line naming the record, the sequence neither reaches the
// printer nor is misread as text, and the rest of the table frames the
// receipt around it.
TEST_F(ControlRecords, ARecordTheStatusPollQueueCannotHoldIsLeftOutAndTheRestIsInForce) {
  const ctrlstatrec poll = {0, STAT_POLL, 0, 0, 0, 0, 0, 0};
  const ctrlstatrec fake = {1, STAT_FAKE, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char *what;
    Command record;
    std::string fault;  // what the line naming the record says of it
  };
  const std::vector<Case> cases = {
      {"a real-time command one byte longer than the queue holds",
       {"DLE Z", acignore, CTRL_PASS_AT_ONCE, scnone, 31, {DLE, 'Z'}},
       "extra 31 needs 33 bytes, more than the 32 of the status-poll queue"},
      {"a status request sent replaced, its replacement one byte longer",
       {"DLE Y", acStatus, CTRL_PASS_AT_ONCE | CTRL_REPLACE, scnone, 0, {DLE, 'Y'}, escpos::Bytes(33, 'r'), poll},
       "replacesize 33 needs 33 bytes, more than the 32 of the status-poll queue"},
      {"a fake answer to a request longer than the queue holds",
       {"DLE Y", acStatus, CTRL_PASS_AT_ONCE | CTRL_REPLACE, scnone, 31, {DLE, 'Y'}, {0x12}, fake},
       "extra 31 needs 33 bytes, more than the 32 of the status-poll queue"},
      {"a fake answer longer than the queue holds",
       {"DLE Y", acStatus, CTRL_PASS_AT_ONCE | CTRL_REPLACE, scnone, 0, {DLE, 'Y'}, escpos::Bytes(33, 'f'), fake},
       "replacesize 33 needs 33 bytes, more than the 32 of the status-poll queue"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    enginehost::EngineHost &host = start_with(escpos::pack(c.record) + escpos::receipt_printer_table());
    EXPECT_TRUE(host.has_debug_line(valid_line));
    EXPECT_FALSE(host.has_debug_line(invalid_line));
    const std::string code = c.record.code[1] == 'Z' ? "10 5A" : "10 59";
    EXPECT_EQ(fault_lines(host),
              std::vector<std::string>{std::string(fault_line_start) + "record 0 (code " + code + ") at byte 0: " +
                                       c.fault +
                                       ": left out, the POS's sequence is taken whole and neither sent on nor "
                                       "answered; the rest of the table is in force"});
    const std::string parameters = pattern(c.record.extra);
    host.feed(0, escpos::text(c.record.code) + parameters);
    enginehost::PrinterModel printer;
    EXPECT_EQ(print_receipt(host, printer), "");
    const std::string &printed = host.output(1);
    EXPECT_EQ(printed.find(escpos::text(c.record.code)), std::string::npos) << printed;
    if (!parameters.empty()) {
      EXPECT_EQ(printed.find(parameters), std::string::npos) << printed;
    }
    if (!c.record.replacement.empty()) {
      EXPECT_EQ(printed.find(escpos::text(c.record.replacement)), std::string::npos) << printed;
    }
  }
}

// Offset of the fixture's record `index` in its packed table.
size_t record_offset(size_t index) {
  size_t at = 0;
  for (size_t i = 0; i < index; ++i) at += escpos::pack(escpos::receipt_printer_commands()[i]).size();
  return at;
}

size_t index_of(const std::string &name) {
  const auto &commands = escpos::receipt_printer_commands();
  for (size_t i = 0; i < commands.size(); ++i)
    if (commands[i].name == name) return i;
  return commands.size();
}

// One byte of ESC @ gives it 32768 fixed bytes: every receipt that starts
// with it was taken as its parameters and never printed.
TEST_F(ControlRecords, AnImpossibleRecordAtStartLeavesTheEngineWithoutTheImage) {
  const size_t esc_at = index_of("ESC @ initialise");
  std::string table = escpos::receipt_printer_table();
  const size_t at = record_offset(esc_at);
  table[at + 4] = '\x80';  // the high byte of `extra`
  enginehost::EngineHost &host = start_with(table);
  EXPECT_TRUE(host.has_debug_line(invalid_line));
  EXPECT_FALSE(host.has_debug_line(valid_line));
  EXPECT_EQ(fault_lines(host), std::vector<std::string>{std::string(fault_line_start) + "record " +
                                                        std::to_string(esc_at) + " (code 1B 40) at byte " +
                                                        std::to_string(at) +
                                                        ": extra 32768 needs 32770 bytes, more than the 16300 "
                                                        "of the pre-parser's collector"});
  enginehost::PrinterModel printer;
  EXPECT_EQ(print_receipt(host, printer), "");
}

// Random one-byte changes to the fixture table, each image stored and the
// loaded engine started on it: the image is refused with its line naming
// a record, or the receipt that follows prints every line.
TEST_F(ControlRecords, OneByteChangesAreRefusedOrTheReceiptPrints) {
  const std::string table = escpos::receipt_printer_table();
  std::mt19937 rng(20261215);
  int refused = 0, printed = 0, late = 0;
  for (int round = 0; round < 150; ++round) {
    std::string changed = table;
    const size_t at = rng() % changed.size();
    changed[at] = static_cast<char>(rng());
    SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(static_cast<uint8_t>(changed[at])));
    enginehost::EngineHost &host = start_with(changed);
    enginehost::PrinterModel printer;
    std::string lost = print_receipt(host, printer);
    if (!lost.empty()) {
      // Held up, not lost: an answer that a changed status record waits for
      // in vain holds the printer until the poll is given up.
      host.run_for(31000);
      lost = missing_lines(host.output(1));
      late += lost.empty();
    }
    const std::vector<std::string> faults = fault_lines(host);
    const auto left_out = std::count_if(faults.begin(), faults.end(), [](const std::string &l) {
      return l.find(": left out, ") != std::string::npos;
    });
    if (host.has_debug_line(invalid_line)) {
      ++refused;
      EXPECT_GT(faults.size(), static_cast<size_t>(left_out));
    } else {
      ++printed;
      EXPECT_EQ(faults.size(), static_cast<size_t>(left_out));
    }
    EXPECT_EQ(lost, "");
  }
  std::printf("one-byte changes: %d refused, %d loaded, %d of them printed late\n", refused, printed, late);
}

}  // namespace
