// The printer control language: framing over the ESC/POS fixture table and
// small tables, the table's look-ups, status replies and the switch commands
// the engine builds, inside the engine linked into this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/logger.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "bsp/romfs.h"
#include "bsp/slave_if.h"
#include "common/escpos_table.h"
#include "common/in_process_engine.h"
#include "imagebuild/imagebuild.h"
#include "support/blob.h"
#include "support/properties.h"

namespace {

using escpos::Bytes;
using escpos::Command;

constexpr uint8_t ESC = 0x1B, GS = 0x1D, FS = 0x1C, DLE = 0x10, EOT = 0x04;

void load_table(std::string &image, const std::string &table) {
  image = imagebuild::build_image({{"/control.rfs", table}});
  ASSERT_EQ(romfs_mount(image.data(), static_cast<uint32_t>(image.size())), 0);
  config_load();
  load_control_file();
}

struct Framed {
  CTRLSTATE state;
  uint8_t action;
  uint32_t remainder;
  int replybytes;
  size_t used;  // bytes fed up to completion, 0 when it never completed
  Bytes collected;
  const controlrec *seq;
};

// Feeds `in` until the collector completes or errs.
Framed frame(const Bytes &in, bool isprn = true, bool ignore_nulls = false, uint16_t room = 512) {
  std::vector<uint8_t> storage(room);
  CTRLDATA ctrl;
  ctrlinit(&ctrl, storage.data(), room, ignore_nulls);
  Framed f{};
  for (size_t i = 0; i < in.size() && !f.used; ++i)
    if (ctrlparse(in[i], &ctrl, isprn)) f.used = i + 1;
  f.state = ctrl.state;
  f.action = ctrl.action;
  f.remainder = ctrl.remaindercount;
  f.replybytes = ctrl.replybytes;
  f.collected.assign(ctrl.controlbuf.ptr, ctrl.controlbuf.ptr + ctrl.controlbuf.cnt);
  f.seq = ctrl.currentseq;
  return f;
}

std::string hex(const Bytes &b) {
  std::string s;
  for (uint8_t c : b) s += "0123456789ABCDEF"[c >> 4], s += "0123456789ABCDEF"[c & 15], s += ' ';
  return s;
}

class Ctrl : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    slave_setparams(slaveparam_t{0, 0, 0, 0});
    PRINTERSTATE zero{};
    ctrlSetOutputPrinterState(&zero);
    load(escpos::receipt_printer_table());
    blob_init();
  }
  void TearDown() override {
    ctrl_cleanup();
    romfs_unmount();
  }
  void load(const std::string &table) { load_table(image_, table); }
  void load(const std::vector<Command> &commands) { load(escpos::pack(commands)); }

  static std::string logged() { return std::string(reinterpret_cast<const char *>(blob_data()), blob_used()); }

  std::string image_;
};

TEST_F(Ctrl, FramesTheReceiptPrinterCommandSet) {
  constexpr uint32_t TO_NUL = CTRL_REMAINDER_TO_NUL;
  struct Case {
    const char *name;
    Bytes in;  // one sequence, then a byte that must not be taken
    uint8_t action;
    size_t used;
    uint32_t remainder;
    int replybytes;
  };
  const Case cases[] = {
      {"plain character", {'A', 'B'}, acnone, 1, 0, 0},
      {"LF is a plain byte to the framer", {0x0A, 'B'}, acnone, 1, 0, 0},
      {"CR", {0x0D, 'B'}, acnone, 1, 0, 0},
      {"HT", {0x09, 'B'}, acnone, 1, 0, 0},
      {"high byte", {0x82, 'B'}, acnone, 1, 0, 0},
      {"FF", {0x0C, 'B'}, acfeed, 1, 0, 0},
      {"ESC @", {ESC, '@', 'B'}, acignore, 2, 0, 0},
      {"ESC ! n", {ESC, '!', 0x38, 'B'}, acignore, 3, 0, 0},
      {"ESC E n", {ESC, 'E', 1, 'B'}, acignore, 3, 0, 0},
      {"ESC - n", {ESC, '-', 2, 'B'}, acignore, 3, 0, 0},
      {"ESC a n", {ESC, 'a', 1, 'B'}, acignore, 3, 0, 0},
      {"ESC d n", {ESC, 'd', 4, 'B'}, acfeed, 3, 0, 0},
      {"ESC J n", {ESC, 'J', 0x40, 'B'}, acfeed, 3, 0, 0},
      {"ESC t n", {ESC, 't', 16, 'B'}, acselectpage, 3, 0, 0},
      {"ESC R n", {ESC, 'R', 3, 'B'}, acselectregion, 3, 0, 0},
      {"ESC p m t1 t2", {ESC, 'p', 0, 25, 250, 'B'}, acdrawerkick, 5, 0, 0},
      {"ESC * 0 nL nH", {ESC, '*', 0, 0x10, 0x01, 'B'}, acprintdata, 5, 0x110, 0},
      {"ESC * 33 nL nH", {ESC, '*', 33, 0x10, 0x01, 'B'}, acprintdata, 5, 3 * 0x110, 0},
      {"GS ! n", {GS, '!', 0x11, 'B'}, acignore, 3, 0, 0},
      {"GS B n", {GS, 'B', 1, 'B'}, acignore, 3, 0, 0},
      {"GS h n", {GS, 'h', 80, 'B'}, acignore, 3, 0, 0},
      {"GS w n", {GS, 'w', 3, 'B'}, acignore, 3, 0, 0},
      {"GS H n", {GS, 'H', 2, 'B'}, acignore, 3, 0, 0},
      {"GS f n", {GS, 'f', 0, 'B'}, acignore, 3, 0, 0},
      {"GS k 4 (to NUL)", {GS, 'k', 4, '1', '2', 0}, acprintdata, 3, TO_NUL, 0},
      {"GS k 0 (to NUL)", {GS, 'k', 0, '1', 0}, acprintdata, 3, TO_NUL, 0},
      {"GS k 73 n", {GS, 'k', 73, 5, '{', 'B'}, acprintdata, 4, 5, 0},
      {"GS k 65 n", {GS, 'k', 65, 12, '0'}, acprintdata, 4, 12, 0},
      {"GS ( k pL pH", {GS, '(', 'k', 3, 0, 49, 'A', 48}, acprintdata, 5, 3, 0},
      {"GS ( k 256 bytes", {GS, '(', 'k', 0, 1, 49}, acprintdata, 5, 256, 0},
      {"GS v 0 m xL xH yL yH", {GS, 'v', '0', 0, 2, 0, 0x10, 0x01, 0xFF}, acprintdata, 8, 2 * 0x110, 0},
      {"GS v 0 wide", {GS, 'v', '0', 0, 0x30, 0x01, 0x02, 0x00, 0xFF}, acprintdata, 8, 0x130 * 2, 0},
      {"GS V 0", {GS, 'V', 0, 'B'}, accut, 3, 0, 0},
      {"GS V 1", {GS, 'V', 1, 'B'}, accut, 3, 0, 0},
      {"GS V 48", {GS, 'V', 48, 'B'}, accut, 3, 0, 0},
      {"GS V 49", {GS, 'V', 49, 'B'}, accut, 3, 0, 0},
      {"GS V 65 n", {GS, 'V', 65, 3}, accut, 3, 1, 0},
      {"GS V 66 n", {GS, 'V', 66, 0}, accut, 3, 1, 0},
      {"FS p n m", {FS, 'p', 1, 0, 'B'}, acprintdata, 4, 0, 0},
      {"FS &", {FS, '&', 'B'}, acJISEnable, 2, 0, 0},
      {"FS .", {FS, '.', 'B'}, acJISDisable, 2, 0, 0},
      {"FS C 1", {FS, 'C', 1, 'B'}, acselectSJIS, 3, 0, 0},
      {"DLE EOT 1", {DLE, EOT, 1, 'B'}, acStatus, 3, 0, 1},
      {"DLE EOT 4", {DLE, EOT, 4, 'B'}, acStatus, 3, 0, 1},
      {"GS r n", {GS, 'r', 1, 'B'}, acStatus, 3, 0, 1},
      {"GS a n", {GS, 'a', 0xFF, 'B'}, acignore, 3, 0, 0},
      {"GS I 1 (fake)", {GS, 'I', 1, 'B'}, acStatus, 3, 0, 1},
      {"ESC = 1", {ESC, '=', 1, 'B'}, acactivate, 3, 0, 0},
      {"ESC = 2", {ESC, '=', 2, 'B'}, acdeactivate, 3, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Framed f = frame(c.in);
    EXPECT_EQ(f.state, cs_complete);
    EXPECT_EQ(f.action, c.action);
    EXPECT_EQ(f.used, c.used);
    EXPECT_EQ(f.collected, Bytes(c.in.begin(), c.in.begin() + static_cast<long>(c.used)));
    EXPECT_EQ(f.remainder, c.remainder);
    EXPECT_EQ(f.replybytes, c.replybytes);
    EXPECT_EQ(f.seq == nullptr, c.action == acnone);
  }
}

TEST_F(Ctrl, BadSequencesAreLoggedAndReported) {
  const Bytes bad[] = {{ESC, 0x7F}, {GS, 'v', '1'}, {DLE, EOT, 9}, {0x01}, {ESC, '*', 2}, {FS, 'C', 2}};
  for (const Bytes &in : bad) {
    SCOPED_TRACE(hex(in));
    blob_init();
    Framed f = frame(in);
    EXPECT_EQ(f.state, cs_ctrlerror);
    EXPECT_EQ(f.used, in.size());
    ASSERT_EQ(blob_used(), LOGGER_ENTRY_HEADER_SIZE + in.size());
    EXPECT_EQ(blob_data()[0], LOG_BAD_CTRL);
    EXPECT_EQ(logged().substr(LOGGER_ENTRY_HEADER_SIZE), escpos::text(in));
  }

  load(std::string());  // no table at all
  EXPECT_EQ(frame({ESC, '@'}).state, cs_ctrlerror);
  EXPECT_EQ(frame({0x0A}).action, acnone);
  EXPECT_EQ(frame({0x0A}).state, cs_complete);
}

TEST_F(Ctrl, TableOrderSettlesPrefixConflicts) {
  const Command longer = {"1B 40 58", acfeed, 0, scnone, 0, {ESC, '@', 'X'}};
  const Command shorter = {"1B 40", acignore, 0, scnone, 0, {ESC, '@'}};

  load({longer, shorter});
  Framed f = frame({ESC, '@', 'Y'});
  EXPECT_EQ(f.state, cs_ctrlerror) << "the longer code decides first and 1B 40 can never match";
  EXPECT_EQ(f.used, 3u);
  EXPECT_EQ(frame({ESC, '@', 'X'}).action, acfeed);

  load({shorter, longer});
  f = frame({ESC, '@', 'Y'});
  EXPECT_EQ(f.state, cs_complete);
  EXPECT_EQ(f.used, 2u);
  EXPECT_EQ(f.action, acignore);
  EXPECT_EQ(frame({ESC, '@', 'X'}).used, 2u) << "1B 40 58 is now out of reach";
}

// The sequence search as it was first written: every record in table order.
struct Found {
  int index;  // -1: none
  bool error;
  bool operator==(const Found &) const = default;
};

Found search_every_record(const std::vector<Command> &table, const Bytes &collected, bool printer) {
  if (collected.empty()) return {-1, true};
  for (size_t i = 0; i < table.size(); ++i) {
    const Command &c = table[i];
    const bool takes_part = printer ? !(c.flags & CTRL_WHILE_DEACTIVATED)
                                    : c.action == acactivate || c.action == acdeactivate ||
                                          (c.action == acignore && (c.flags & CTRL_WHILE_DEACTIVATED));
    if (!takes_part || c.code.size() < collected.size() ||
        !std::equal(collected.begin(), collected.end(), c.code.begin()))
      continue;
    if (c.code.size() > collected.size()) return {-1, false};
    return {static_cast<int>(i), false};
  }
  return {-1, true};
}

// Records are told apart by their extra-byte count, which is their place.
Found search_loaded(const Bytes &collected, bool printer) {
  buffer_t b;
  Bytes copy = collected;
  buffer_setup(&b, copy.data(), static_cast<uint16_t>(copy.size() + 1));
  b.cnt = static_cast<uint16_t>(copy.size());
  uint16_t extra = 0;
  bool error = false;
  const controlrec *r = findctrlseqex(&b, &extra, &error, printer);
  return {r ? extra - 1 : -1, error};
}

// `length` bytes drawn from `alphabet`.
template <size_t N>
Bytes random_bytes(std::mt19937 &rng, const uint8_t (&alphabet)[N], size_t length) {
  Bytes b(length);
  for (uint8_t &c : b) c = alphabet[rng() % N];
  return b;
}

TEST_F(Ctrl, SequenceSearchAgreesWithAWalkOfEveryRecord) {
  std::mt19937 rng(30);
  const uint8_t alphabet[] = {ESC, GS, 'a', 'b', 0x00};
  const uint8_t actions[] = {acignore, acactivate, acdeactivate, acfeed};
  for (int round = 0; round < 300; ++round) {
    // Small tables over few bytes: shared prefixes, repeats, empty codes.
    std::vector<Command> table;
    const int records = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < records; ++i) {
      const Bytes code = random_bytes(rng, alphabet, rng() % 4);
      const uint8_t flags = rng() % 3 == 0 ? CTRL_WHILE_DEACTIVATED : 0;
      table.push_back({"r", actions[rng() % std::size(actions)], flags, scnone, static_cast<uint16_t>(i + 1), code});
    }
    load(table);
    for (int probe = 0; probe < 40; ++probe) {
      const Bytes collected = random_bytes(rng, alphabet, rng() % 5);
      const bool printer = rng() % 2;
      ASSERT_EQ(search_loaded(collected, printer), search_every_record(table, collected, printer))
          << "round " << round << " collected " << hex(collected) << (printer ? "printer" : "display");
    }
  }
}

// Larger tables where many records share a first byte and differ later,
// with first bytes on both sides of the control range.
TEST_F(Ctrl, SequenceSearchOverManySharedPrefixesAgreesWithAWalkOfEveryRecord) {
  std::mt19937 rng(0x5EA2C4);
  const uint8_t alphabet[] = {ESC, GS, 0x1F, 0x20, '!', 'a', 0x00, 0xFF};
  for (int round = 0; round < 200; ++round) {
    std::vector<Command> table;
    const int records = 10 + static_cast<int>(rng() % 40);
    for (int i = 0; i < records; ++i) {
      Bytes code = random_bytes(rng, alphabet, rng() % 5);
      if (!code.empty() && rng() % 2) code[0] = rng() % 2 ? ESC : GS;
      const uint8_t flags = rng() % 4 == 0 ? CTRL_WHILE_DEACTIVATED : 0;
      const uint8_t action = rng() % 5 == 0 ? acactivate : acignore;
      table.push_back({"r", action, flags, scnone, static_cast<uint16_t>(i + 1), code});
    }
    load(table);
    for (int probe = 0; probe < 60; ++probe) {
      Bytes collected = random_bytes(rng, alphabet, 1 + rng() % 4);
      // Most probes follow a record's code, as real sequences do.
      const Bytes &code = table[rng() % table.size()].code;
      for (size_t k = 0; k < collected.size() && k < code.size() && rng() % 4; ++k) collected[k] = code[k];
      const bool printer = rng() % 3 != 0;
      ASSERT_EQ(search_loaded(collected, printer), search_every_record(table, collected, printer))
          << "round " << round << " collected " << hex(collected) << (printer ? "printer" : "display");
    }
  }
  // A table loaded after a larger one is searched over its own records only.
  load({{"r", acignore, 0, scnone, 1, {ESC, 'x'}}});
  EXPECT_EQ(search_loaded({ESC, 'x'}, true), (Found{0, false}));
  EXPECT_EQ(search_loaded({ESC, '!'}, true), (Found{-1, true}));
}

TEST_F(Ctrl, FixedParametersEndAtTheirCountOrEarlyAtANul) {
  load({{"lh after two", acprintdata, 0, sclh, 2, {ESC, 'L'}},
        {"fixed or NUL", acignore, 0, scfixedorNULL, 8, {ESC, 'N'}},
        {"fixed, NUL is data", acignore, 0, scnone, 3, {ESC, 'F'}}});
  Framed f = frame({ESC, 'L', 0x34, 0x12, 'x'});
  EXPECT_EQ(f.used, 4u);
  EXPECT_EQ(f.remainder, 0x1234u);

  f = frame({ESC, 'N', 0x41, 0x42, 0x00, 'x'});
  EXPECT_EQ(f.state, cs_complete);
  EXPECT_EQ(f.used, 5u);
  EXPECT_EQ(f.collected, (Bytes{ESC, 'N', 0x41, 0x42, 0x00}));
  EXPECT_EQ(frame({ESC, 'N', 1, 2, 3, 4, 5, 6, 7, 8, 9}).used, 10u) << "no NUL: all eight";
  EXPECT_EQ(frame({ESC, 'F', 0, 0, 0, 'x'}).used, 5u);
}

TEST_F(Ctrl, NulsAreDroppedOnlyWithIgnoreNulls) {
  Framed f = frame({0x00, 'A'}, true, true);
  EXPECT_EQ(f.used, 2u) << "the NUL produced nothing";
  EXPECT_EQ(f.collected, Bytes{'A'});

  f = frame({0x00, 'A'}, true, false);
  EXPECT_EQ(f.used, 1u);
  EXPECT_EQ(f.action, acnone);
  EXPECT_EQ(f.collected, Bytes{0x00});

  EXPECT_EQ(frame({GS, 'k', 4, 0}, true, true).used, 3u) << "a NUL inside a sequence is never dropped";
}

TEST_F(Ctrl, WhileDeactivatedOnlyActivationAndMarkedIgnoreRecordsMatch) {
  EXPECT_EQ(frame({ESC, 'E', 1}, false).state, cs_ctrlerror);
  EXPECT_EQ(frame({GS, 'k', 4}, false).state, cs_ctrlerror);

  Framed f = frame({ESC, '@'}, false);
  EXPECT_EQ(f.action, acignore);
  ASSERT_NE(f.seq, nullptr);
  EXPECT_TRUE(f.seq->flags & CTRL_WHILE_DEACTIVATED);
  EXPECT_EQ(frame({ESC, '=', 1}, false).action, acactivate);
  EXPECT_EQ(frame({ESC, '=', 2}, false).action, acdeactivate);
  EXPECT_EQ(frame({'A'}, false).action, acnone);

  f = frame({ESC, '@'}, true);
  ASSERT_NE(f.seq, nullptr);
  EXPECT_FALSE(f.seq->flags & CTRL_WHILE_DEACTIVATED) << "the marked record is for the deactivated printer only";
}

TEST_F(Ctrl, SizeMethodsCountDataAndClampWildCounts) {
  struct Case {
    uint8_t method;
    uint8_t flags;
    uint8_t c, p, p1, p2;
    uint8_t config;
    uint32_t expected;
  };
  const Case cases[] = {
      {scnone, 0, 9, 9, 9, 9, 0, 0},
      {scxy8, 0, 3, 5, 0, 0, 0, 3 * 8 * 5},
      {sclh, 0, 0x01, 0x02, 0, 0, 0, 0x0102},
      {schl, 0, 0x01, 0x02, 0, 0, 0, 0x0201},
      {sc3lh, 0, 0xFF, 0xFF, 0, 0, 0, 3 * 0xFFFF},
      {scNULL, 0, 0, 0, 0, 0, 0, CTRL_REMAINDER_TO_NUL},
      {sc1moreonmask, 0, 0x41, 0, 0, 0, 0, 1},
      {sc1moreonmask, 0, 0x31, 0, 0, 0, 0, 0},
      {sc1moreonmask, CTRL_MASK_INVERT, 0x41, 0, 0, 0, 0, 0},
      {sc1moreonmask, CTRL_MASK_INVERT, 0x31, 0, 0, 0, 0, 1},
      {scn, 0, 200, 0, 0, 0, 0, 200},
      {sct85char, 0, 0x7E, 0x21, 0, 0, 0, 27 * 0x5E},
      {sct85char, 0, 0x7E, 0x21, 0, 0, 1, 36 * 0x5E},
      {sct85char, 0, 0x21, 0x21, 0, 0, 0, 27},
      {sct85char, 0, 0x20, 0x21, 0, 0, 0, 0},    // c + 1 - p is 0
      {sct85char, 0, 0x00, 0xFF, 0, 0, 1, 0},    // negative
      {scRS, 0, 0, 0, 0, 0, 0, CTRL_REMAINDER_TO_RS},
      {sc24lh, 0, 0x01, 0x00, 0, 0, 0, 24 * 256},
      {scCRLF, 0, 0, 0, 0, 0, 0, CTRL_REMAINDER_TO_CRLF},
      {scCRLF_CS, 0, 0, 0, 0, 0, 0, CTRL_REMAINDER_TO_CRLF},
      {scEpsonNV, 0, 9, 9, 9, 9, 0, 0},
      {sclhxlh, 0, 0x00, 0x10, 0x00, 0x30, 0, 0x30 * 0x10},
      {sclhxlh, 0, 0xFF, 0xFE, 0xFF, 0xFF, 0, 0xFFFFu * 0xFFFEu},  // the largest count below the codes
      {sclhxlh, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0},  // 0xFFFF * 0xFFFF would read as a terminated code
      {scfixedorNULL, 0, 9, 9, 9, 9, 0, 0},
      {16, 0, 9, 9, 9, 9, 0, 0},
      {0xFF, 0, 9, 9, 9, 9, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << int{c.method} << " c " << int{c.c} << " p " << int{c.p});
    controlrec r{};
    r.datasizemethod = c.method;
    r.flags = c.flags;
    r.mask = 0x40;
    r.test = 0x40;
    setcontrolconfig(c.config);
    EXPECT_EQ(ctrlremainingbytes(&r, c.c, c.p, c.p1, c.p2), c.expected);
  }
  setcontrolconfig(0);

  // Through the framer, the raster header with every size byte at 0xFF
  // says nothing follows instead of claiming the rest of the stream.
  Framed f = frame({GS, 'v', '0', 0, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(f.state, cs_complete);
  EXPECT_EQ(f.remainder, 0u);
}

TEST_F(Ctrl, TableEndsAtItsMarkerOrAtARecordRunningPastItsEnd) {
  const Command at = {"ESC @", acignore, 0, scnone, 0, {ESC, '@'}};
  const Command feed = {"ESC d", acfeed, 0, scnone, 1, {ESC, 'd'}};
  std::string marker(CTRL_RECORD_HEADER_SIZE, '\0');
  marker[0] = static_cast<char>(0xFF);

  load(escpos::pack(at) + marker + escpos::pack(feed));
  EXPECT_EQ(frame({ESC, '@'}).action, acignore);
  EXPECT_EQ(frame({ESC, 'd', 1}).state, cs_ctrlerror);

  std::string cut = escpos::pack(feed);
  load(escpos::pack(at) + cut.substr(0, cut.size() - 1));
  EXPECT_EQ(frame({ESC, 'd', 1}).state, cs_ctrlerror) << "the record runs one byte past the table";
  EXPECT_EQ(frame({ESC, '@'}).action, acignore);

  load(escpos::pack(at) + std::string("\x0B\x00\x00", 3));  // the start of a header only
  EXPECT_EQ(frame({ESC, '@'}).action, acignore);
}

TEST_F(Ctrl, TableCopyOutlivesTheImage) {
  romfs_unmount();
  std::fill(image_.begin(), image_.end(), '\x55');
  Framed f = frame({GS, 'v', '0', 0, 2, 0, 1, 0});
  EXPECT_EQ(f.action, acprintdata);
  EXPECT_EQ(f.remainder, 2u);
  ASSERT_NE(findCmd(acJISEnable), nullptr);
  EXPECT_EQ(findCmd(acJISEnable)->code[1], '&');
}

TEST_F(Ctrl, LookupsOverTheTable) {
  const controlrec *page = findCmd(acselectpage);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->extra, 0) << "the POS form with its parameter byte is never sent by the engine";
  EXPECT_EQ(Bytes(page->replacement, page->replacement + page->replacesize), (Bytes{ESC, 't', 0xFF}));
  EXPECT_EQ(findCmd(acconfig), nullptr) << "flag 0x80 keeps a record out";
  EXPECT_EQ(findCmd(acscanall), nullptr);
  ASSERT_NE(findCmd(accut), nullptr);
  EXPECT_EQ(findCmd(accut)->replacesize, 4);

  ASSERT_NE(ctrlFindActivate(), nullptr);
  EXPECT_EQ(ctrlFindActivate()->code[2], 1);
  ASSERT_NE(ctrlFindDeactivate(), nullptr);
  EXPECT_EQ(ctrlFindDeactivate()->code[2], 2);

  const ctrlstatrec *asb = findASBdef();
  ASSERT_NE(asb, nullptr);
  EXPECT_EQ(asb->replybytes, 4);
  EXPECT_EQ(asb->ASBmask, 0x93);
  EXPECT_EQ(asb->ASBtest, 0x10);
  EXPECT_EQ(asb->paperoutmask, 0x0C0000u);

  // Polls in table order: the four DLE EOT forms, then GS r; not the fake
  // answer and not the automatic status back definition.
  std::vector<Bytes> polls;
  for (const controlrec *r = findNextPoll(nullptr); r; r = findNextPoll(r)) {
    polls.emplace_back(r->code, r->code + r->codesize);
    ASSERT_LT(polls.size(), 100u);
  }
  EXPECT_EQ(polls, (std::vector<Bytes>{{DLE, EOT, 1}, {DLE, EOT, 2}, {DLE, EOT, 3}, {DLE, EOT, 4}, {GS, 'r'}}));
  controlrec stranger{};
  EXPECT_EQ(findNextPoll(&stranger), findNextPoll(nullptr)) << "a record of no table starts from the top";

  EXPECT_EQ(getctrlstat(ctrlFindActivate()), nullptr);
  EXPECT_EQ(getctrlstat(nullptr), nullptr);
  ASSERT_NE(getctrlstat(findNextPoll(nullptr)), nullptr);
  EXPECT_EQ(getctrlstat(findNextPoll(nullptr))->errormask, 0x08u);
}

TEST_F(Ctrl, RecordSizesComeFromTheHeader) {
  const auto &commands = escpos::receipt_printer_commands();
  const Command cut = *std::find_if(commands.begin(), commands.end(),
                                    [](const Command &c) { return c.method == sc1moreonmask; });
  std::string packed = escpos::pack(cut);
  const auto *p = reinterpret_cast<const uint8_t *>(packed.data());
  EXPECT_EQ(controlsize(p, CTRL_RECORD_HEADER_SIZE - 1), 0u);
  EXPECT_EQ(controlsize(p, CTRL_RECORD_HEADER_SIZE), packed.size()) << "the header alone tells the size";
  EXPECT_EQ(packed.size(), 7u + 2 + 2);

  packed = escpos::pack(Command{"status", acStatus, 0, scnone, 0, {DLE, EOT, 4}, {9}, ctrlstatrec{}});
  EXPECT_EQ(controlsize(reinterpret_cast<const uint8_t *>(packed.data()), 7), 7u + 3 + 1 + 20);

  // Walking the whole fixture table record by record lands on its end record.
  std::string table = escpos::receipt_printer_table();
  const auto *t = reinterpret_cast<const uint8_t *>(table.data());
  uint32_t at = 0;
  for (size_t i = 0; i < escpos::receipt_printer_commands().size(); ++i) at += controlsize(t + at, table.size() - at);
  EXPECT_EQ(at + CTRL_RECORD_HEADER_SIZE, table.size());
  const controlrec *dle = findNextPoll(nullptr);
  EXPECT_EQ(controlbytes(dle), 7u + 3 + 20);
}

TEST_F(Ctrl, StatusRepliesSetTheBitsTheirMasksName) {
  struct Case {
    const char *name;
    ctrlstatrec poll;
    Bytes reply;
    uint8_t status_before;
    uint8_t status;
    uint8_t bits;
    int len = -1;  // the length passed, when not the reply's own
  };
  // {replybytes, replyflags, ASBmask, ASBtest, paperout, paperlow, error, defvalue}
  const ctrlstatrec paper = {1, STAT_POLL, 0, 0, 0x60, 0x0C, 0, 0};
  const ctrlstatrec asb = {4, STAT_AUTOMATIC, 0x93, 0x10, 0x0C0000, 0x030000, 0x6C08, 0};
  const ctrlstatrec inverted = {1, STAT_POLL | STAT_PAPEROUT_ACTIVE_CLEAR | STAT_ERROR_ACTIVE_CLEAR, 0, 0, 0x01, 0, 0x02, 0};
  const Case cases[] = {
      {"paper fine", paper, {0x12}, 0, 0, STATUS_PAPER_LOW | STATUS_PAPER_OUT},
      {"paper low", paper, {0x1E}, 0, STATUS_PAPER_LOW, STATUS_PAPER_LOW | STATUS_PAPER_OUT},
      {"paper out", paper, {0x72}, 0, STATUS_PAPER_OUT, STATUS_PAPER_LOW | STATUS_PAPER_OUT},
      {"clears old bits, keeps unmasked", paper, {0x12}, 0xFF, STATUS_ERROR | 0xF8, STATUS_PAPER_LOW | STATUS_PAPER_OUT},
      {"four bytes little-endian", asb, {0x10, 0x20, 0x0C, 0x00}, 0, STATUS_PAPER_OUT | STATUS_ERROR, 0x07},
      {"short reply is zero-extended", asb, {0x18}, STATUS_PAPER_OUT, STATUS_ERROR, 0x07},
      {"empty reply", asb, {}, 0xFF, 0xF8, 0x07},
      {"bytes past the length are not read", asb, {0x10, 0x20, 0x0C, 0x00}, 0, 0, 0x07, 1},
      {"inverted: set when clear", inverted, {0x00}, 0, STATUS_PAPER_OUT | STATUS_ERROR, STATUS_PAPER_OUT | STATUS_ERROR},
      {"inverted: clear when set", inverted, {0x03}, 0xFF, 0xFF & ~(STATUS_PAPER_OUT | STATUS_ERROR),
       STATUS_PAPER_OUT | STATUS_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t status = c.status_before;
    uint8_t bits = 0;
    uint16_t len = static_cast<uint16_t>(c.len < 0 ? c.reply.size() : c.len);
    interpretStatus(&c.poll, c.reply.data(), len, &status, &bits);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(bits, c.bits);
  }
}

struct Built {
  Bytes bytes;
  PRINTERSTATE after;
};

Built format(const Bytes &chars, uint16_t page, uint16_t region, uint8_t flags, uint16_t max = 64) {
  uint8_t out[64];
  uint16_t len = 0xEEEE;
  ctrlFormatOutput(out, &len, max, chars.data(), static_cast<uint16_t>(chars.size()), page, region, flags);
  Built b{Bytes(out, out + len), {}};
  ctrlGetOutputPrinterState(&b.after);
  return b;
}

Built restore(const PRINTERSTATE &to, uint16_t max = 64) {
  uint8_t out[64];
  uint16_t len = 0xEEEE;
  ctrlRestorePrinter(&to, out, &len, max);
  Built b{Bytes(out, out + len), {}};
  ctrlGetOutputPrinterState(&b.after);
  return b;
}

TEST_F(Ctrl, FormatOutputSwitchesModeRegionAndPageInOrder) {
  Built b = format({0x30, 0x21}, 1, 2, TRANSLATE_JIS);
  EXPECT_EQ(hex(b.bytes), hex({FS, '&', ESC, 'R', 2, ESC, 't', 1, 0x30, 0x21}));
  EXPECT_TRUE(b.after.jisenabled);
  EXPECT_FALSE(b.after.jisshift);
  EXPECT_EQ(b.after.region, 2);
  EXPECT_EQ(b.after.page, 1);

  b = format({0x81, 0x40}, 1, 2, TRANSLATE_SJIS);
  EXPECT_EQ(hex(b.bytes), hex({FS, 'C', 1, 0x81, 0x40})) << "already in two-byte mode, same region and page";
  b = format({0x30, 0x21}, CTRL_NO_CHANGE, CTRL_NO_CHANGE, TRANSLATE_JIS);
  EXPECT_EQ(hex(b.bytes), hex({FS, 'C', 0, 0x30, 0x21}));
  b = format({0x82}, 0, CTRL_NO_CHANGE, 0);
  EXPECT_EQ(hex(b.bytes), hex({FS, '.', ESC, 't', 0, 0x82}));
  EXPECT_FALSE(b.after.jisenabled);
  EXPECT_EQ(b.after.region, 2);
  b = format({'A'}, 0, 2, 0);
  EXPECT_EQ(hex(b.bytes), hex({'A'}));
}

TEST_F(Ctrl, OutputThatDoesNotFitIsAStarAndLeavesTheStateAlone) {
  // FS & + ESC R 2 + ESC t 1 = 8 bytes of commands, then two character bytes.
  Built b = format({0x30, 0x21}, 1, 2, TRANSLATE_JIS, 9);
  EXPECT_EQ(b.bytes, Bytes{'*'});
  EXPECT_FALSE(b.after.jisenabled);
  EXPECT_EQ(b.after.region, 0);
  EXPECT_EQ(b.after.page, 0);

  b = format({0x30, 0x21}, 1, 2, TRANSLATE_JIS, 10);
  EXPECT_EQ(b.bytes.size(), 10u) << "an exact fit goes out";
  EXPECT_EQ(b.after.page, 1);

  // FS . + ESC R 0 + ESC t 0 = 8 bytes.
  b = restore(PRINTERSTATE{}, 7);
  EXPECT_EQ(b.bytes, Bytes{'*'});
  EXPECT_TRUE(b.after.jisenabled);
  EXPECT_EQ(b.after.page, 1);
  EXPECT_EQ(restore(PRINTERSTATE{}, 8).bytes.size(), 8u);
}

TEST_F(Ctrl, RestoreBringsThePrinterBackInOrder) {
  PRINTERSTATE kanji{};
  kanji.jisenabled = true;
  kanji.jisshift = true;
  kanji.region = 8;
  kanji.page = 16;
  kanji.config = 5;  // not a switch: left as it was
  Built b = restore(kanji);
  EXPECT_EQ(hex(b.bytes), hex({FS, '&', FS, 'C', 1, ESC, 'R', 8, ESC, 't', 16}));
  EXPECT_TRUE(b.after.jisshift);
  EXPECT_EQ(b.after.page, 16);
  EXPECT_EQ(b.after.config, 0);

  EXPECT_TRUE(restore(kanji).bytes.empty()) << "nothing differs";
  b = restore(PRINTERSTATE{});
  EXPECT_EQ(hex(b.bytes), hex({FS, '.', FS, 'C', 0, ESC, 'R', 0, ESC, 't', 0}));
}

TEST_F(Ctrl, CommandsThatAreMissingOrDoNotFitAreLeftOut) {
  // Without page or region commands: the region still counts as switched,
  // the page does not, so a later table with the command will send it.
  load({{"FS &", acJISEnable, 0, scnone, 0, {FS, '&'}}});
  Built b = format({0x30, 0x21}, 1, 2, TRANSLATE_SJIS);
  EXPECT_EQ(hex(b.bytes), hex({FS, '&', 0x30, 0x21}));
  EXPECT_TRUE(b.after.jisshift) << "the mode changes even without a command";
  EXPECT_EQ(b.after.region, 2);
  EXPECT_EQ(b.after.page, 0);

  // A 20-byte mode command leaves room for the 3-byte region command (3 < 4)
  // but not for the page command (3 < 1 fails).
  PRINTERSTATE zero{};
  ctrlSetOutputPrinterState(&zero);
  load({{"long JIS on", acJISEnable, 0, scnone, 0, Bytes(20, FS)},
        {"region", acselectregion, CTRL_REPLACE, scnone, 0, {ESC, 'R'}, {ESC, 'R', 0xFF}},
        {"page", acselectpage, CTRL_REPLACE, scnone, 0, {ESC, 't'}, {ESC, 't', 0xFF}}});
  b = format({0x30, 0x21}, 4, 3, TRANSLATE_JIS);
  Bytes expected(20, FS);
  for (uint8_t byte : {ESC, uint8_t{'R'}, uint8_t{3}, uint8_t{0x30}, uint8_t{0x21}}) expected.push_back(byte);
  EXPECT_EQ(hex(b.bytes), hex(expected));
  EXPECT_EQ(b.after.region, 3);
  EXPECT_EQ(b.after.page, 0);
}

TEST_F(Ctrl, PosSideSettersAndTheRegionProperty) {
  setcontrolregion(0x13);
  EXPECT_EQ(p_in->region, 3);
  const uint8_t motion[9] = {GS, 'P', 180, 180, 5, 6, 7, 8, 9};
  setcontrolmotion(motion, 4);
  EXPECT_EQ(p_in->motionlen, 4);
  setcontrolmotion(motion, 9);
  EXPECT_EQ(p_in->motionlen, 4) << "a code longer than eight bytes is ignored";
  EXPECT_EQ(p_in->motioncmd[2], 180);

  ASSERT_EQ(properties_set("printer.region", "21"), 0);
  ctrl_init();
  EXPECT_EQ(p_in->region, 5);
}

TEST_F(Ctrl, FullCollectorEndsASearchInsteadOfWaitingForever) {
  // Two bytes of room: GS ( k needs a third.
  Framed f = frame({GS, '(', 'k', 3, 0}, true, false, 3);
  EXPECT_EQ(f.state, cs_ctrlerror);
  EXPECT_EQ(f.used, 3u);
  // Parameter bytes that do not fit are dropped, but still counted.
  f = frame({ESC, 'p', 0, 25, 250, 'x'}, true, false, 3);
  EXPECT_EQ(f.state, cs_complete);
  EXPECT_EQ(f.used, 5u);
  EXPECT_EQ(f.collected, (Bytes{ESC, 'p'}));
}

// Mutated copies of the fixture table and random streams: framing and every
// look-up must stay inside the table and the caller's buffers.
TEST_F(Ctrl, MalformedTablesAndRandomBytesNeverBreakTheFramer) {
  std::mt19937 rng(0x5EED0104);
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const std::string base = escpos::receipt_printer_table();
  const uint8_t interesting[] = {ESC, GS, FS, DLE, EOT, 0x00, 0xFF, 0x0A, 0x0C, '(', 'k', 'v', '0', 'V', '*'};
  int outcomes[3] = {};  // errors, plain characters, sequences

  for (int round = 0; round < 300; ++round) {
    std::string table = base;
    for (uint32_t m = pick(6) + 1; m > 0 && !table.empty(); --m) {
      switch (pick(4)) {
        case 0: table[pick(static_cast<uint32_t>(table.size()))] = static_cast<char>(rng()); break;
        case 1: table.resize(pick(static_cast<uint32_t>(table.size()))); break;
        case 2: table.insert(pick(static_cast<uint32_t>(table.size())), std::string(pick(8), static_cast<char>(rng()))); break;
        default: {
          uint32_t from = pick(static_cast<uint32_t>(table.size()));
          table += table.substr(from, pick(40));
        }
      }
    }
    load(table);

    uint16_t room = static_cast<uint16_t>(std::vector<int>{1, 2, 4, 16, 512}[pick(5)]);
    std::vector<uint8_t> storage(room);
    CTRLDATA ctrl;
    ctrlinit(&ctrl, storage.data(), room, pick(2));
    bool isprn = true;
    for (int i = 0; i < 1500; ++i) {
      if (pick(200) == 0) isprn = !isprn;
      uint8_t key = pick(3) ? interesting[pick(sizeof interesting)] : static_cast<uint8_t>(rng());
      if (!ctrlparse(key, &ctrl, isprn)) continue;
      ASSERT_LE(ctrl.controlbuf.cnt, ctrl.controlbuf.len);
      uint32_t r = ctrl.remaindercount;
      ASSERT_TRUE(r < CTRL_REMAINDER_TERMINATED || r == CTRL_REMAINDER_TO_NUL || r == CTRL_REMAINDER_TO_RS ||
                  r == CTRL_REMAINDER_TO_CRLF);
      if (ctrl.state == cs_complete && ctrl.currentseq) {
        ASSERT_EQ(ctrl.currentseq->action, ctrl.action);
      }
      ++outcomes[ctrl.state == cs_ctrlerror ? 0 : ctrl.action == acnone ? 1 : 2];
      ctrlreset(&ctrl);
    }

    int polls = 0;
    for (const controlrec *p = findNextPoll(nullptr); p; p = findNextPoll(p)) {
      ASSERT_LT(++polls, 1000);
      uint8_t reply[6] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
      uint8_t status = 0, bits = 0;
      interpretStatus(getctrlstat(p), reply, static_cast<uint16_t>(pick(7)), &status, &bits);
    }
    for (int a = 0; a < 256; ++a) {
      const controlrec *c = findCmd(static_cast<uint8_t>(a));
      if (c) {
        ASSERT_GE(controlbytes(c), uint32_t{CTRL_RECORD_HEADER_SIZE} + c->codesize);
      }
    }
    findASBdef();
    uint8_t out[24];
    uint16_t len;
    const uint8_t chars[2] = {0x81, 0x40};
    uint16_t max = static_cast<uint16_t>(pick(25));
    ctrlFormatOutput(out, &len, max, chars, 2, static_cast<uint16_t>(pick(3)), static_cast<uint16_t>(pick(3)),
                     static_cast<uint8_t>(pick(4)));
    ASSERT_LE(len, max);
    PRINTERSTATE to{};
    to.jisenabled = pick(2);
    to.page = static_cast<uint8_t>(pick(3));
    ctrlRestorePrinter(&to, out, &len, max);
    ASSERT_LE(len, max);
  }
  for (int n : outcomes) EXPECT_GT(n, 5000) << "every kind of outcome was reached";
}

}  // namespace
