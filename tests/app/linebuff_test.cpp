// Line assembly over the ESC/POS fixture table, inside the engine linked
// into this test: what each byte reports, how the line's text and printer
// bytes are split, the time-outs, and random input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/receipt/receipt.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "app/road/linebuff.h"
#include "app/road/preparse.h"
#include "bsp/netbuff.h"
#include "bsp/romfs.h"
#include "common/escpos_table.h"
#include "common/host_stream_ports.h"
#include "common/in_process_engine.h"
#include "common/receipts.h"
#include "imagebuild/imagebuild.h"
#include "support/properties.h"

namespace {

using Actions = std::vector<PRINTACTIONS>;
constexpr PRINTACTIONS N = paNone;
line_t &line = linebuffLine();

std::string bytes_of(const xbuffer_t &b) { return b.cnt ? std::string(reinterpret_cast<char *>(b.ptr), b.cnt) : ""; }
std::string bytes_of(const buffer_t &b) { return std::string(reinterpret_cast<char *>(b.ptr), b.cnt); }
std::u16string text() { return std::u16string(reinterpret_cast<const char16_t *>(line.linebuff.ptr), line.linebuff.cnt); }

constexpr uint8_t straight_through_gap = 10;  // the pre-parser holds no lines

class LineAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine().set_ticks(1000);
    use_host_stream_ports();
    SetActive(true);
    mount({});
  }
  void TearDown() override { romfs_unmount(); }

  void mount(std::vector<imagebuild::ImageFile> extra) {
    extra.push_back({"/control.rfs", escpos::receipt_printer_table()});
    extra.push_back({"/um_437", escpos::pc437_map_table()});
    romfs_unmount();
    image_ = imagebuild::build_image(extra);
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
    load_control_file();
    init_conversion_tables();
    setEnabled(true);
    linebuffInit(FILTER_TIMEOUT_STANDARD, true, false);
    // Bytes reach line assembly as they arrive: no lines held back for a moved cut.
    pp_printer_settings(straight_through_gap, 0, config->lineTerm, false, false, nullptr, 0);
    line.cutbuff.cnt = 0;
    while (!ring_empty(&line.forcebuf)) ring_unload(&line.forcebuf);
  }

  static Actions feed(const std::string &in) {
    Actions out;
    for (char c : in) out.push_back(linebuffProcessChar(static_cast<uint8_t>(c)));
    return out;
  }

  static std::string pos_output() {
    std::string s;
    uint8_t b;
    while (netbuff0_tx_get(&b)) s += static_cast<char>(b);
    return s;
  }

  std::string image_;
};

TEST_F(LineAssembly, SplitsEachLineByRole) {
  struct Case {
    const char *name;
    std::string in;
    Actions actions;
    std::u16string text;
    std::string current, term, cut = "";
  };
  const Case cases[] = {
      {"text and LF", "AB\n", {N, N, paFeed}, u"AB", "AB", "\n"},
      {"blank runs collapse", "A   B", {N, N, N, N, N}, u"A B", "A   B", ""},
      {"leading TAB adds nothing", "\tA", {N, N}, u"A", "\tA", ""},
      {"CR LF end the line", "A\r\n", {N, N, paFeed}, u"A", "A", "\r\n"},
      {"a CR that more text follows stays in order", "A\rB", {N, N, N}, u"AB", "A\rB", ""},
      {"bare NUL disappears", std::string("\0A", 2), {N, N}, u"A", "A", ""},
      {"mode command on a blank line", "\x1b@", {N, paNonvisible}, u"", "\x1b@", ""},
      {"mode command after text", "A\x1b" "E\x01", {N, N, N, N}, u"A", "A\x1b" "E\x01", ""},
      {"NUL as a parameter is kept", std::string("\x1b!\0", 3), {N, N, paNonvisible}, u"", std::string("\x1b!\0", 3), ""},
      {"cut", std::string("\x1dV\0", 3), {N, N, paCut}, u"", "", "", std::string("\x1dV\0", 3)},
      {"cut with its feed byte", "\x1dVB\x03", {N, N, N, paCut}, u"", "", "", "\x1dVB\x03"},
      {"feed command", "A\x1b" "d\x02", {N, N, N, paFeed}, u"A", "A", "\x1b" "d\x02"},
      {"HT is a space", "A\tB", {N, N, N}, u"A B", "A\tB", ""},
      {"unknown sequence resynchronises", "\x1b\xff", {N, paResynch}, u"", "\x1b\xff", ""},
      {"image data are counted, not read as text", std::string("\x1b*!\x02\x00", 5) + std::string(6, '\n') + "Z",
       {N, N, N, N, N, N, N, N, N, N, N, N}, u"Z", std::string("\x1b*!\x02\x00", 5) + std::string(6, '\n') + "Z", ""},
  };
  for (const Case &c : cases) {
    linebuffReset();
    line.cutbuff.cnt = 0;
    EXPECT_EQ(feed(c.in), c.actions) << c.name;
    EXPECT_EQ(text(), c.text) << c.name;
    EXPECT_EQ(bytes_of(line.currentbuff), c.current) << c.name;
    EXPECT_EQ(bytes_of(line.termbuff), c.term) << c.name;
    EXPECT_EQ(bytes_of(line.cutbuff), c.cut) << c.name;
  }
}

// A line's printer bytes and codes keep their heap block for the lines
// after it, so an ordinary line costs the heap nothing; a line that grew
// long (an image) gives its blocks back, and the stop frees what is kept.
TEST_F(LineAssembly, LineMemoryIsKeptForTheNextLineUnlessTheLineGrewLong) {
  enginehost::EngineHost &host = in_process_engine();
  const auto line_blocks = [&] {
    size_t n = 0;
    for (const auto &[ptr, tag] : host.live_blocks()) n += tag == "xbuffer";
    return n;
  };
  const std::string ordinary = "\x1b" "E\x01Total  12.50\n";
  feed(ordinary);
  linebuffReset();
  ASSERT_EQ(line_blocks(), 2u);
  const size_t calls = host.memtrack_calls().size();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(feed(ordinary).back(), paFeed);
    EXPECT_EQ(bytes_of(line.currentbuff), ordinary.substr(0, ordinary.size() - 1));
    EXPECT_EQ(bytes_of(line.scavengebuff), "\x1b" "E\x01");
    linebuffReset();
  }
  EXPECT_EQ(host.memtrack_calls().size(), calls);

  feed("\x1b" "E\x01" + std::string(3000, 'x'));
  ASSERT_GT(line.currentbuff.len, 2048);
  linebuffReset();
  EXPECT_EQ(line.currentbuff.ptr, nullptr);
  EXPECT_EQ(line_blocks(), 1u);  // the codes' block is small and stays
  EXPECT_EQ(feed("A\n").back(), paFeed);
  EXPECT_EQ(bytes_of(line.currentbuff), "A");

  linebuffCleanup();
  EXPECT_EQ(line_blocks(), 0u);
}

TEST_F(LineAssembly, PassAtOnceSequences) {
  feed("\x1dI\x01");  // answered from the table: replacement straight back, nothing for the printer
  EXPECT_EQ(pos_output(), "\x20");
  feed("\x10\x04\x01");  // a status poll is the status-poll cache's: not sent from here as well
  EXPECT_EQ(pos_output(), "");
  EXPECT_TRUE(ring_empty(&line.forcebuf));
  EXPECT_EQ(bytes_of(line.currentbuff), "");
}

TEST_F(LineAssembly, PcCodePageCharacterBecomesUnicode) {
  feed("Caf\x82\n");
  EXPECT_EQ(text(), u"Caf\u00e9");
}

TEST_F(LineAssembly, LongLinePrintsFromThe503rdCharacter) {
  Actions got = feed(std::string(510, 'x'));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1 >= 503 ? paPrint : paNone) << "character " << i + 1;
}

TEST_F(LineAssembly, TimeOuts) {
  auto &host = in_process_engine();
  auto after_silence = [&](const std::string &in, uint32_t ms) {
    for (char c : in) netbuff0_rx_put(static_cast<uint8_t>(c));
    while (processPOSInput() == paNone && inputCharReady()) {
    }
    host.advance(ms);
    return processPOSInput();
  };
  EXPECT_EQ(after_silence("A", 1000), paNone);
  EXPECT_EQ(after_silence("", 1), paActivityTimeout) << "just over the standard 1000 ms";

  std::string record(CONFIG_RECORD_SIZE, '\0');
  record[0] = '\n';  // lineTerm; timeTrig 0
  mount({{"/system.rfs", record}});
  EXPECT_EQ(after_silence("A", 14999), paNone) << "no activity time-out without timeTrig";
  EXPECT_EQ(after_silence("", 1), paNone);
  EXPECT_EQ(after_silence("", 1), paCharTimeout);
  EXPECT_EQ(after_silence("", 20000), paNone) << "once only";
}

// Only the end of a line drains the line end; when it is full, waiting for
// room would stop the POS stream for good. Its bytes join the line's printer
// bytes instead, in order, and input goes on.
TEST_F(LineAssembly, FullLineEndJoinsTheLineInsteadOfStoppingInput) {
  const size_t ends = 1100;  // more than the line end holds
  for (size_t i = 0; i < ends; ++i) netbuff0_rx_put('\r');
  for (int i = 0; i < 2000 && inputCharReady(); ++i) processPOSInput();
  EXPECT_FALSE(inputCharReady()) << "input stopped";
  EXPECT_EQ(bytes_of(line.currentbuff) + bytes_of(line.termbuff), std::string(ends, '\r')) << "nothing dropped";
}

// Set LINEBUFF_SHOW_LINES=1 to see each fixture receipt's lines as the text
// triggers will see them.
TEST_F(LineAssembly, FixtureReceiptLinesInUcs2) {
  const bool show = std::getenv("LINEBUFF_SHOW_LINES") != nullptr;
  for (const auto &r : receipts::all_receipts()) {
    std::vector<std::u16string> lines;
    for (char c : r.bytes) {
      if (linebuffProcessChar(static_cast<uint8_t>(c)) == paNone) continue;
      if (!line.linebuff.cnt) continue;
      lines.push_back(text());
      linebuffReset();
    }
    if (show) {
      std::cout << "== " << r.name << "\n";
      for (const auto &l : lines) {
        for (char16_t ch : l) std::cout << (ch < 0x80 ? static_cast<char>(ch) : '?');
        std::cout << "\n";
      }
    }
    EXPECT_FALSE(lines.empty()) << r.name;
    if (std::string(r.name) == "plain") {
      EXPECT_EQ(lines.front(), u"GREEN GROCER");
      EXPECT_EQ(lines.back(), u"Thank you, see you soon");
    }
    linebuffReset();
  }
}

// Every POS byte line assembly takes is kept as the receipt's, so that the
// same receipt sent again is told apart from a voided or changed copy.
TEST_F(LineAssembly, StoresThePosReceiptForTheDuplicateTest) {
  ASSERT_TRUE(config->parseOpts & PARSE_DUPLICATE_BY_TEXT);
  using namespace receipts;
  const std::string start = esc_init() + text_line("GREEN GROCER") + columns("BREAD", "1.20");
  const std::string sale = start + columns("MILK", "0.90") + text_line("TOTAL 2.10") + partial_cut();
  const std::string changed = start + columns("MILK", "0.95") + text_line("TOTAL 2.15") + partial_cut();
  struct Case {
    const char *what;
    std::vector<std::string> sent;  // the last one is tested
    bool duplicate;
  };
  std::vector<Case> cases = {
      {"voided after the first item", {sale, start}, false},
      {"whole after a voided one", {sale, start, sale}, false},
      {"a price changed", {sale, changed}, false},
  };
  for (const auto &r : all_receipts()) cases.push_back({r.name, {r.bytes, r.bytes}, true});
  for (const Case &c : cases) {
    receipt_init();
    for (const std::string &bytes : c.sent) {
      receiptClear();  // as the filter does at each receipt's end
      feed(bytes);
      std::string stored;
      for (int i = 0; i < receiptSize(); ++i) stored += static_cast<char>(receiptGet(i));
      EXPECT_EQ(stored, bytes) << c.what;
    }
    EXPECT_EQ(receiptIsDuplicate(), c.duplicate) << c.what;
  }
  linebuffReset();
}

TEST_F(LineAssembly, RandomBytesNeverCrash) {
  std::mt19937 rng(20270302);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 200000; ++i) {
    PRINTACTIONS a = linebuffProcessChar(static_cast<uint8_t>(byte(rng)));
    ASSERT_GE(a, paNone);
    ASSERT_LE(a, paNonvisible);
    if (a != paNone || line.currentbuff.cnt > LINE_MAX_PRINTER_BYTES) {
      linebuffReset();
      line.cutbuff.cnt = 0;
      while (!ring_empty(&line.forcebuf)) ring_unload(&line.forcebuf);
    }
    ASSERT_LE(line.linebuff.cnt, line.linebuff.len);
  }
  pos_output();
}

}  // namespace

namespace {

TEST_F(LineAssembly, StoredReceiptIsReadAgainAndThenEnds) {
  receipt_init();
  feed("AB\nCD\n");  // taken from the POS: stored for a reprint
  linebuffReset();
  ASSERT_EQ(receiptSize(), 6);

  selectInput(csReceipt);
  std::u16string lines;
  PRINTACTIONS a;
  int guard = 0;
  while ((a = handlePOSInput()) != paActivityTimeout && ++guard < 100) {
    if (a == paFeed) {
      lines += text() + u"|";
      linebuffReset();
    }
  }
  EXPECT_EQ(a, paActivityTimeout) << "a stored receipt ends when its bytes are used up";
  EXPECT_EQ(lines, u"AB|CD|");
  EXPECT_EQ(receiptSize(), 6) << "reading it again stores nothing twice";

  selectInput(csReprint);
  while (inputCharReady() && ++guard < 200) handlePOSInput();
  handlePOSInput();
  EXPECT_EQ(inputSelected(), csNormal) << "a used-up reprint hands back to the POS";
}

}  // namespace

namespace {

TEST_F(LineAssembly, TableAnswersWaitForRoomTowardsThePos) {
  for (int i = 0; i < NETBUFF0_TX_SIZE; ++i) netbuff0_tx_data('f');
  feed("\x1dI\x01\x1dI\x01\x1dI\x01");
  EXPECT_EQ(pos_output(), std::string(NETBUFF0_TX_SIZE, 'f')) << "the POS side was full";
  processPOSInput();
  EXPECT_EQ(pos_output(), "\x20\x20\x20") << "every answer follows once there is room";
}

}  // namespace
