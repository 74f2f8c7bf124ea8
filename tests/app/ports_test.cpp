// Logical ports inside the engine linked into this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/logger.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/road/gizmoio.h"
#include "bsp/byte_path.h"
#include "bsp/mstream.h"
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

// Which log a read goes to follows the ports as they are chosen: a stream
// that is no longer the POS source is read without being logged as its input.
TEST_F(Ports, ReadsAreLoggedByThePortsInForce) {
  properties_set("printer.source", "NONE");
  gizmoio_init();
  netbuff0_rx_put(0x41);
  EXPECT_EQ(GetChar(POS_STREAM_PORT), 0x41);
  FlushRawLog();
  EXPECT_TRUE(records().empty());

  properties_set("printer.source", "NET");
  gizmoio_init();
  netbuff0_rx_put(0x42);
  EXPECT_EQ(GetChar(CMPPORT), 0x42);
  FlushRawLog();
  EXPECT_EQ(records(), (std::vector<std::pair<int, int>>{{LOG_PRN_RAW_INPUT, 1}}));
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
  init_conversion_tables();  // the tables pointed into the image, which is freed next
}

TEST_F(Ports, Utf8TextWaitsForRoomInsteadOfBeingCut) {
  std::string filler(NETBUFF1_TX_SIZE - 2, 'f');
  PutData(PRMPORT, reinterpret_cast<const uint8_t *>(filler.data()), static_cast<uint16_t>(filler.size()));
  EXPECT_EQ(Utf8PutData(reinterpret_cast<const uint8_t *>("abcd"), 4), 2) << "two characters had room";
  EXPECT_EQ(PrinterTxBytes(PRMPORT), NETBUFF1_TX_SIZE);
}

// What a reader and the host see when the POS stream is read in random
// pieces (some looked at in place, then taken), the printer stream written in random pieces into a ring that fills,
// and the host refuses now and then: bytes read, the raw-input records with
// their order, bytes taken by each write, and what reached the host.
struct Seen {
  std::string read, records, taken, host;
  bool operator==(const Seen &) const = default;
};

using Records = std::vector<std::pair<int, int>> (*)();

Seen run_one_way(bool bytes, uint32_t seed, Records records) {
  byte_path_set(bytes);
  auto &host = in_process_engine();
  netbuff0_init();
  netbuff1_init();
  FlushRawLog();
  FlushReplyLog();
  blob_init();
  host.output(1).clear();
  Seen seen;
  std::mt19937 rng(seed);
  uint8_t next = 0;
  for (int round = 0; round < 300; ++round) {
    for (int n = static_cast<int>(rng() % 90); n > 0 && netbuff0_rx_put(next); --n) ++next;
    uint8_t got[80];
    const uint16_t want = static_cast<uint16_t>(1 + rng() % 80);
    const unsigned how = rng() % 4;
    if (how == 0) {
      const uint16_t c = GetChar(CMPPORT);
      if (c != PORT_NO_BYTE) seen.read.push_back(static_cast<char>(c));
    } else if (how == 1) {
      // A look in place and some of it taken: on the byte path the same
      // count of reads that each find a byte.
      const uint8_t *run = nullptr;
      const uint16_t n = std::min(PeekData(CMPPORT, &run), want);
      if (bytes) {
        for (uint16_t i = 0; i < n; ++i) seen.read.push_back(static_cast<char>(GetChar(CMPPORT)));
      } else {
        seen.read.append(reinterpret_cast<const char *>(run), n);
        DropData(CMPPORT, n);
      }
    } else {
      seen.read.append(reinterpret_cast<char *>(got), GetData(CMPPORT, got, want));
    }
    std::string out(rng() % 700, '\0');
    for (char &c : out) c = static_cast<char>(rng());
    seen.taken += std::to_string(PutData(PRNPORT, reinterpret_cast<const uint8_t *>(out.data()),
                                         static_cast<uint16_t>(out.size()))) + ",";
    host.refuse_stream(1, rng() % 4 == 0);
    if (rng() % 2) mstream_poll();
    host.advance(rng() % 60);
  }
  host.refuse_stream(1, false);
  mstream_poll();
  for (const auto &[type, len] : records()) seen.records += std::to_string(type) + ":" + std::to_string(len) + ",";
  seen.host = host.output(1);
  byte_path_set(false);
  return seen;
}

TEST_F(Ports, SpansReadWriteAndDrainAsBytesDo) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    const Seen by_bytes = run_one_way(true, seed, records);
    const Seen by_runs = run_one_way(false, seed, records);
    EXPECT_FALSE(by_bytes.records.empty());
    EXPECT_EQ(by_bytes.read, by_runs.read) << seed;
    EXPECT_EQ(by_bytes.records, by_runs.records) << seed;
    EXPECT_EQ(by_bytes.taken, by_runs.taken) << seed;
    EXPECT_EQ(by_bytes.host, by_runs.host) << seed;
  }
}

TEST_F(Ports, SpanReadOfAnEmptyPortLogsAnOldPacket) {
  for (bool bytes : {true, false}) {
    byte_path_set(bytes);
    FlushRawLog();
    blob_init();
    netbuff0_rx_put('a');
    uint8_t got[4];
    EXPECT_EQ(GetData(CMPPORT, got, 4), 1);
    in_process_engine().advance(RAW_LOG_MAX_AGE_MS);
    // Taking from a port with nothing waiting is no read at all.
    const uint8_t *run = nullptr;
    EXPECT_EQ(PeekData(CMPPORT, &run), 0);
    DropData(CMPPORT, 3);
    EXPECT_TRUE(records().empty()) << bytes;
    EXPECT_EQ(PeekData(9, &run), 0);
    EXPECT_EQ(GetData(CMPPORT, got, 4), 0);
    EXPECT_EQ(records(), (std::vector<std::pair<int, int>>{{LOG_PRN_RAW_INPUT, 1}})) << bytes;
    EXPECT_EQ(GetData(9, got, 4), 0);
    SetActive(false);
    EXPECT_EQ(PutData(PRNPORT, got, 4), 4) << "switched off: taken, not sent";
    EXPECT_EQ(PrinterTxBytes(PRNPORT), 0);
    SetActive(true);
  }
  byte_path_set(false);
}

}  // namespace
