// The configuration loader and numbered texts over images mounted in the
// engine linked into this test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/texts.h"
#include "bsp/romfs.h"
#include "bsp/slave_if.h"
#include "common/bytes.h"
#include "common/in_process_engine.h"
#include "imagebuild/imagebuild.h"

namespace {

// A system record with a few fields that differ from the defaults.
std::string system_record(size_t size) {
  std::string r(size, '\0');
  r[0] = 0x0D;                  // lineTerm
  put_le16_at(r, 1, 300);             // timeTrig
  put_le16_at(r, 7, 0x0021);          // parseOpts
  r[9] = ',';                   // decimal
  r[10] = '.';                  // thou
  put_le16_at(r, 142, 'S');           // stockfield "SK"
  put_le16_at(r, 144, 'K');
  for (size_t i = 0; i < 512; ++i) put_le16_at(r, 365 + 2 * i, 'x');  // prodLayout with no NUL of its own
  r[1390] = static_cast<char>(200);  // smart-cut trigger count beyond its array
  r[1518] = 4;                  // smartcutmin
  return r;
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    set_secondary(false);
  }
  void TearDown() override { romfs_unmount(); }

  void mount(const std::vector<imagebuild::ImageFile> &files) {
    image_ = imagebuild::build_image(files);
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
  }
  static void set_secondary(bool on) { slave_setparams(slaveparam_t{0, 0, on ? 1u : 0u, 0}); }

  std::string image_;
};

TEST_F(Config, MissingFilesLeaveDefaultsAndEmptyTables) {
  mount({});
  EXPECT_EQ(config, &default_config);
  EXPECT_EQ(config->lineTerm, 0x0A);
  EXPECT_EQ(config->timeTrig, 512);
  EXPECT_EQ(config->parseOpts, 0x00FD);
  EXPECT_EQ(config->headgap, 3);
  EXPECT_EQ(config->teargap, 6);
  EXPECT_EQ(config->smartcutmin, 10);
  EXPECT_EQ(config->prodLayout[0], 'd');
  EXPECT_EQ(config->prodLayout[3], 0);
  for (const uint8_t *table : {config_ctrl(), config_datablks(), config_trigger()}) {
    uint8_t zeros[4] = {};
    EXPECT_EQ(std::memcmp(table, zeros, 4), 0);  // the first record is the end marker
  }
  EXPECT_EQ(config_ctrlsize() + config_datablks_size() + config_trigger_size(), 0u);
  EXPECT_STREQ(config_id(), "0");
}

TEST_F(Config, SystemRecordIsUsedOnlyWhenWhole) {
  mount({{"/system.rfs", system_record(CONFIG_RECORD_SIZE - 1)}});
  EXPECT_EQ(config, &default_config);

  mount({{"/system.rfs", system_record(1700)}});
  ASSERT_NE(config, &default_config);
  EXPECT_EQ(config->lineTerm, 0x0D);
  EXPECT_EQ(config->timeTrig, 300);
  EXPECT_EQ(config->parseOpts, 0x0021);
  EXPECT_EQ(config->decimal, ',');
  EXPECT_EQ(config->thou, '.');
  EXPECT_EQ(config->stockfield[0], 'S');
  EXPECT_EQ(config->stockfield[1], 'K');
  EXPECT_EQ(config->stockfield[2], 0);
  EXPECT_EQ(config->prodLayout[510], 'x');
  EXPECT_EQ(config->prodLayout[511], 0) << "a text field always ends inside its array";
  EXPECT_EQ(config->smartcuttrig[0], 127);
  EXPECT_EQ(config->smartcutmin, 4);
}

TEST_F(Config, SecondaryEngineReadsTheAuxFiles) {
  set_secondary(true);
  mount({{"/system.rfs", system_record(CONFIG_RECORD_SIZE)}, {"/control.rfs", "primary"}});
  EXPECT_EQ(config, &default_config) << "no aux_system.rfs: defaults, whatever system.rfs says";
  EXPECT_EQ(config_ctrlsize(), 0u);

  mount({{"/aux_system.rfs", system_record(CONFIG_RECORD_SIZE)}, {"/aux_control.rfs", "aux"},
         {"/aux_data.rfs", "data"}, {"/aux_trigger.rfs", "trig"}, {"/configid.rfs", le32_bytes(7)}});
  EXPECT_EQ(config->lineTerm, 0x0D);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(config_ctrl()), config_ctrlsize()), "aux");
  EXPECT_EQ(config_datablks_size(), 4u);
  EXPECT_EQ(config_trigger_size(), 4u);
  EXPECT_STREQ(config_id(), "7") << "one identifier file for both engines";
}

TEST_F(Config, IdentifierAndLongTables) {
  const std::pair<std::string, const char *> ids[] = {
      {le32_bytes(0xFFFFFFFF), "-1"}, {le32_bytes(1234), "1234"}, {std::string("\x01\x02\x03", 3), "0"},
      {le32_bytes(0x80000000), "-2147483648"}};
  for (const auto &[bytes, text] : ids) {
    mount({{"/configid.rfs", bytes}});
    EXPECT_STREQ(config_id(), text);
  }
  mount({{"/control.rfs", std::string(70000, 'c')}});
  EXPECT_EQ(config_ctrlsize(), 70000u) << "a table past 64 KiB keeps its whole length";
}

std::string text_record(uint16_t id, const std::string &text) {
  std::string r(4, '\0');
  put_le16_at(r, 0, id);
  put_le16_at(r, 2, static_cast<uint16_t>(text.size()));
  return r + text;
}

TEST_F(Config, NumberedTextsFromTheImageOrTheDefaults) {
  mount({});
  EXPECT_STREQ(prntext(45), "Duplicate");
  EXPECT_STREQ(prntext(999), "???");
  EXPECT_STREQ(setuptext(1022), "RTS SW");

  mount({{"/config.rfs", text_record(7, std::string("Umgehung", 8)) +  // no NUL: not used
                             text_record(45, std::string("Copy\0", 5)) + text_record(46, std::string("Ab\0", 3))},
         {"/setup.rfs", text_record(1022, std::string("rts sw\0", 7)) + text_record(3, "cut")}});
  EXPECT_STREQ(prntext(45), "Copy");
  EXPECT_STREQ(prntext(46), "Ab");
  EXPECT_STREQ(prntext(7), "Bypass");
  EXPECT_STREQ(prntext(1), "Settings");
  EXPECT_STREQ(setuptext(1022), "rts sw");
  EXPECT_STREQ(setuptext(45), "Duplicate") << "each kind of text has its own file";

  // A record whose text runs past the end of the file is not a record.
  std::string cut = text_record(45, std::string("Copy\0", 5));
  cut.resize(cut.size() - 1);
  mount({{"/config.rfs", cut}});
  EXPECT_STREQ(prntext(45), "Duplicate");
}

TEST(Texts, DefaultTableAndReverseLookup) {
  int rows_28 = 0;
  for (const text_default_t &row : text_defaults) rows_28 += row.id == 28;
  EXPECT_EQ(rows_28, 2);
  const std::pair<const char *, uint16_t> lookups[] = {
      {"rts_sw", 1022}, {"Std.", 1212}, {"Parity", 1032}, {"Timeout", 0}, {"none", 1012},
      {"CR_LF", 1300},  {"STX/ETX", 1306}, {"", 0},       {"Parit", 0}};
  for (const auto &[text, id] : lookups) EXPECT_EQ(default_text_id(text), id) << text;
  EXPECT_STREQ(find_default(28), "Magcard");
  EXPECT_STREQ(find_default(0), "???");
}

}  // namespace
