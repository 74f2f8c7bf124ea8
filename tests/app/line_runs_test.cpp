// Line assembly taking runs of plain characters at once against the same
// module taking one byte at a time, inside the engine linked into this test:
// for every input, split anywhere, both must report the same print actions
// and leave the same lines, printer bytes by role, stored receipt and pump
// output.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/printer/printer.h"
#include "app/receipt/receipt.h"
#include "app/road/gizmoio.h"
#include "app/road/linebuff.h"
#include "app/road/preparse.h"
#include "bsp/byte_path.h"
#include "bsp/netbuff.h"
#include "bsp/romfs.h"
#include "common/escpos_table.h"
#include "common/host_stream_ports.h"
#include "common/in_process_engine.h"
#include "common/receipts.h"
#include "imagebuild/imagebuild.h"
#include "support/properties.h"

namespace {

line_t &line = linebuffLine();

std::string bytes_of(const xbuffer_t &b) { return b.cnt ? std::string(reinterpret_cast<char *>(b.ptr), b.cnt) : ""; }
std::string bytes_of(const buffer_t &b) { return std::string(reinterpret_cast<char *>(b.ptr), b.cnt); }

constexpr uint8_t straight_through_gap = 10;  // the pre-parser holds no lines

// Everything line assembly has shown by the end of a feed.
struct Trace {
  std::string log;
  bool operator==(const Trace &) const = default;
};

// Code pages with lead bytes, bytes that translate to blanks and controls,
// and a line terminator that is a printable byte.
struct CodePages {
  const char *name;
  std::vector<imagebuild::ImageFile> files;
};

std::vector<CodePages> code_pages() {
  std::string bar_term(CONFIG_RECORD_SIZE, '\0');
  bar_term[0] = '|';
  // 0xA0 a lead byte of two-byte codes, 0xA1 a TAB, 0xA2 a control, 0xA3 a space.
  std::vector<uint16_t> two_byte(0x20, 0x4E00);
  return {
      {"pc437", {{"/um_437", escpos::pc437_map_table()}}},
      {"lead bytes and blanks",
       {{"/um_a", escpos::map_table(0xFFFF, 0xFFFF, 0xA040, 0, two_byte)},
        {"/um_b", escpos::map_table(0xFFFF, 0xFFFF, 0xA1, 0, {0x09, 0x07, 0x20, 0x3000})}}},
      {"printable line end", {{"/um_437", escpos::pc437_map_table()}, {"/system.rfs", bar_term}}},
  };
}

class LineRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine().set_ticks(1000);
    use_host_stream_ports();
    SetActive(true);
  }
  void TearDown() override {
    byte_path_set(false);
    romfs_unmount();
  }

  void mount(const CodePages &s) {
    std::vector<imagebuild::ImageFile> files = s.files;
    files.push_back({"/control.rfs", escpos::receipt_printer_table()});
    romfs_unmount();
    image_ = imagebuild::build_image(files);
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
    load_control_file();
    init_conversion_tables();
  }

  static void start() {
    *p_in = PRINTERSTATE{};
    setEnabled(true);
    linebuffInit(FILTER_TIMEOUT_STANDARD, true, false);
    pp_printer_settings(straight_through_gap, 0, config->lineTerm, false, false, nullptr, 0);
    line.cutbuff.cnt = 0;
    while (!ring_empty(&line.forcebuf)) ring_unload(&line.forcebuf);
    receiptClear();
    selectInput(csNormal);
  }

  // Takes what the POS has sent as the filter does: each action with the
  // line as it stands, then a fresh line.
  static void drain(Trace &t) {
    for (int guard = 0; guard < 100000; ++guard) {
      const PRINTACTIONS a = handlePOSInput();
      if (a == paNone && !inputCharReady()) return;
      if (a == paNone) continue;
      t.log += "\n#" + std::to_string(a) + " text=" +
               std::string(reinterpret_cast<const char *>(line.linebuff.ptr), line.linebuff.cnt * 2) +
               " cur=" + bytes_of(line.currentbuff) + " scav=" + bytes_of(line.scavengebuff) +
               " term=" + bytes_of(line.termbuff) + " cut=" + bytes_of(line.cutbuff) +
               " blank=" + std::to_string(lineblank());
      line.cutbuff.cnt = 0;
      while (!ring_empty(&line.forcebuf)) t.log += static_cast<char>(ring_unload(&line.forcebuf));
      if (a == paResynch) {
        linebuffReset();
        continue;
      }
      linebuffReset();
    }
    ADD_FAILURE() << "line assembly never came to rest";
  }

  static void put(const std::string &bytes) {
    for (char c : bytes) netbuff0_rx_put(static_cast<uint8_t>(c));
  }

  // The input in pieces cut at `cuts`, then the stored receipt replayed.
  static Trace run(bool byte_path, const std::string &in, const std::vector<size_t> &cuts) {
    byte_path_set(byte_path);
    start();
    Trace t;
    size_t from = 0;
    for (size_t cut : cuts) {
      put(in.substr(from, cut - from));
      drain(t);
      t.log += "|";
      from = cut;
    }
    put(in.substr(from));
    drain(t);
    std::string stored;
    for (int i = 0; i < receiptSize(); ++i) stored += static_cast<char>(receiptGet(i));
    t.log += "\nstored=" + stored + " pos=";
    uint8_t b;
    while (netbuff0_tx_get(&b)) t.log += static_cast<char>(b);
    // The stored receipt read back through line assembly, as a reprint does.
    selectInput(csReceipt);
    for (int guard = 0; guard < 100000; ++guard) {
      const PRINTACTIONS a = handlePOSInput();
      t.log += "\nr#" + std::to_string(a) + " cur=" + bytes_of(line.currentbuff);
      if (a == paActivityTimeout) break;
      if (a != paNone) linebuffReset();
    }
    selectInput(csNormal);
    return t;
  }

  void expect_same(const std::string &name, const std::string &in, const std::vector<size_t> &cuts) {
    const Trace bytes = run(true, in, cuts);
    const Trace runs = run(false, in, cuts);
    EXPECT_EQ(runs.log, bytes.log) << name << " cut at " << (cuts.empty() ? 0 : cuts[0]);
  }

  std::string image_;
};

std::string random_stream(std::mt19937 &rng, size_t n) {
  static const char starts[] = {'\x1b', '\x1d', '\x10', '\x1c', '\n', '\r', '\0', '\x0c', '\t', '|'};
  std::string s;
  // Rows of blanks as column padding brings them, mapped ones among them.
  static const char blanks[] = {' ', ' ', '\t', '\xA1', '\xA3'};
  for (size_t i = 0; i < n; ++i) {
    const unsigned pick = rng() % 7;
    if (pick == 6) s.append(1 + rng() % 8, blanks[rng() % sizeof blanks]);
    else if (pick == 0) s.push_back(starts[rng() % sizeof starts]);
    else if (pick == 1) s.push_back(static_cast<char>(rng()));
    else if (pick == 2) s.push_back(static_cast<char>(0xA0 + rng() % 4));
    else if (pick == 3) s.push_back(' ');
    else s.push_back(static_cast<char>('A' + rng() % 26));
  }
  return s;
}

TEST_F(LineRuns, FixtureReceiptsGiveWhatTheBytePathGives) {
  for (const CodePages &s : code_pages()) {
    mount(s);
    for (const receipts::Named &r : receipts::all_receipts()) {
      expect_same(std::string(s.name) + "/" + r.name, r.bytes, {});
      for (size_t cut = 1; cut < r.bytes.size(); cut += 1 + r.bytes.size() / 97)
        expect_same(std::string(s.name) + "/" + r.name, r.bytes, {cut});
    }
  }
}

TEST_F(LineRuns, RandomStreamsSplitAtEveryOffset) {
  std::mt19937 rng(20270301);
  for (const CodePages &s : code_pages()) {
    mount(s);
    for (int round = 0; round < 12; ++round) {
      const std::string in = random_stream(rng, 60 + rng() % 200);
      for (size_t cut = 0; cut <= in.size(); ++cut) expect_same(s.name + std::to_string(round), in, {cut});
    }
  }
}

// Column padding of every length up to past a few words of spaces, with a
// mapped blank or a TAB somewhere in it, ending at a character, a line end,
// a sequence or the input's end, cut anywhere.
TEST_F(LineRuns, PaddingRowsOfEveryLength) {
  static const std::string odd_blanks[] = {"", "\t", "\xA1", "\xA3"};
  static const std::string after[] = {"x", "\n", "\x1b" "E\x01", ""};
  for (const CodePages &s : code_pages()) {
    mount(s);
    for (size_t len = 1; len <= 40; ++len) {
      for (const std::string &odd : odd_blanks) {
        std::string row(len, ' ');
        row.insert(len * 5 % (len + 1), odd);
        for (const std::string &tail : after) {
          const std::string in = "A" + row + tail + "B" + row;
          for (size_t cut = 0; cut <= in.size(); cut += 3)
            expect_same(std::string(s.name) + " padding " + std::to_string(len), in, {cut});
        }
      }
    }
  }
}

// The limits of a line: 503 characters force a print, more than 16384
// printer bytes resynchronise, and the runs must stop where the bytes do.
TEST_F(LineRuns, LongLinesMeetTheLimitsAsBytesDo) {
  mount(code_pages()[0]);
  const std::string cases[] = {
      std::string(1200, 'x'),
      std::string(20000, ' ') + "END\n",
      "\x1b" "E\x01" + std::string(17000, ' ') + "\n",
      std::string(502, 'y') + "\r\n" + std::string(600, 'z'),
  };
  for (const std::string &in : cases) {
    expect_same("long " + std::to_string(in.size()), in, {});
    expect_same("long " + std::to_string(in.size()), in, {in.size() / 3, in.size() / 2});
  }
}

// The printer pump hands its bytes to the port a span at a time: a port
// that takes only part of them must see the rest follow, in order.
TEST_F(LineRuns, PumpSendsWhatTheBytePathSends) {
  mount(code_pages()[0]);
  std::string data;
  for (int i = 0; i < 9000; ++i) data += static_cast<char>('a' + i % 26);
  std::string out[2];
  for (bool byte_path : {true, false}) {
    byte_path_set(byte_path);
    netbuff1_init();
    initPrinter(false);
    printerPrintBytes(PRNPORT, reinterpret_cast<const uint8_t *>(data.data()), static_cast<uint32_t>(data.size()));
    for (int pass = 0; pass < 100000 && !printerIsIdle(); ++pass) {
      managePrinter(true);
      uint8_t b;
      for (int n = 0; n < 37 && netbuff1_tx_get(&b); ++n) out[byte_path] += static_cast<char>(b);
    }
    uint8_t b;
    while (netbuff1_tx_get(&b)) out[byte_path] += static_cast<char>(b);
  }
  // Status polls of its own may go between, the same on both paths.
  EXPECT_NE(out[1].find(data), std::string::npos);
  EXPECT_EQ(out[0], out[1]);
}

}  // namespace
