// Data blocks, GUIDs, site parameters and the text utilities, over images
// mounted in the engine linked into this test.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/blocks/datablocks.h"
#include "app/config/config.h"
#include "app/road/gizmoio.h"
#include "bsp/byteorder.h"
#include "bsp/netbuff.h"
#include "bsp/romfs.h"
#include "bsp/slave_if.h"
#include "common/config_files.h"
#include "common/in_process_engine.h"
#include "imagebuild/imagebuild.h"

namespace {

using config_files::Block;

class DataBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    slave_setparams(slaveparam_t{0, 0, 0, 0});
  }
  void TearDown() override { romfs_unmount(); }
  void mount(const std::vector<imagebuild::ImageFile> &files) {
    romfs_unmount();
    image_ = imagebuild::build_image(files);
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
  }
  std::string image_;
};

TEST_F(DataBlocks, BlocksByIdTagAndDownloadBit) {
  mount({{"/data.rfs", config_files::data_file({{1, "first", "desc one", 0, 11},
                                               {7, "seventh", "", BLOCK_DOWNLOAD, 77},
                                               {7, "second seven", "", 0, 78}})}});
  datablock_view v{};
  ASSERT_TRUE(datablock_read(findblock(1), &v));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.description), v.descsize), "desc one");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.content), v.content_size), "first");
  EXPECT_EQ(blockTag(7), 77u) << "the first record of an id wins";
  EXPECT_EQ(findDownload(), findblock(7));
  EXPECT_EQ(findblock(0), nullptr);
  EXPECT_EQ(findblock(2), nullptr);
  EXPECT_EQ(blockTag(0), 0u);
  EXPECT_EQ(datablocksize(findblock(1), 12), 21u + 13u);
  EXPECT_EQ(datablocksize(findblock(1), 11), 0u);
}

TEST_F(DataBlocks, DamagedTablesEndTheWalkSafely) {
  std::string first_end = config_files::data_file({{0xFFFF, "x"}, {3, "three"}});
  mount({{"/data.rfs", first_end}});
  EXPECT_EQ(findblock(3), nullptr) << "a table whose first record is 0xFFFF is empty";

  std::string overlong = config_files::data_file({{1, "one"}, {2, "two"}});
  put_le32(reinterpret_cast<uint8_t *>(overlong.data()) + 24 + 6, 1000000);  // block 2 claims more than the file
  mount({{"/data.rfs", overlong}});
  EXPECT_NE(findblock(1), nullptr);
  EXPECT_EQ(findblock(2), nullptr);

  std::string bad_desc = config_files::data_file({{1, "ab", "cd"}, {2, "ok"}});
  put_le16(reinterpret_cast<uint8_t *>(bad_desc.data()) + DATABLOCK_DESCSIZE_OFFSET, 9);  // more than the data
  mount({{"/data.rfs", bad_desc}});
  EXPECT_EQ(findblock(1), nullptr) << "a descriptor larger than the block makes it invalid";
  EXPECT_NE(findblock(2), nullptr);

  mount({{"/data.rfs", std::string("\x01\x00\x05", 3)}});  // a header cut short
  EXPECT_EQ(findblock(1), nullptr);
}

TEST_F(DataBlocks, GuidsAndSiteParameters) {
  mount({{"/guids.rfs", config_files::guids_file({"{AAA}", "{BBB}", std::string(40, 'L')})},
         {"/params.rfs", config_files::params_file({{"_printer", "TM-T88"}, {"_printer", "second"}, {"x", ""}})},
         {"/aux_params.rfs", config_files::params_file({{"_printer", "aux printer"}})}});
  EXPECT_EQ(find_guid("{BBB}"), 2);
  EXPECT_EQ(find_guid("{bbb}"), 0);
  EXPECT_STREQ(get_guid(1).guid, "{AAA}");
  EXPECT_EQ(std::strlen(get_guid(3).guid), 31u) << "a long GUID is read within its field";
  EXPECT_STREQ(get_guid(9).guid, "--------");
  EXPECT_EQ(get_guid(0).id, 0);
  EXPECT_STREQ(find_param("_printer"), "TM-T88");
  EXPECT_STREQ(find_param("x"), "");
  EXPECT_EQ(find_param("absent"), nullptr);
  slave_setparams(slaveparam_t{0, 0, 1, 0});
  EXPECT_STREQ(find_param("_printer"), "aux printer");
  slave_setparams(slaveparam_t{0, 0, 0, 0});

  mount({{"/params.rfs", std::string("\0name\0value\0", 12)}});
  EXPECT_EQ(find_param("name"), nullptr) << "a first byte NUL holds no parameter";
  mount({{"/params.rfs", std::string("name\0val", 8)}});
  EXPECT_EQ(find_param("name"), nullptr) << "a value cut off by the end of the file is not read";
}

TEST_F(DataBlocks, ExtractDigits) {
  const std::pair<const char *, const char *> cases[] = {
      {" 0012.50 EUR", "1250"}, {"-007", "-007"}, {"abc", "0"}, {"-", "0"}, {"", "0"}, {"1-2", "12"}, {"00", "0"}};
  for (const auto &[in, out] : cases) {
    char text[32];
    std::strcpy(text, in);
    extract_digits(text);
    EXPECT_STREQ(text, out) << '"' << in << '"';
  }
}

std::vector<std::string> tokens(std::string text, const char *sep) {
  std::vector<std::string> out;
  char *ctx = nullptr;
  for (char *t = rosstok(text.data(), sep, &ctx); t; t = rosstok(text.data(), sep, &ctx)) out.emplace_back(t);
  return out;
}

TEST_F(DataBlocks, TokensEndAtLineEndsWithoutSwallowingText) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tokens("a\r\nb", "\r\n"), (V{"a", "b"}));
  EXPECT_EQ(tokens("a\nbc", "\r\n"), (V{"a", "bc"})) << "a lone LF ends the line and no more";
  EXPECT_EQ(tokens("a\rbc\r\n", "\r\n"), (V{"a", "bc"}));
  EXPECT_EQ(tokens("x,y,,z", ","), (V{"x", "y", "", "z"}));
  EXPECT_EQ(tokens("last\n", "\r\n"), (V{"last"})) << "never steps past the terminator";
  char *ctx = nullptr;
  EXPECT_EQ(rosstok(nullptr, ",", &ctx), nullptr);
}

TEST_F(DataBlocks, FixedPointAmounts) {
  mount({});
  const std::tuple<const char *, int, int32_t> cases[] = {
      {"12.34", 2, 1234},   {"1,234.56", 2, 123456}, {"-3.07", 2, -307}, {"+5", 2, 500},
      {"12.3", 2, 1230},    {"12.345", 2, 1234},     {",12", 2, 0},      {"1,23.4", 2, 12300},
      {"1,234,567", 0, 1234567}, {"12.5x", 2, 1250}, {"99999999999", 0, INT32_MAX},
      {"-99999999999", 0, INT32_MIN}, {"21474836.48", 2, INT32_MAX},
  };
  for (const auto &[text, dp, value] : cases) EXPECT_EQ(str2fixeddp(text, dp), value) << text << " dp " << dp;
}

TEST_F(DataBlocks, MoneyFieldsInCents) {
  mount({});
  const std::pair<const char16_t *, int32_t> cases[] = {
      {u"12", 1200},        {u"12.05", 1205},   {u"12.5", 1250},   {u"12.5x", 0},  {u"1,234.56", 123456},
      {u"-3.07", -307},     {u"1234567890", 0}, {u"", 0},          {u"1-2.00", 0}, {u"12.", 1200},
      {u"999999999", 2147483647},
  };
  for (const auto &[text, cents] : cases)
    EXPECT_EQ(get_cents(reinterpret_cast<const xwchar_t *>(text)), cents);
  EXPECT_EQ(get_cents(nullptr), 0);
}

TEST_F(DataBlocks, EscapedBlockContent) {
  xbuffer_t out;
  xbuffer_setup(&out);
  const uint8_t content[] = {'A', 0xFF, 0xFF, 'B', 0xFF, 0x07, 'C', 0xFF, 0x00, '8', '.', '2', 'a', 'm', 't', 0, 'D'};
  decode_block(&out, content, sizeof content);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.ptr), out.cnt), "A\xff" "BCD")
      << "an unknown escape and a field without a value add nothing";
  xbuffer_clear(&out);
  const uint8_t cut[] = {'x', 0xFF, 0x00, 'n', 'a'};  // a field name running to the end
  decode_block(&out, cut, sizeof cut);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.ptr), out.cnt), "x");
  xbuffer_clear(&out);
}

TEST_F(DataBlocks, ParseResultsBecomeATableAndDumps) {
  RESULTREC rec{};
  const std::u16string label_a = u"amount", text_a = u"12.50", label_long = u"averyveryverylonglabel", text_b = u"x";
  savefield(reinterpret_cast<const xwchar_t *>(text_a.c_str()), static_cast<int>(text_a.size()),
            reinterpret_cast<const xwchar_t *>(label_a.c_str()), 0, 0, 0, &rec);
  savefield(reinterpret_cast<const xwchar_t *>(text_b.c_str()), 1, nullptr, 0, 0, 1, &rec);  // no label: left out
  savefield(reinterpret_cast<const xwchar_t *>(text_b.c_str()), 1,
            reinterpret_cast<const xwchar_t *>(label_long.c_str()), 0, 0, 2, &rec);
  vtable_t *table = results_to_vtable(&rec);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(vtable_size(table), 2);
  EXPECT_STREQ(vtable_get_utf8(table, "amount", 0), "12.50");
  EXPECT_EQ(vtable_get_utf8(table, "averyveryverylonglabel", 0), nullptr);
  vtable_entry_t e;
  ASSERT_EQ(vtable_fetch(table, &e, 1), 0);
  EXPECT_STREQ(e.key, "averyvery") << "as the parser keeps labels";

  netbuff1_init();
  show_table(PRINTER_STREAM_PORT, table, "fields");
  std::string dump;
  uint8_t b;
  while (netbuff1_tx_get(&b)) dump.push_back(static_cast<char>(b));
  EXPECT_EQ(dump.substr(0, 45), "--- Table: fields ---\r\namount = 12.50\r\naveryv");
  EXPECT_NE(dump.find("averyvery = x\r\n"), std::string::npos);
  EXPECT_EQ(dump.substr(dump.size() - 13), "--- End ---\r\n");
  vtable_destroy(table);
  clearResultRec(&rec);

  RESULTREC empty{};
  EXPECT_EQ(results_to_vtable(&empty), nullptr);
}

// What the look-ups give over the mounted tables, each view checked to lie
// inside its file: a block whole inside the data table, its content right
// after its descriptor; a GUID as the file holds it; a value after its name.
std::string checked_answers() {
  std::string out;
  const uint8_t *table = config_datablks();
  const uint8_t *table_end = table + config_datablks_size();
  auto block = [&](const uint8_t *h) {
    if (!h) return std::string("-");
    datablock_view v{};
    EXPECT_TRUE(h >= table && h + DATABLOCK_HEADER_SIZE <= table_end && datablock_read(h, &v));
    EXPECT_EQ(v.description, h + DATABLOCK_HEADER_SIZE);
    EXPECT_EQ(v.content, v.description + v.descsize);
    EXPECT_LE(v.content_size, static_cast<size_t>(table_end - v.content));
    if (::testing::Test::HasFailure()) return std::string("?");
    return std::to_string(v.id) + "/" + std::to_string(v.tag) + "/" + std::to_string(v.flags) + "/" +
           std::string(reinterpret_cast<const char *>(v.description), v.descsize) + "/" +
           std::string(reinterpret_cast<const char *>(v.content), v.content_size);
  };
  for (uint16_t id = 0; id < 5; ++id) {
    const uint8_t *h = findblock(id);
    EXPECT_TRUE(!h || get_le16(h + DATABLOCK_ID_OFFSET) == id);
    EXPECT_EQ(blockTag(id), h ? get_le32(h + DATABLOCK_TAG_OFFSET) : 0u);
    out += block(h) + "\n";
  }
  const uint8_t *download = findDownload();
  EXPECT_TRUE(!download || (download[DATABLOCK_FLAGS_OFFSET] & BLOCK_DOWNLOAD));
  out += "download " + block(download) + "\n";

  romfs_data_t guids{}, params{};
  romfs_mmap("/guids.rfs", &guids);
  const auto *guid_bytes = static_cast<const uint8_t *>(guids.ptr);
  for (uint16_t id = 0; id < 5; ++id) {
    const GUID_REC g = get_guid(id);
    EXPECT_LT(strnlen(g.guid, sizeof g.guid), sizeof g.guid) << "terminated";
    if (g.id != 0) {  // found: read from record id - 1, which the file holds whole
      const size_t at = (id - 1u) * GUID_REC_SIZE;
      EXPECT_TRUE(id > 0 && at + GUID_REC_SIZE <= guids.len) << "record " << id;
      if (id > 0 && at + GUID_REC_SIZE <= guids.len) {
        EXPECT_EQ(g.id, get_le16(guid_bytes + at));
        EXPECT_EQ(std::memcmp(g.guid, guid_bytes + at + 2, GUID_TEXT_SIZE - 1), 0);
      }
    }
    out += std::to_string(g.id) + " " + g.guid + "\n";
  }
  const int g2 = find_guid("g2");
  out += "g2 is " + std::to_string(g2) + "\n";

  romfs_mmap("/params.rfs", &params);
  const auto *param_bytes = static_cast<const char *>(params.ptr);
  const char *a = find_param("a");
  if (a) {
    EXPECT_TRUE(a >= param_bytes + 2 && a + std::strlen(a) < param_bytes + params.len) << "inside the file";
    EXPECT_EQ(std::string(a - 2, 2), std::string("a\0", 2)) << "after its name";
  }
  out += std::string("a = ") + (a ? a : "(none)") + "\n";
  return out;
}

// Random damage to the data, GUID and parameter tables: every view stays
// inside its file, and the tables mounted next answer exactly as before.
TEST_F(DataBlocks, RandomTablesAreReadWithinTheirFilesAndLeaveNoTrace) {
  std::mt19937 rng(1234);
  const std::vector<imagebuild::ImageFile> clean = {
      {"/data.rfs", config_files::data_file({{1, "one", "d"}, {2, std::string(300, 'z')}, {3, "x", "", 1}})},
      {"/params.rfs", config_files::params_file({{"a", "1"}, {"b", "2"}})},
      {"/guids.rfs", config_files::guids_file({"g1", "g2"})}};
  mount(clean);
  const std::string answers = checked_answers();
  ASSERT_EQ(answers, "-\n1/0/0/d/one\n2/0/0//" + std::string(300, 'z') +
                         "\n3/0/1//x\n-\ndownload 3/0/1//x\n0 --------\n1 g1\n2 g2\n0 --------\n0 --------\n"
                         "g2 is 2\na = 1\n");
  for (int round = 0; round < 3000 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<imagebuild::ImageFile> damaged = clean;
    for (imagebuild::ImageFile &f : damaged) {
      std::string &s = f.second;
      for (int k = 0; k < 4; ++k) s[rng() % s.size()] = static_cast<char>(rng());
      if (rng() % 3 == 0) s.resize(rng() % s.size());
    }
    mount(damaged);
    checked_answers();
    mount(clean);
    EXPECT_EQ(checked_answers(), answers);
  }
}

}  // namespace
