// The print-stream pre-parser inside the engine linked into this test: POS
// bytes go in on the POS stream, what line assembly would read comes out of
// pp_get_char, under a control table and settings mounted per test.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/printer/ctrl.h"
#include "app/printer/statuscache.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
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

using namespace std::string_literals;

constexpr uint8_t ESC = 0x1B, GS = 0x1D;

// The fixture printer with a bare cut (ESC i) and the enable/disable pair
// (DC1/DC3) that its own table lacks, ahead of its commands.
std::string table_with_bare_cut() {
  return escpos::pack(std::vector<escpos::Command>{
             {"ESC i bare cut", accut, 0, scnone, 0, {ESC, 'i'}},
             {"DC1 enable", acenable, 0, scnone, 0, {0x11}},
             {"DC3 disable", acdisable, 0, scnone, 0, {0x13}},
         }) +
         escpos::receipt_printer_table();
}

// The fixture table without any cut record.
std::string table_without_cut() {
  std::vector<escpos::Command> commands;
  for (const escpos::Command &c : escpos::receipt_printer_commands())
    if (c.action != accut) commands.push_back(c);
  return escpos::pack(commands) + std::string(CTRL_RECORD_HEADER_SIZE, '\0');
}

struct Settings {
  int timeouts = FILTER_TIMEOUT_SHORT;
  bool resync = true;
  uint8_t headgap = 3;
  uint8_t teargap = 6;
  bool smartcut = false;
  uint8_t smartcutmin = 0;
  std::string table = table_with_bare_cut();
  std::string filter;  // /filter.rfs, none when empty
};

class PreParser : public ::testing::Test {
 protected:
  void SetUp() override {
    use_host_stream_ports();
  }
  void TearDown() override { romfs_unmount(); }

  void start(const Settings &s) {
    std::vector<imagebuild::ImageFile> files = {{"/control.rfs", s.table}};
    if (!s.filter.empty()) files.emplace_back("/filter.rfs", s.filter);
    image_ = imagebuild::build_image(files);
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
    load_control_file();
    pp_init(s.timeouts, s.resync, false);
    const uint8_t empty_trigger[1] = {0};
    pp_printer_settings(s.headgap, s.teargap, '\n', false, s.smartcut, empty_trigger, s.smartcutmin);
    pp_clear_filter();
    config_load_pp_filter(pp_set_filter);
  }

  // Takes what the POS stream holds room for; the rest waits with the caller.
  static size_t feed(std::string_view bytes) {
    size_t n = 0;
    while (n < bytes.size() && netbuff0_rx_put(static_cast<uint8_t>(bytes[n]))) ++n;
    return n;
  }
  static std::string out() {
    std::string s;
    uint8_t b;
    while (pp_get_char(&b)) s.push_back(static_cast<char>(b));
    return s;
  }
  static std::string inactive_out() {
    std::string s;
    uint8_t b;
    while (pp_inactive_data_get(&b)) s.push_back(static_cast<char>(b));
    return s;
  }
  // What comes out now, and then once `ms` have passed.
  static std::string after(uint32_t ms) {
    std::string now = out();
    in_process_engine().advance(ms);
    return now + out();
  }
  static bool pos_input_empty() { return netbuff0_ioctl(RX_EMPTY) != 0; }
  // The polls queued for the printer, as the pump would take them.
  static std::vector<std::string> polls() {
    std::vector<std::string> taken;
    while (statusprocesspolls(filterIdle())) {
      uint8_t poll[POLL_MAX_BYTES];
      uint16_t len = 0, replylen = 0;
      int id = 0;
      if (!statusgetpoll(poll, sizeof poll, &len, &replylen, &id)) break;
      taken.emplace_back(reinterpret_cast<char *>(poll), len);
      statusputresponse(nullptr, 0, id);
    }
    return taken;
  }

  std::string image_;
};

TEST_F(PreParser, ByteReplacements) {
  const std::string esc_bang_0_to_8 = "\x03\x1b!\x00\x03\x1b!\x08"s;
  struct Case {
    const char *what;
    std::string filter, in, out;
  };
  const Case cases[] = {
      {"replaced", esc_bang_0_to_8, "\x1b!\x00" "A\n"s, "\x1b!\x08" "A\n"s},
      {"other parameter passes", esc_bang_0_to_8, "\x1b!\x01" "A\n"s, "\x1b!\x01" "A\n"s},
      {"a replacement may be empty", "\x01Z\x00"s, "AZB\n", "AB\n"},
      {"a match of 16 bytes is skipped, the next pair is taken",
       "\x10" + std::string(16, 'Q') + "\x01q" + "\x01Z\x01z"s, "QZ\n", "Qz\n"},
      {"a replacement running past the end is not taken", "\x01Z\x05z"s, "AZ\n", "AZ\n"},
      {"a match running past the end is not taken", "\x09Z"s, "AZ\n", "AZ\n"},
  };
  for (const Case &c : cases) {
    start({.filter = c.filter});
    feed(c.in);
    EXPECT_EQ(after(101), c.out) << c.what;
  }
}

TEST_F(PreParser, FilterPairsAreRefusedBeyondTheirLimits) {
  start({});
  const uint8_t b[PP_FILTER_DATA] = {'a'};
  EXPECT_FALSE(pp_set_filter(b, 0, b, 1)) << "an empty match would match everywhere";
  EXPECT_FALSE(pp_set_filter(b, PP_FILTER_DATA, b, 1));
  EXPECT_FALSE(pp_set_filter(b, 1, b, PP_FILTER_DATA));
  for (int i = 0; i < PP_MAX_FILTERS; ++i) EXPECT_TRUE(pp_set_filter(b, 1, b, 1)) << i;
  EXPECT_FALSE(pp_set_filter(b, 1, b, 1));
}

// A window that holds a partial match at the end of a job is let go at the
// same pause as the held lines: the cut is not held until the next receipt.
TEST_F(PreParser, PartialMatchIsReleasedAtThePause) {
  const std::string cut = "\x1dV\x42\x00"s;
  start({.filter = "\x05\x1dV\x42\x00\xff\x01X"s});
  feed("END\n" + cut);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(after(101), "END\n" + cut);
}

TEST_F(PreParser, CutPlacementByHeadGap) {
  const std::string four = "L1\nL2\nL3\nL4\n";
  struct Case {
    const char *what;
    std::string in, out;
  };
  const Case cases[] = {
      {"bare cut moves three lines back after three terminators", four + "\x1bi",
       "L1\n\n\n\n\x1bi" "L2\nL3\nL4\n"},
      {"a cut with parameters passes at once", four + "\x1dV\x00"s, four + "\x1dV\x00"s},
      {"last lines blank: the cut passes at once", "L1\n\n\n\n\x1bi", "L1\n\n\n\n\x1bi"},
      {"fewer lines than the gap: back as far as there are", "L1\n\x1bi", "\n\n\n\x1biL1\n"},
  };
  for (const Case &c : cases) {
    start({});
    feed(c.in);
    EXPECT_EQ(out(), c.out) << c.what << ": the cut releases everything without a pause";
  }
}

TEST_F(PreParser, HeldLinesAreReleasedAfterThePause) {
  struct Case {
    const char *what;
    bool smartcut;
    uint32_t release_ms;
  };
  const Case cases[] = {{"short time-outs", false, 100}, {"with the smart cut", true, 400}};
  for (const Case &c : cases) {
    start({.smartcut = c.smartcut, .smartcutmin = 50});
    feed("A\nB");
    EXPECT_EQ(after(c.release_ms), "") << c.what;
    EXPECT_EQ(after(1), "A\nB") << c.what;
  }
}

TEST_F(PreParser, LinesBeyondTheTearGapGoOnAtOnce) {
  start({.headgap = 1, .teargap = 2});
  feed("1\n2\n3\n4\n");
  EXPECT_EQ(out(), "1\n2\n");
  EXPECT_EQ(after(101), "3\n4\n");
}

TEST_F(PreParser, SmartCut) {
  const std::string engine_cut = "\x1dV\x42\x00"s;  // the fixture's cut for the engine's own use
  struct Case {
    const char *what;
    std::string table;
    std::string out;
  };
  const Case cases[] = {
      {"inserted the tear-bar gap back, after the head gap's feeds", escpos::receipt_printer_table(),
       "1\n2\n3\n4\n\n\n\n" + engine_cut + "5\n6\n7\n8\n9\n10\n"},
      {"skipped without a cut record", table_without_cut(), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"},
  };
  for (const Case &c : cases) {
    start({.smartcut = true, .table = c.table});
    feed("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    EXPECT_EQ(after(401), c.out) << c.what;
  }
}

// A tear-bar gap of 0 is the head gap plus 3, cut down to what the ring holds.
TEST_F(PreParser, LargeTearGapNeverOverrunsTheLineRing) {
  start({.headgap = 9, .teargap = 0});
  std::string job;
  for (int i = 0; i < 40; ++i) job += "line " + std::to_string(i) + "\n";
  feed(job);
  EXPECT_EQ(out() + after(101), job);
}

TEST_F(PreParser, HeadGapOfTenPassesLinesAtOnceButStillTakesPolls) {
  start({.headgap = 10});
  feed("A\n\x10\x04\x01" "B\n\x1bi"s);
  EXPECT_EQ(out(), "A\nB\n\x1bi");
  EXPECT_EQ(polls(), std::vector<std::string>{"\x10\x04\x01"});
}

// Polls go to the status cache, which sends them to the printer: they do
// not go on with the stream, so the printer never gets one twice.
TEST_F(PreParser, StatusPollsLeaveTheStream) {
  start({});
  feed("A\n\x10\x04\x01" "B\n\x1dr\x01"s);
  EXPECT_EQ(after(101), "A\nB\n");
  EXPECT_EQ(polls(), (std::vector<std::string>{"\x10\x04\x01", "\x1dr\x01"}));
}

TEST_F(PreParser, EnableRepeatedWithinTwoMinutesGoesOnOnce) {
  start({});
  feed("\x11" "A\n\x11" "B\n");
  EXPECT_EQ(after(101), "\x11" "A\nB\n");
  in_process_engine().advance(120000);
  feed("\x11" "C\n");
  EXPECT_EQ(after(101), "\x11" "C\n");
}

TEST_F(PreParser, WhileDisabledEveryLineGoesOnAtOnce) {
  start({});
  feed("\x13" "A\nB\n");
  EXPECT_EQ(out(), "\x13" "A\nB\n");
}

TEST_F(PreParser, DeactivatedTextGoesToTheInactiveBuffer) {
  start({});
  feed("A\n\x1b=\x02" "DISPLAY\x10\x04\x01\x1b@" "\x1b=\x01" "B\n"s);
  EXPECT_EQ(after(101), "A\n\x1b=\x01" "B\n");
  EXPECT_EQ(inactive_out(), "DISPLAY\x10\x04\x01\x1b@"s);
  EXPECT_FALSE(pp_is_inactive());
  EXPECT_TRUE(polls().empty()) << "a poll for the other device is not the printer's";
}

// A sequence for the other device that the inactive buffer could never
// hold whole is dropped, as one that does not fit now is: waiting for room
// would stop the POS stream for good.
TEST_F(PreParser, DeactivatedSequenceLargerThanTheInactiveBufferDoesNotStopInput) {
  start({});
  const std::string image = receipts::raster_image(128, 64, "\xAA");  // 1 KiB of data
  feed("\x1b=\x02" + image + "\x1b=\x01" "B\n");
  std::string got;
  for (int pass = 0; pass < 10; ++pass) {
    got += after(101);
    inactive_out();
  }
  EXPECT_EQ(got, "\x1b=\x01" "B\n");
  EXPECT_TRUE(pos_input_empty());
}

// A pause that cuts off a sequence for the other device ends that sequence
// only: the next character still reaches the other device.
TEST_F(PreParser, ResyncInsideDeactivatedDataLosesNothingAfterIt) {
  start({.table = escpos::pack(std::vector<escpos::Command>{
                      {"ESC X nL nH display text", acignore, CTRL_WHILE_DEACTIVATED, sclh, 2, {ESC, 'X'}},
                  }) +
                  table_with_bare_cut()});
  feed("\x1b=\x02" "\x1bX\x0a\x00" "abc"s);
  EXPECT_EQ(after(1001), "");
  feed("Q\x1b=\x01" "B\n"s);
  EXPECT_EQ(after(101), "\x1b=\x01" "B\n");
  EXPECT_EQ(inactive_out(), "\x1bX\x0a\x00" "abcQ"s);
}

TEST_F(PreParser, ErrorModes) {
  const std::string in = "A\x1b\x7f" "B\n\x10\x04\x01"s;  // ESC DEL is no command of the table
  struct Case {
    const char *what;
    bool resync;
    std::string out;
    size_t polls;
  };
  const Case cases[] = {
      {"ignore: the unknown sequence disappears", false, "AB\n", 1},
      {"resync: it and what follows pass unchanged", true, in, 0},
  };
  for (const Case &c : cases) {
    start({.resync = c.resync});
    feed(in);
    EXPECT_EQ(after(101), c.out) << c.what;
    EXPECT_EQ(polls().size(), c.polls) << c.what;
  }
  // After a 1000 ms pause the resynchronised stream is parsed again.
  EXPECT_EQ(after(1001), "");
  feed("\x10\x04\x01" "C\n"s);
  EXPECT_EQ(after(101), "C\n");
  EXPECT_EQ(polls().size(), 1u);
}

TEST_F(PreParser, UnfinishedSequenceResynchronisesAfterOneSecond) {
  start({});
  feed("\x1b");
  EXPECT_EQ(after(1000), "");
  EXPECT_EQ(after(1), "\x1b");
}

TEST_F(PreParser, CommandDataIsNotParsed) {
  start({});
  const std::string qr = "\x1d(k\x06\x00" "1P0\x10\x04\x01"s;  // poll-looking bytes inside the data
  feed(qr + "\n");
  EXPECT_EQ(after(101), qr + "\n");
  EXPECT_TRUE(polls().empty());
}

// Full internal buffers hold input back on the POS stream instead of dropping it.
TEST_F(PreParser, FullBuffersHoldInputBack) {
  struct Case {
    const char *what;
    std::string prefix;
    bool inactive;
  };
  const Case cases[] = {{"pre_buffer", "", false}, {"inactive buffer", "\x1b=\x02", true}};
  for (const Case &c : cases) {
    start({.headgap = 10});
    std::string text;
    for (int i = 0; text.size() < 1900; ++i) text += "text " + std::to_string(i) + " ";
    std::string in = c.prefix + text;
    ASSERT_EQ(feed(in), in.size());
    pp_poll();
    EXPECT_FALSE(pos_input_empty()) << c.what << ": the rest waits where it was";
    std::string got;
    for (int pass = 0; pass < 20; ++pass) got += c.inactive ? (pp_poll(), inactive_out()) : out();
    EXPECT_EQ(got, text) << c.what;
  }
}

// Random POS bytes with the fixture table under random settings: nothing
// crashes (the sanitizer build checks memory), and input never gets stuck.
TEST_F(PreParser, RandomBytesNeverCrashOrStall) {
  std::mt19937 rng(20240611);
  const std::string table = table_with_bare_cut();
  const std::string alphabet = "\x1b\x1d\x10\x04\x0a\x0d\x0c\x11\x13\x00\x01\x02=!iVk(rpa@ ABC\xff"s;
  for (int round = 0; round < 60; ++round) {
    Settings s;
    s.timeouts = static_cast<int>(rng() % 3);
    s.resync = rng() % 2;
    s.headgap = static_cast<uint8_t>(rng() % 12);
    s.teargap = static_cast<uint8_t>(rng() % 12);
    s.smartcut = rng() % 2;
    s.smartcutmin = static_cast<uint8_t>(rng() % 4);
    s.table = table;
    if (rng() % 2) s.filter = "\x02\x1b!\x03\x1b!\x08\x01\x0a\x02\x0d\x0a"s;
    start(s);
    for (int burst = 0; burst < 20; ++burst) {
      std::string bytes;
      const int n = static_cast<int>(rng() % 300);
      for (int i = 0; i < n; ++i)
        bytes.push_back(rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng()));
      feed(bytes);
      out();
      inactive_out();
      polls();
      in_process_engine().advance(rng() % 700);
    }
    for (int settle = 0; settle < 10; ++settle) {
      in_process_engine().advance(1600);
      out();
      inactive_out();
      polls();
    }
    EXPECT_TRUE(pos_input_empty()) << "round " << round;
  }
}

}  // namespace

namespace {

TEST_F(PreParser, SelectCodesForASharedLine) {
  start(Settings{});
  uint8_t code[8];
  ASSERT_EQ(pp_get_select(true, code, sizeof code), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(code), 3), "\x1b=\x01");
  ASSERT_EQ(pp_get_select(false, code, sizeof code), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(code), 3), "\x1b=\x02");
  EXPECT_EQ(pp_get_select(true, code, 2), 0) << "a code longer than the room is not copied";
  EXPECT_EQ(pp_get_select(true, nullptr, 8), 0);
}

}  // namespace

namespace {

// Data that runs to a line end: the sequence's data stop at the first CR or
// LF (one byte more for the checksum form), and what follows is text again.
TEST_F(PreParser, DataUpToTheLineEnd) {
  Settings s;
  s.headgap = 10;  // straight through: what leaves shows the framing alone
  s.table = escpos::pack(std::vector<escpos::Command>{
                {"ESC X to line end", acignore, 0, scCRLF, 0, {ESC, 'X'}},
                {"ESC Y to line end and a check byte", acignore, 0, scCRLF_CS, 0, {ESC, 'Y'}},
            }) +
            escpos::receipt_printer_table();
  start(s);
  const std::string job = "\x1bXa\x1b" "b\rZ\n\x1bYq\nKZ\n";
  feed(job);
  EXPECT_EQ(after(1000), job) << "the ESC inside the data is data, not a command";
  const std::string unfinished = "\x1bXabc";
  feed(unfinished);
  EXPECT_EQ(after(1100), unfinished) << "data without their line end pass after the pause";
}

}  // namespace
