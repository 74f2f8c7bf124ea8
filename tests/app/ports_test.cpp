// Logical ports inside the engine linked into this test.
#include <gtest/gtest.h>

#include <string>

#include "app/config/config.h"
#include "app/logger.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/road/gizmoio.h"
#include "bsp/netbuff.h"
#include "bsp/romfs.h"
#include "common/escpos_table.h"
#include "common/in_process_engine.h"
#include "imagebuild/imagebuild.h"
#include "support/blob.h"
#include "support/properties.h"

namespace {

class Ports : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    netbuff0_init();
    netbuff1_init();
    blob_init();
    logger_set_flags(LOG_F_RAW);
    for (const char *name : {"printer.source", "printer.dest", "printer.promo"}) properties_set(name, "NET");
    gizmoio_init();
    SetActive(true);
  }
  void TearDown() override {
    for (const char *name : {"printer.source", "printer.dest", "printer.promo"}) properties_set(name, "NET");
  }

  // The records of the upload buffer as (type, length) pairs.
  static std::vector<std::pair<int, int>> records() {
    std::vector<std::pair<int, int>> out;
    const uint8_t *p = blob_data();
    for (uint16_t pos = 0; pos + LOGGER_ENTRY_HEADER_SIZE <= blob_used();) {
      int len = p[pos + 5] | p[pos + 6] << 8;
      out.emplace_back(p[pos], len);
      pos = static_cast<uint16_t>(pos + LOGGER_ENTRY_HEADER_SIZE + len);
    }
    return out;
  }
};

TEST_F(Ports, ChosenFromTheirProperties) {
  struct Case {
    const char *source, *dest, *promo;
    uint8_t cmp, prn, prm;
  };
  const Case cases[] = {
      {"NET", "NET", "NET", 1, 2, 2},
      {"NONE", "NET", "NET", 0, 2, 2},
      {"NET", "NONE", "NONE", 1, 0, 0},
      {"net", "SERIAL", "NET", 1, 2, 2},  // anything but NONE keeps the host stream
  };
  for (const Case &c : cases) {
    properties_set("printer.source", c.source);
    properties_set("printer.dest", c.dest);
    properties_set("printer.promo", c.promo);
    gizmoio_init();
    EXPECT_EQ(CMPPORT, c.cmp) << c.source;
    EXPECT_EQ(PRNPORT, c.prn) << c.dest;
    EXPECT_EQ(PRMPORT, c.prm) << c.promo;
  }
}

TEST_F(Ports, RawInputIsLoggedInPacketsOfFifty) {
  auto &host = in_process_engine();
  for (int i = 0; i < 120; ++i) netbuff0_rx_put(static_cast<uint8_t>(i));
  for (int i = 0; i < 120; ++i) ASSERT_EQ(GetChar(CMPPORT), i);
  EXPECT_EQ(records(), (std::vector<std::pair<int, int>>{{LOG_PRN_RAW_INPUT, 50}, {LOG_PRN_RAW_INPUT, 50}}));
  host.advance(200);
  EXPECT_EQ(GetChar(CMPPORT), PORT_NO_BYTE);
  EXPECT_EQ(records().size(), 2u) << "the last packet waits while young";
  host.advance(1);
  GetChar(CMPPORT);
  EXPECT_EQ(records().back(), (std::pair<int, int>{LOG_PRN_RAW_INPUT, 20}));

  netbuff1_rx_put(0x12);
  EXPECT_EQ(GetChar(PRNPORT), 0x12);
  FlushReplyLog();
  EXPECT_EQ(records().back(), (std::pair<int, int>{LOG_PRN_RAW_OUTPUT, 1}));
}

TEST_F(Ports, PutDataStopsAtTheFirstRefusedByte) {
  std::string reply(NETBUFF0_TX_SIZE + 10, 'r');
  EXPECT_EQ(PutData(POS_STREAM_PORT, reinterpret_cast<const uint8_t *>(reply.data()),
                    static_cast<uint16_t>(reply.size())),
            NETBUFF0_TX_SIZE);
  EXPECT_EQ(OutputFree(POS_STREAM_PORT), 0);
  EXPECT_TRUE(OutputFull(POS_STREAM_PORT));
  EXPECT_EQ(PutChar(7, 'x'), 0);
  EXPECT_EQ(GetChar(9), PORT_NO_BYTE);
  EXPECT_TRUE(InputEmpty(9));
  EXPECT_EQ(OutputFree(NULL_PORT), UINT16_MAX) << "the null sink takes everything";

  SetActive(false);
  EXPECT_EQ(PutChar(PRINTER_STREAM_PORT, 'x'), 1);
  EXPECT_EQ(PrinterTxBytes(PRINTER_STREAM_PORT), 0) << "switched off: taken, not sent";
}

TEST_F(Ports, PromotionPortNoneSendsNothing) {
  properties_set("printer.promo", "NONE");
  gizmoio_init();
  EXPECT_EQ(Utf8Print("Voucher %d", 5), 9);
  EXPECT_EQ(PrinterTxBytes(PRINTER_STREAM_PORT), 0);
}

TEST_F(Ports, Utf8TextReachesThePromotionPort) {
  EXPECT_EQ(Utf8Print("Total %d", 12), 8);
  std::string sent;
  uint8_t b;
  while (netbuff1_tx_get(&b)) sent.push_back(static_cast<char>(b));
  EXPECT_EQ(sent, "Total 12");
  Print(PRINTER_STREAM_PORT, "%s|", "raw");
  while (netbuff1_tx_get(&b)) sent.push_back(static_cast<char>(b));
  EXPECT_EQ(sent, "Total 12raw|");
}

TEST_F(Ports, Utf8CharacterGoesOutInItsPageAndThePageIsRestored) {
  // é lives on page 16 of this printer; the printer is on page 0.
  std::string image = imagebuild::build_image(
      {{"/control.rfs", escpos::receipt_printer_table()}, {"/uc_latin", escpos::char_table(0x00E9, 0x01, {{16, 0x82}})}});
  ASSERT_EQ(romfs_mount(image.data(), static_cast<uint32_t>(image.size())), 0);
  config_load();
  load_control_file();
  init_conversion_tables();

  EXPECT_EQ(Utf8PutData(reinterpret_cast<const uint8_t *>("a\xC3\xA9"), 3), 3);
  std::string sent;
  uint8_t b;
  while (netbuff1_tx_get(&b)) sent.push_back(static_cast<char>(b));
  EXPECT_EQ(sent, std::string("a\x1bt\x10\x82\x1bt\x00", 8));
  PRINTERSTATE out;
  ctrlGetOutputPrinterState(&out);
  EXPECT_EQ(out.page, 0);
  romfs_unmount();
}

TEST_F(Ports, Utf8TextWaitsForRoomInsteadOfBeingCut) {
  std::string filler(NETBUFF1_TX_SIZE - 2, 'f');
  PutData(PRMPORT, reinterpret_cast<const uint8_t *>(filler.data()), static_cast<uint16_t>(filler.size()));
  EXPECT_EQ(Utf8PutData(reinterpret_cast<const uint8_t *>("abcd"), 4), 2) << "two characters had room";
  EXPECT_EQ(PrinterTxBytes(PRMPORT), NETBUFF1_TX_SIZE);
}

}  // namespace
