// Code-page tables of a mounted image: printer bytes to Unicode under the
// POS-side printer state, Unicode to printer bytes with their page, region
// and mode, inside the engine linked into this test.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "bsp/byteorder.h"
#include "bsp/romfs.h"
#include "bsp/slave_if.h"
#include "common/escpos_table.h"
#include "common/in_process_engine.h"
#include "imagebuild/imagebuild.h"

namespace {

using escpos::char_table;
using escpos::map_table;

constexpr uint16_t ANY = 0xFFFF;
constexpr uint8_t REGION_FORM = 0x00, PAGE_FORM = 0x01, TWO_BYTE_FORM = 0x02;

struct In {
  bool complete;
  xwchar_t unicode;
  bool operator==(const In &) const = default;
};

In in(std::vector<uint8_t> bytes) {
  In r{};
  r.complete = unicode_translate(bytes.data(), static_cast<uint16_t>(bytes.size()), &r.unicode);
  return r;
}

struct Out {
  std::vector<uint8_t> bytes;
  uint16_t page;
  uint16_t region;
  uint8_t flags;
  bool operator==(const Out &) const = default;
};

Out out(xwchar_t unicode) {
  uint8_t chars[2];
  uint16_t len = 0;
  Out r{};
  char_translate(unicode, chars, &len, sizeof chars, &r.page, &r.region, &r.flags);
  r.bytes.assign(chars, chars + len);
  return r;
}

std::ostream &operator<<(std::ostream &os, const In &i) {
  return os << (i.complete ? "U+" : "incomplete U+") << std::hex << i.unicode;
}
std::ostream &operator<<(std::ostream &os, const Out &o) {
  os << std::hex;
  for (uint8_t b : o.bytes) os << int{b} << ' ';
  return os << "page " << o.page << " region " << o.region << " flags " << int{o.flags};
}

class CodePage : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    set_secondary(false);
    setcontroljisenable(false);
    setcontroljistype(false);
    setcontrolpage(0);
    setcontrolregion(0);
  }
  void TearDown() override { romfs_unmount(); }

  void mount(const std::vector<imagebuild::ImageFile> &files) {
    image_ = imagebuild::build_image(files);
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    init_conversion_tables();
  }
  static void set_secondary(bool on) { slave_setparams(slaveparam_t{0, 0, on ? 1u : 0u, 0}); }

  std::string image_;
};

// The run table as the byte table under the state of the moment, with the
// control bytes and the line end stopping a run.
void expect_run_table(uint8_t line_end) {
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<uint8_t>(c);
    xwchar_t unicode = 0;
    const uint32_t alone = unicode_translate(&b, 1, &unicode) ? unicode : CODEPAGE_LEAD;
    const uint32_t expected = c < 0x20 || b == line_end ? CODEPAGE_STOP : alone;
    ASSERT_EQ(codepage_run_table(line_end)[c], expected) << "byte " << c << ", line end " << int{line_end};
  }
}

TEST_F(CodePage, WithoutTablesBytesAreThemselvesAndOnlyAsciiGoesOut) {
  mount({{"/control.rfs", escpos::receipt_printer_table()}});
  EXPECT_EQ(in({0x82}), (In{true, 0x82}));
  EXPECT_EQ(in({0x00}), (In{true, 0x00}));
  EXPECT_EQ(out(0x00E9), (Out{{'?'}, ANY, ANY, 0}));
  EXPECT_EQ(out(0x0041), (Out{{0x41}, ANY, ANY, 0}));
  EXPECT_EQ(out(0x007F), (Out{{0x7F}, ANY, ANY, 0}));
  EXPECT_EQ(out(0x0080), (Out{{'?'}, ANY, ANY, 0}));
  EXPECT_EQ(tablename(0), nullptr);
}

TEST_F(CodePage, EAcuteThroughSingleBytePagesBothWays) {
  std::vector<uint16_t> cp1252(128, 0);
  cp1252[0x00] = 0x20AC;  // €
  cp1252[0x02] = 0x201A;  // ‚
  mount({{"/um_437", escpos::pc437_map_table()},
         {"/um_1252", map_table(ANY, 16, 0x80, 0, cp1252)},
         {"/uc_skip", char_table(0x00E9, PAGE_FORM, {{7, 0}})},  // an entry of zeros: on to the next table
         {"/uc_437", escpos::pc437_char_table()},
         {"/uc_1252", char_table(0x00E9, PAGE_FORM, {{16, 0xE9}})},
         {"/uc_euro", char_table(0x20AC, PAGE_FORM, {{16, 0x80}})}});

  EXPECT_EQ(in({0x82}), (In{true, 0x00E9}));
  EXPECT_EQ(in({0x80}), (In{true, 0x00C7}));
  EXPECT_EQ(in({0xE9}), (In{true, 0x00E9})) << "an entry of 0 is the byte itself";
  EXPECT_EQ(in({0x41}), (In{true, 0x41})) << "below the range: no table decides";
  EXPECT_EQ(in({0x00}), (In{true, 0x00})) << "a single-byte table has no lead bytes, not even 0";

  expect_run_table('\n');
  setcontrolpage(16);
  expect_run_table('\n');  // a run table built under page 0 is not reused
  EXPECT_EQ(in({0x82}), (In{true, 0x201A}));
  EXPECT_EQ(in({0x80}), (In{true, 0x20AC}));

  EXPECT_EQ(out(0x00E9), (Out{{0x82}, 0, ANY, 0})) << "the first table with a value wins";
  EXPECT_EQ(out(0x20AC), (Out{{0x80}, 16, ANY, 0}));
}

TEST_F(CodePage, ShiftJisAndJisTwoByteCodes) {
  std::vector<uint16_t> sjis(0x9FFC - 0x8140 + 1, 0);
  sjis[0] = 0x3000;       // 0x8140 ideographic space
  sjis[0x8142 - 0x8140] = 0x3001;
  sjis.back() = 0x7199;
  mount({{"/um_sjis", map_table(ANY, ANY, 0x8140, 0x0002, sjis)},
         {"/um_jis", map_table(ANY, ANY, 0x2121, 0x0001, {0x3000, 0x3001})},
         {"/uc_sjis", char_table(0x3000, TWO_BYTE_FORM | 0x20, {{0x81, 0x40}, {0x81, 0x42}})},
         {"/uc_half", char_table(0xFF61, TWO_BYTE_FORM | 0x20, {{0xA1, 0x00}})}});

  EXPECT_EQ(in({0x81}), (In{true, 0x81})) << "single-byte until two-byte mode is on";
  expect_run_table('\n');
  setcontroljisenable(true);
  setcontroljistype(true);
  expect_run_table('\n');
  expect_run_table('A');
  EXPECT_EQ(in({0x81}), (In{false, '?'}));
  EXPECT_EQ(in({0x81, 0x40}), (In{true, 0x3000}));
  EXPECT_EQ(in({0x81, 0x20}), (In{true, '?'})) << "below the range";
  EXPECT_EQ(in({0x81, 0x41}), (In{true, '?'})) << "no value";
  EXPECT_EQ(in({0x9F, 0xFC}), (In{true, 0x7199}));
  EXPECT_EQ(in({0x41}), (In{true, 0x41})) << "not a lead byte in Shift-JIS mode";
  EXPECT_EQ(in({0x21}), (In{true, 0x21}));

  setcontroljistype(false);  // JIS
  expect_run_table('A');
  EXPECT_EQ(in({0x21}), (In{false, '?'}));
  EXPECT_EQ(in({0x21, 0x22}), (In{true, 0x3001}));
  EXPECT_EQ(in({0x81}), (In{true, 0x81}));

  EXPECT_EQ(out(0x3000), (Out{{0x81, 0x40}, ANY, ANY, TRANSLATE_SJIS}));
  EXPECT_EQ(out(0xFF61), (Out{{0xA1}, ANY, ANY, TRANSLATE_SJIS})) << "the first byte alone";
}

TEST_F(CodePage, RegionTablesApplyInTheirRegionOnly) {
  mount({{"/um_uk", map_table(3, ANY, 0x23, 0, {0x00A3})},
         {"/um_any", map_table(ANY, ANY, 0x40, 0, {0x00A7})},
         {"/uc_uk", char_table(0x00A3, REGION_FORM, {{3, 0x23}})}});
  EXPECT_EQ(in({0x23}), (In{true, 0x23}));
  EXPECT_EQ(in({0x40}), (In{true, 0x00A7}));
  expect_run_table('\n');
  setcontrolregion(3);
  expect_run_table('\n');
  EXPECT_EQ(in({0x23}), (In{true, 0x00A3}));
  EXPECT_EQ(in({0x40}), (In{true, 0x00A7}));
  EXPECT_EQ(out(0x00A3), (Out{{0x23}, ANY, 3, 0}));
}

TEST_F(CodePage, OnlyTheFirst32TablesAreTaken) {
  std::vector<imagebuild::ImageFile> files = {{"/control.rfs", escpos::receipt_printer_table()}};
  for (int i = 0; i < 31; ++i) {
    files.push_back({"/um_" + std::to_string(i), map_table(ANY, 99, 0x80, 0, {0x00C7})});
    files.push_back({"/other" + std::to_string(i), "x"});  // not a table: not counted
  }
  files.push_back({"/uc_32nd", char_table(0x00C7, PAGE_FORM, {{0, 0x80}})});
  files.push_back({"/um_33rd", map_table(ANY, ANY, 0x80, 0, {0x00C7})});
  files.push_back({"/uc_34th", char_table(0x00FC, PAGE_FORM, {{0, 0x81}})});
  mount(files);

  EXPECT_EQ(in({0x80}), (In{true, 0x80}));
  EXPECT_EQ(out(0x00C7), (Out{{0x80}, 0, ANY, 0}));
  EXPECT_EQ(out(0x00FC), (Out{{'?'}, ANY, ANY, 0}));
  EXPECT_STREQ(tablename(31), "/uc_32nd");
  EXPECT_EQ(tablename(32), nullptr);

  mount({});
  EXPECT_EQ(tablename(0), nullptr) << "each image rebuilds the list";
}

TEST_F(CodePage, SecondaryEngineUsesTheAuxTables) {
  set_secondary(true);
  mount({{"/um_437", escpos::pc437_map_table()},
         {"/uc_437", escpos::pc437_char_table()},
         {"/aux_um_1", map_table(ANY, ANY, 0x82, 0, {0x00E8})},
         {"/aux_uc_1", char_table(0x00E9, PAGE_FORM, {{2, 0x90}})}});
  EXPECT_EQ(in({0x82}), (In{true, 0x00E8}));
  EXPECT_EQ(out(0x00E9), (Out{{0x90}, 2, ANY, 0}));
  EXPECT_EQ(tablename(2), nullptr);
}

TEST_F(CodePage, TableListForTheTablePrint) {
  mount({{"/um_sjis", map_table(ANY, ANY, 0x8140, 0x0102, {0x3000, 0x3001})},
         {"/uc_sjis", char_table(0x3000, TWO_BYTE_FORM | 0x20, {{0x81, 0x40}})},
         {"/uc_short", "\x01\x00"}});
  EXPECT_STREQ(tablename(0), "/um_sjis");
  EXPECT_EQ(tablerangestart(0), 0x8140);
  EXPECT_EQ(tablerangeend(0), 0x8141);
  EXPECT_EQ(tableflags(0), 0x02) << "the low byte of a map table's flags";
  EXPECT_STREQ(tablename(1), "/uc_sjis");
  EXPECT_EQ(tablerangestart(1), 0x3000);
  EXPECT_EQ(tablerangeend(1), 0x3000);
  EXPECT_EQ(tableflags(1), 0x02) << "a character table's high format bits";
  EXPECT_STREQ(tablename(2), "/uc_short");
  EXPECT_EQ(tablerangestart(2), 0) << "too short for its header";
  for (int i : {3, -1}) {
    EXPECT_EQ(tablename(i), nullptr);
    EXPECT_EQ(tablerangestart(i) | tablerangeend(i) | tableflags(i), 0);
  }
}

TEST_F(CodePage, TablesShorterThanTheirRangeStayInsideTheirFiles) {
  std::string map = map_table(ANY, ANY, 0x80, 0, {0x00C7, 0x00FC});
  put_le16(reinterpret_cast<uint8_t *>(map.data()) + 6, 0xFF);  // claims 0x80..0xFF
  std::string chars = char_table(0x00C0, PAGE_FORM, {{0, 0x80}});
  put_le16(reinterpret_cast<uint8_t *>(chars.data()) + 2, 0xFFFF);
  mount({{"/um_short", map}, {"/uc_short", chars}, {"/um_stub", "\x05"}});
  EXPECT_EQ(in({0x81}), (In{true, 0x00FC}));
  EXPECT_EQ(in({0xFF}), (In{true, 0xFF})) << "past the file: no value";
  EXPECT_EQ(out(0x00C0), (Out{{0x80}, 0, ANY, 0}));
  EXPECT_EQ(out(0x00C1), (Out{{'?'}, ANY, ANY, 0}));
}

// A single byte may be read from the byte table once that is built: it must
// give what walking the tables gives, and a table built for other tables or
// another state must not be read. Each state is translated first with the
// table of the state before (or of other tables), then with its own.
TEST_F(CodePage, SingleBytesFromTheByteTableMatchTheTableWalk) {
  std::mt19937 rng(0xC0DE0108);
  const uint16_t places[] = {0, 1, 3, ANY};
  const uint16_t kinds[] = {0, 0x0001, 0x0002};
  const auto translate_all = [] {
    std::vector<In> all;
    for (int c = 0; c < 256; ++c) all.push_back(in({static_cast<uint8_t>(c)}));
    return all;
  };
  for (int round = 0; round < 60; ++round) {
    std::vector<imagebuild::ImageFile> files;
    for (int i = 0; i < 4; ++i) {
      // Single-byte ranges, and two-byte ones whose lead bytes wait.
      const uint16_t start = rng() % 3 ? static_cast<uint16_t>(rng() % 0x100) : static_cast<uint16_t>(0x8100 + rng() % 0x1000);
      std::vector<uint16_t> entries(1 + rng() % 64);
      for (uint16_t &e : entries) e = rng() % 4 ? static_cast<uint16_t>(rng()) : 0;
      files.push_back({"/um_" + std::to_string(i),
                       map_table(places[rng() % 4], places[rng() % 4], start, kinds[rng() % 3], entries)});
    }
    mount(files);
    for (int state = 0; state < 8; ++state) {
      setcontroljisenable(rng() % 2);
      setcontroljistype(rng() % 2);
      setcontrolpage(static_cast<uint8_t>(places[rng() % 3]));
      setcontrolregion(static_cast<uint8_t>(places[rng() % 3]));
      const std::vector<In> walked = translate_all();
      codepage_byte_table();
      ASSERT_EQ(translate_all(), walked) << "round " << round << ", state " << state;
    }
  }
}

TEST_F(CodePage, RandomTablesAndInputsNeverReadOutside) {
  std::mt19937 rng(0x5EED0105);
  auto random_bytes = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<imagebuild::ImageFile> files;
    for (int i = 0; i < 6; ++i) {
      std::string t = random_bytes(rng() % 40);
      if (t.size() >= 8 && rng() % 2) t[0] = t[1] = '\xFF';  // region and page: any
      files.push_back({(rng() % 2 ? "/um_" : "/uc_") + std::to_string(i), t});
    }
    mount(files);
    setcontroljisenable(rng() % 2);
    setcontroljistype(rng() % 2);
    for (int i = 0; i < 500; ++i) {
      uint8_t bytes[2] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
      xwchar_t u;
      unicode_translate(bytes, static_cast<uint16_t>(1 + rng() % 2), &u);
      Out o = out(static_cast<xwchar_t>(rng()));
      ASSERT_GE(o.bytes.size(), 1u);
      ASSERT_LE(o.bytes.size(), 2u);
    }
  }
}

}  // namespace
