// The event logger and its upload buffer inside the engine linked into this test.
#include <gtest/gtest.h>

#include <string>

#include "app/logger.h"
#include "common/in_process_engine.h"
#include "support/blob.h"

namespace {

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    blob_init();
    logger_init();
  }
  std::string held() const { return std::string(reinterpret_cast<const char *>(blob_data()), blob_used()); }
};

TEST_F(Logger, ClassFlagsAdmitRecordTypes) {
  struct Case {
    int flags;
    int type;
    bool logged;
  };
  const Case cases[] = {
      {LOG_F_STATUS, LOG_PRN_INPUT, false}, {LOG_F_PRN, LOG_PRN_INPUT, true},
      {LOG_F_STATUS, LOG_CMD, true},        {0, LOG_CMD, true},
      {0, LOG_BAD_CTRL, true},              {LOG_F_STATUS, LOG_TRACE, true},
      {LOG_F_TRACE, LOG_TRACE, false},      {LOG_F_RAW, LOG_PRN_RAW_OUTPUT, true},
      {LOG_F_STATUS, LOG_PRN_RAW_INPUT, false}, {LOG_F_KBD, LOG_KBD_INPUT, true},
      {LOG_F_SCAN, LOG_SCAN_INPUT, true},   {LOG_F_MAG, LOG_MAG_INPUT, true},
      {LOG_F_CSS, LOG_CSS, false},          {LOG_F_STATUS, LOG_POWERUP, true},
  };
  for (const Case &c : cases) {
    blob_init();
    logger_set_flags(c.flags);
    logger_log(c.type, "x", 1);
    EXPECT_EQ(blob_used() > 0, c.logged) << "flags " << c.flags << " type " << c.type;
  }
}

TEST_F(Logger, RecordCarriesTypeTickCountAndLength) {
  in_process_engine().set_ticks(0x01020304);
  logger_log(LOG_CMD, "abc", 3);
  logger_log(LOG_CMD, nullptr, 5);
  logger_log(LOG_CMD, "zz", -1);
  EXPECT_EQ(held(), std::string("\x09\x04\x03\x02\x01\x03\x00" "abc"
                                "\x09\x04\x03\x02\x01\x00\x00"
                                "\x09\x04\x03\x02\x01\x00\x00",
                                24));
}

TEST_F(Logger, FullBufferDropsWholeRecordsAndKeepsOlderOnes) {
  std::string big(BLOB_BUFFER_SIZE - LOGGER_ENTRY_HEADER_SIZE, 'b');
  logger_log(LOG_CMD, big.data(), static_cast<int>(big.size() + 1));  // can never fit: refused, not cut
  EXPECT_EQ(blob_used(), 0);

  std::string half(8000, 'h');
  logger_log(LOG_CMD, half.data(), 8000);
  logger_log(LOG_CMD, half.data(), 8000);
  uint16_t used = blob_used();
  EXPECT_EQ(used, 2 * (8000 + LOGGER_ENTRY_HEADER_SIZE));
  logger_log(LOG_CMD, half.data(), 8000);
  EXPECT_EQ(blob_used(), used);
  logger_log(LOG_CMD, "ok", 2);
  EXPECT_EQ(blob_used(), used + LOGGER_ENTRY_HEADER_SIZE + 2);
}

TEST_F(Logger, FormattedRecordsAreCutToTheirBuffers) {
  std::string long_text(600, 'w');
  logger_log_f(LOG_CMD, "%s", long_text.c_str());
  EXPECT_EQ(blob_used(), LOGGER_ENTRY_HEADER_SIZE + 255);
  blob_init();
  logger_trace("t=%d %s", 7, long_text.c_str());
  EXPECT_EQ(blob_used(), LOGGER_ENTRY_HEADER_SIZE + 511);
  EXPECT_EQ(held().substr(LOGGER_ENTRY_HEADER_SIZE, 6), "t=7 ww");
}

// A text without a conversion is logged as it stands, cut where a formatted
// one would be; a "%%" still goes through the formatter.
TEST_F(Logger, PlainTextsAreLoggedAsTheFormatterWouldCutThem) {
  struct Case {
    std::string fmt;
    bool trace;
    std::string record;
  };
  const std::string long_text(600, 'p');
  const Case cases[] = {
      {"Prod. Scn", true, "Prod. Scn"},
      {"", true, ""},
      {long_text, true, long_text.substr(0, 511)},
      {long_text, false, long_text.substr(0, 255)},
      {"100%% sure", true, "100% sure"},
  };
  for (const Case &c : cases) {
    blob_init();
    if (c.trace)
      logger_trace(c.fmt.c_str());
    else
      logger_log_f(LOG_CMD, c.fmt.c_str());
    ASSERT_EQ(blob_used(), LOGGER_ENTRY_HEADER_SIZE + c.record.size()) << c.fmt;
    EXPECT_EQ(held()[0], c.trace ? LOG_TRACE : LOG_CMD);
    EXPECT_EQ(held().substr(LOGGER_ENTRY_HEADER_SIZE), c.record) << c.fmt;
  }
}

// At the buffer's end a record goes in while it fits exactly and not a byte
// past; below a header's room nothing goes in, formatted or not, and an
// error is still kept for display.
TEST_F(Logger, RecordsAtTheBufferEndGoInOnlyWhole) {
  struct Case {
    int room;  // bytes left before the record
    const char *fmt;
    int text_len;  // of the record's text, when it goes in
  };
  constexpr int H = LOGGER_ENTRY_HEADER_SIZE;
  const Case cases[] = {
      {H + 4, "abcd", 4},  {H + 4, "abcde", -1}, {H + 4, "n=%d0", 4}, {H + 4, "n=%d00", -1},
      {H, "", 0},          {H, "%%", -1},        {H + 1, "%%", 1},    {H - 1, "", -1},
      {H - 1, "n=%d", -1}, {3, "x", -1},         {0, "%d", -1},
  };
  const std::string filler(BLOB_BUFFER_SIZE, 'f');
  for (const Case &c : cases) {
    blob_init();
    logger_log(LOG_CMD, filler.data(), static_cast<int>(BLOB_BUFFER_SIZE - H - c.room));
    ASSERT_EQ(blob_used(), BLOB_BUFFER_SIZE - c.room);
    logger_trace(c.fmt, 7);
    const uint32_t expected = BLOB_BUFFER_SIZE - c.room + (c.text_len < 0 ? 0 : H + c.text_len);
    EXPECT_EQ(blob_used(), expected) << c.room << " " << c.fmt;
  }
  logger_error("late %d", 1);
  const char *text = nullptr;
  ASSERT_TRUE(logger_get_error(0, &text, nullptr));
  EXPECT_STREQ(text, "late 1");
}

// Callers skip making a record's text when the logger says none of the type
// could be taken: it must say so exactly when a record without data would
// be refused, or records are lost.
TEST_F(Logger, TakesSaysWhetherARecordOfTheTypeCouldGoIn) {
  constexpr int H = LOGGER_ENTRY_HEADER_SIZE;
  constexpr int SIZE = BLOB_BUFFER_SIZE;
  const std::string filler(SIZE, 'f');
  for (const int flags : {0, int{LOG_F_STATUS}, LOG_F_STATUS | LOG_F_PRN}) {
    for (const int type : {LOG_PRN_INPUT, LOG_TRACE, LOG_CMD}) {
      for (const int room : {SIZE, H + 1, H, H - 1, 0}) {
        blob_init();
        logger_set_flags(LOG_F_STATUS);
        if (room < SIZE) logger_log(LOG_CMD, filler.data(), SIZE - H - room);
        ASSERT_EQ(blob_used(), SIZE - room);
        logger_set_flags(flags);
        const bool takes = logger_takes(type);
        logger_log(type, nullptr, 0);
        EXPECT_EQ(takes, blob_used() > SIZE - room) << flags << " " << type << " " << room;
      }
    }
  }
}

TEST_F(Logger, ErrorRingKeepsTheLastFiveTexts) {
  auto &host = in_process_engine();
  for (int i = 1; i <= 6; ++i) logger_error("fault %d", i);
  EXPECT_TRUE(host.has_debug_line("Error : fault 6"));
  const char *text = nullptr;
  rtc_t when{};
  ASSERT_TRUE(logger_get_error(0, &text, &when));
  EXPECT_STREQ(text, "fault 2");
  EXPECT_GE(when.year, 2024);
  ASSERT_TRUE(logger_get_error(4, &text, nullptr));
  EXPECT_STREQ(text, "fault 6");
  EXPECT_FALSE(logger_get_error(5, &text, nullptr));
  logger_terminate();
  EXPECT_FALSE(logger_get_error(0, &text, nullptr));
}

}  // namespace
