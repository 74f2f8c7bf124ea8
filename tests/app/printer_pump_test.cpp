// The printer output pump inside the engine linked into this test: items
// handed through its interface, what reaches the printer (stream 1) and the
// POS (stream 0), and printer replies fed back on stream 1.
#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "app/blocks/datablocks.h"
#include "app/config/config.h"
#include "app/printer/ctrl.h"
#include "app/printer/printer.h"
#include "app/printer/statuscache.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "app/road/preparse.h"
#include "bsp/netbuff.h"
#include "bsp/romfs.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/host_stream_ports.h"
#include "imagebuild/imagebuild.h"
#include "support/stream.h"

namespace {

using namespace std::string_literals;
using config_files::Block;

// A stream source standing in for the site controller: each read is
// answered at the next serve() from the script, a missing entry failing it.
struct FakeStreams {
  std::deque<std::optional<std::string>> script;
  std::vector<uint32_t> offsets;
  std::vector<stream_id_t> closed;
  std::optional<stream_rd_request_t> pending;
  stream_id_t pending_id = 0;
} streams;

int fake_read(stream_id_t id, const stream_rd_request_t *rq) {
  streams.pending = *rq;
  streams.pending_id = id;
  streams.offsets.push_back(rq->offset);
  return 0;
}
void fake_close(stream_id_t id) { streams.closed.push_back(id); }

void serve() {
  if (!streams.pending) return;
  stream_rd_request_t rq = *streams.pending;
  streams.pending.reset();
  if (streams.script.empty() || !streams.script.front()) {
    if (!streams.script.empty()) streams.script.pop_front();
    rq.cb(rq.ud, STREAM_ERR_EOF, nullptr, 0);
    return;
  }
  std::string chunk = *streams.script.front();
  streams.script.pop_front();
  rq.cb(rq.ud, STREAM_ERR_OK, reinterpret_cast<uint8_t *>(chunk.data()), static_cast<uint32_t>(chunk.size()));
}

// A chunk as the site controller sends it: the bytes left, then the data.
std::string chunk(const std::string &data) { return std::string(4, '\0') + data; }

constexpr uint8_t ESC = 0x1B;

class Pump : public ::testing::Test {
 protected:
  void SetUp() override {
    use_host_stream_ports();
    streams = {};
    printer_stream_source(fake_read, fake_close);
    mount({});
  }
  void TearDown() override {
    printer_stream_source(nullptr, nullptr);
    romfs_unmount();
  }

  void mount(const std::vector<Block> &blocks, std::string control = escpos::receipt_printer_table(),
             std::vector<imagebuild::ImageFile> extra = {}) {
    romfs_unmount();
    extra.push_back({"/control.rfs", control});
    extra.push_back({"/data.rfs", config_files::data_file(blocks)});
    image_ = imagebuild::build_image(extra);
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
    filterNewConfig();  // control table, code pages and the pre-parser's printer settings
    initPrinter(false);
  }

  static void drain(uint8_t (*get)(uint8_t *), std::string &to) {
    uint8_t b;
    while (get(&b)) to.push_back(static_cast<char>(b));
  }
  // What reached the printer and the POS since the last look.
  std::string printed() {
    drain(netbuff1_tx_get, printer_);
    return std::exchange(printer_, "");
  }
  std::string to_pos() {
    drain(netbuff0_tx_get, pos_);
    return std::exchange(pos_, "");
  }
  static void reply(const std::string &bytes) {
    for (char c : bytes) netbuff1_rx_put(static_cast<uint8_t>(c));
  }
  // Pump calls as the host's service passes make them, the host taking
  // what the engine gives out after each.
  void run(int calls = 40) {
    for (int i = 0; i < calls; ++i) {
      managePrinter(filterIdle());
      serve();
      drain(netbuff1_tx_get, printer_);
      drain(netbuff0_tx_get, pos_);
    }
  }
  static void advance(uint32_t ms) { in_process_engine().advance(ms); }
  static void poll(const std::string &bytes, uint16_t replylen) {
    statusputpoll(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<uint16_t>(bytes.size()), replylen,
                  false);
  }

  std::string image_;
  std::string printer_, pos_;
};

TEST_F(Pump, BlockThenBytesThenStreamEachAfterTheOther) {
  mount({{1, "BLOCK|"}});
  const std::string bytes = "bytes|";
  streams.script = {chunk("stream-one|"), chunk("two"), std::nullopt};
  printerPrintStream(PRNPORT, 9);
  printerPrintBytes(PRNPORT, reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  printerPrintBlock(PRNPORT, findblock(1));
  EXPECT_FALSE(printerIsIdle());
  run();
  EXPECT_EQ(printed(), "BLOCK|bytes|stream-one|two");
  EXPECT_EQ(streams.offsets, (std::vector<uint32_t>{0, 11, 14})) << "each read asks from where the last ended";
  EXPECT_EQ(streams.closed, std::vector<stream_id_t>{9}) << "the end of the stream closes it";
  EXPECT_TRUE(printerIsIdle());
}

TEST_F(Pump, BlankLinesEndWithTheConfiguredTerminator) {
  struct Case {
    uint8_t term;
    std::string want;
  };
  for (const Case &c : {Case{0x0A, "abc\r\n\n\n"}, Case{0x0D, "abc\r\r\r"}}) {
    std::string system(CONFIG_RECORD_SIZE, '\0');
    system[0] = static_cast<char>(c.term);
    mount({}, escpos::receipt_printer_table(), {{"/system.rfs", system}});
    uint8_t storage[16];
    buffer_t buf;
    buffer_setup(&buf, storage, sizeof storage);
    buffer_add_block(&buf, "abc", 3);
    printerPrintBytesBlanks(PRNPORT, &buf, 3);
    run();
    EXPECT_EQ(printed(), c.want) << int(c.term);
    EXPECT_EQ(buf.cnt, 0) << "the caller's buffer is emptied once the run has left";
    EXPECT_TRUE(printerIsIdle());
  }
}

TEST_F(Pump, RawBlockResendsTheSpacingEscapedBlockRestoresThePage) {
  // é lives on page 16 of this printer.
  mount({{1, "X"}, {2, "a\xC3\xA9", "", BLOCK_ESCAPED}}, escpos::receipt_printer_table(),
        {{"/uc_latin", escpos::char_table(0x00E9, 0x01, {{16, 0x82}})}});
  const uint8_t spacing[] = {ESC, '3', 30};
  setcontrolmotion(spacing, sizeof spacing);
  printerPrintBlock(PRNPORT, findblock(1));
  run();
  EXPECT_EQ(printed(), "X\x1b" "3\x1e");
  printerPrintBlock(PRNPORT, findblock(2));
  run();
  EXPECT_EQ(printed(), "a\x1bt\x10\x82\x1bt\x00"s) << "page 16 for é, then back to page 0; no spacing";
}

TEST_F(Pump, BurstsReachThePosWholeAndBeforeAnyReply) {
  // The fixture's definition: four bytes, the first matching mask 0x93 with 0x10.
  reply("\x10\x01\x02\x03"s);
  for (int i = 0; i < 3; ++i) managePrinter(filterIdle());
  EXPECT_EQ(to_pos(), "") << "three bytes of four";
  managePrinter(filterIdle());
  EXPECT_EQ(to_pos(), "\x10\x01\x02\x03"s);

  reply("\x10\x01"s);
  run(5);
  advance(10000);
  run(1);
  EXPECT_EQ(to_pos(), "") << "a short burst waits";
  advance(1);
  run(1);
  EXPECT_EQ(to_pos(), "\x10\x01"s) << "and goes after ten seconds";

  // A burst that starts while a poll waits for its reply is not the reply.
  poll("\x10\x04\x01", 1);
  run(2);
  EXPECT_EQ(printed(), "\x10\x04\x01");
  reply("\x10\x00\x00\x00\x12"s);
  run(6);
  EXPECT_EQ(to_pos(), "\x10\x00\x00\x00\x12"s) << "the burst, then the poll's answer";

  reply("A\x91"s);
  run(2);
  EXPECT_EQ(to_pos(), "A\x91") << "bytes that answer nothing go straight to the POS";
}

TEST_F(Pump, PrinterBytesWaitForRoomOnThePosSide) {
  const std::string filler(NETBUFF0_TX_SIZE, '.');
  PutData(CMPPORT, reinterpret_cast<const uint8_t *>(filler.data()), NETBUFF0_TX_SIZE);
  reply("AB");
  for (int i = 0; i < 3; ++i) managePrinter(filterIdle());
  EXPECT_EQ(to_pos(), filler);
  run(1);
  EXPECT_EQ(to_pos(), "AB") << "nothing was lost";

  reply("\x10\x01"s);  // a burst that stops short
  run(2);
  PutData(CMPPORT, reinterpret_cast<const uint8_t *>(filler.data()), NETBUFF0_TX_SIZE);
  advance(10001);
  managePrinter(filterIdle());
  EXPECT_EQ(to_pos(), filler);
  run(1);
  EXPECT_EQ(to_pos(), "\x10\x01"s) << "the partial burst waited for room";
}

TEST_F(Pump, BurstDefinitionWithoutLengthIsOneByte) {
  ctrlstatrec no_length = {0, STAT_AUTOMATIC, 0xF0, 0x40, 0, 0, 0, 0};
  mount({}, escpos::pack(escpos::Command{"asb", acconfig, CTRL_NOT_FOR_OUTPUT, scnone, 0, {}, {}, no_length}) +
                std::string(CTRL_RECORD_HEADER_SIZE, '\0'));
  reply("\x41\x42"s);
  managePrinter(filterIdle());
  EXPECT_EQ(to_pos(), "A");
  managePrinter(filterIdle());
  EXPECT_EQ(to_pos(), "B");
}

TEST_F(Pump, StatusRepliesByTheirExpectedLength) {
  struct Case {
    const char *name;
    uint16_t replylen;
    std::string reply;
    uint32_t wait_ms;  // before the answer is due
    std::string answer;
  };
  const std::string long_reply(40, 'r');
  const Case cases[] = {
      {"counted", 2, "ab", 0, "ab"},
      {"to a NUL", 0xFF, "cd\0"s, 0, "cd\0"s},
      {"after a pause", 0xFE, "ef", 101, "ef"},
      {"longer than the reply buffer: counted, the first 32 kept", 40, long_reply, 0, long_reply.substr(0, 32)},
      {"never complete", 3, "ab", 10001, ""},
  };
  for (const Case &c : cases) {
    poll("\x1dr\x01", c.replylen);
    run(2);
    EXPECT_EQ(printed(), "\x1dr\x01") << c.name;
    reply(c.reply);
    run(2);
    if (c.wait_ms) {
      EXPECT_EQ(to_pos(), "") << c.name << ": not yet";
      advance(c.wait_ms - 1);
      run(2);
      EXPECT_EQ(to_pos(), "") << c.name << ": not yet";
      advance(1);
      run(2);
    }
    EXPECT_EQ(to_pos(), c.answer) << c.name;
    EXPECT_TRUE(printerIsIdle()) << c.name;
  }
}

TEST_F(Pump, PollWithoutReplyIsAnsweredAndTheNextOneFollows) {
  poll("\x1b@", 0);
  run(1);
  poll("\x10\x04\x01", 1);
  run(1);
  EXPECT_EQ(printed(), "\x1b@\x10\x04\x01");
  reply("\x12");
  run(1);
  EXPECT_EQ(to_pos(), "\x12");
}

TEST_F(Pump, FullPrinterPortHoldsPollsAndInactiveReplay) {
  // The POS talks to the display on the shared line, then to the printer again.
  for (char ch : "\x1b=\x02" "DISPLAY\x1b=\x01"s) netbuff0_rx_put(static_cast<uint8_t>(ch));
  pp_poll();
  ASSERT_TRUE(pp_inactive_data_ready());
  PutChar(PRNPORT, '*');  // still on its way to the printer: the host takes nothing yet
  poll("\x10\x04\x01", 1);
  for (int i = 0; i < 10; ++i) managePrinter(filterIdle());
  EXPECT_TRUE(pp_inactive_data_ready());
  EXPECT_EQ(printed(), "*") << "nothing starts while the printer port holds bytes";
  run(1);
  EXPECT_EQ(printed(), "\x10\x04\x01") << "the poll goes first";
  reply("\x12");
  run(3);
  EXPECT_EQ(printed(), "\x1b=\x02" "DISPLAY") << "deselected, then replayed";
  advance(51);
  run(1);
  EXPECT_EQ(printed(), "\x1b=\x01") << "selected again after a pause";
  EXPECT_FALSE(pp_inactive_data_ready());
}

TEST_F(Pump, PosBypassDropsPrinterContent) {
  mount({{1, "BLOCK"}});
  initPrinter(true);
  printerPrintBlock(PRNPORT, findblock(1));
  EXPECT_TRUE(printerIsIdle());
  uint8_t storage[8];
  buffer_t buf;
  buffer_setup(&buf, storage, sizeof storage);
  buffer_add_block(&buf, "abc", 3);
  printerPrintBytesBlanks(PRNPORT, &buf, 2);
  EXPECT_TRUE(printerIsIdle());
  EXPECT_EQ(buf.cnt, 0);
  run();
  EXPECT_EQ(printed(), "");
}

TEST_F(Pump, StreamsEndAtTheirFirstBadChunk) {
  struct Case {
    const char *name;
    std::deque<std::optional<std::string>> script;
    std::string want;
  };
  const std::string full(2048, 'f');
  const Case cases[] = {
      {"second read fails", {chunk("first"), std::nullopt}, "first"},
      {"a largest chunk, then one too large", {chunk(full), chunk(full + "x")}, full},
      {"a chunk with a count and no data", {std::string(4, '\0')}, ""},
  };
  stream_id_t id = 1;
  for (const Case &c : cases) {
    streams.script = c.script;
    streams.closed.clear();
    printerPrintStream(PRNPORT, id);
    run();
    EXPECT_EQ(printed(), c.want) << c.name;
    EXPECT_EQ(streams.closed, std::vector<stream_id_t>{id}) << c.name;
    EXPECT_TRUE(printerIsIdle()) << c.name;
    ++id;
  }

  // The engine's own stream reader without a site link: the read fails at
  // its first poll and the stream is given up.
  printer_stream_source(nullptr, nullptr);
  printerPrintStream(PRNPORT, 7);
  run();
  stream_poll();
  run();
  EXPECT_TRUE(printerIsIdle());
  EXPECT_EQ(printed(), "");
}

TEST_F(Pump, ByteRunWaitsForAFullPortWithoutLoss) {
  const std::string run_bytes(NETBUFF1_TX_SIZE + 100, 'x');
  printerPrintBytes(PRNPORT, reinterpret_cast<const uint8_t *>(run_bytes.data()),
                    static_cast<uint32_t>(run_bytes.size()));
  for (int i = 0; i < 3; ++i) managePrinter(filterIdle());
  std::string got = printed();
  EXPECT_EQ(got.size(), NETBUFF1_TX_SIZE) << "as much as the port takes";
  EXPECT_FALSE(printerIsIdle());
  run(3);
  got += printed();
  EXPECT_EQ(got, run_bytes);
  EXPECT_TRUE(printerIsIdle());
}

TEST_F(Pump, FlowOfTheHostStreamNeverCountsAsHeld) {
  run(1);
  advance(20000);
  run(2);
  EXPECT_EQ(printerStatus(), 0);
}

TEST_F(Pump, CutFromTheTableOrARule) {
  printCut(PRNPORT);
  EXPECT_EQ(printed(), "\n\n\n\n\n\x1dV\x42\x00"s) << "the table's own cut command, replaced";
  mount({}, std::string(CTRL_RECORD_HEADER_SIZE, '\0'));
  printCut(PRNPORT);
  EXPECT_EQ(printed(), "\n" + std::string(35, '-') + "\n\n\n\n");
}

}  // namespace
