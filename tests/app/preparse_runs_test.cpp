// Runs of plain bytes against the byte-at-a-time road through the
// pre-parser and framing: the same streams, fed in the same pieces with the
// same pauses, must give the same bytes to line assembly at every read, the
// same polls, the same answers to the POS, the same bytes held while
// deactivated, the same events, the same log records (raw input among the
// resync records, as they were cut into packets) and the same room left on
// the POS stream, whichever path takes them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/logger.h"
#include "app/printer/ctrl.h"
#include "app/printer/statuscache.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "app/road/preparse.h"
#include "bsp/byte_path.h"
#include "bsp/netbuff.h"
#include "bsp/romfs.h"
#include "bsp/timer.h"
#include "common/escpos_table.h"
#include "common/host_stream_ports.h"
#include "common/in_process_engine.h"
#include "common/receipts.h"
#include "imagebuild/imagebuild.h"
#include "support/blob.h"

namespace {

using namespace std::string_literals;

struct Settings {
  const char *name;
  int timeouts = FILTER_TIMEOUT_SHORT;
  bool resync = true;
  uint8_t headgap = 3;
  uint8_t teargap = 6;
  uint8_t lineterm = '\n';
  bool smartcut = false;
  uint8_t smartcutmin = 0;
  std::string trigger;  // count byte first
  std::string filter;   // /filter.rfs
  bool pos_bypass = false;
};

// The fixture table with a bare cut, enable/disable and activate/deactivate
// records ahead of its commands, so every branch of the pre-parser is met.
std::string table() {
  return escpos::pack(std::vector<escpos::Command>{
             {"ESC i bare cut", accut, 0, scnone, 0, {0x1B, 'i'}},
             {"DC1 enable", acenable, 0, scnone, 0, {0x11}},
             {"DC3 disable", acdisable, 0, scnone, 0, {0x13}},
             {"ESC = 1 activate", acactivate, 0, scnone, 0, {0x1B, '=', 1}},
             {"ESC = 2 deactivate", acdeactivate, 0, scnone, 0, {0x1B, '=', 2}},
         }) +
         escpos::receipt_printer_table();
}

const Settings settings[] = {
    {.name = "held lines, resync"},
    {.name = "ignore errors, standard time-outs", .timeouts = FILTER_TIMEOUT_STANDARD, .resync = false},
    {.name = "smart cut", .smartcut = true, .smartcutmin = 2, .trigger = "\x05TOTAL"s},
    {.name = "CR ends lines, head gap 1", .headgap = 1, .teargap = 0, .lineterm = '\r'},
    {.name = "a letter ends lines", .lineterm = 'E'},
    {.name = "no line ring", .headgap = 10},
    {.name = "replacements", .filter = "\x03\x1b!\x00\x03\x1b!\x08"s + "\x01Z\x02zz"s + "\x02" "AB" "\x00"s},
    {.name = "POS bypass", .pos_bypass = true},
};

std::string random_stream(std::mt19937 &rng, size_t n) {
  static const std::string pieces[] = {
      "\x1b", "\x1d", "\x10\x04\x01"s, "\x1dV\x42\x03"s, "\x1bi", "\n", "\r", "\0"s, "\x0c", "\x11", "\x13",
      "\x1b=\x02"s, "\x1b=\x01"s, "TOTAL", "AB", "Z", "\x1b!\x00"s, "\x1dv0\x00\x02\x00\x03\x00"s, "\x09", " ",
  };
  std::string s;
  while (s.size() < n) {
    const unsigned pick = rng() % 8;
    if (pick == 0) s += pieces[rng() % std::size(pieces)];
    else if (pick == 1) s.push_back(static_cast<char>(rng()));
    else s.append(1 + rng() % 60, static_cast<char>('a' + rng() % 26));
  }
  return s;
}

class PreparseRuns : public ::testing::Test {
 protected:
  void TearDown() override {
    byte_path_set(false);
    romfs_unmount();
  }

  // The status-poll cache lives on from run to run: what it holds is let
  // age out, so each run starts it empty.
  static void forget_polls() {
    in_process_engine().advance(POLL_CACHE_KEEP_MS + POLL_ABANDON_MS + 1);
    for (int i = 0; i < 2 * POLL_QUEUE_SIZE && statusprocesspolls(true); ++i) {
      uint8_t poll[POLL_MAX_BYTES];
      uint16_t len = 0, replylen = 0;
      int id = 0;
      if (statusgetpoll(poll, sizeof poll, &len, &replylen, &id)) statusputresponse(nullptr, 0, id);
    }
    in_process_engine().advance(POLL_CACHE_KEEP_MS + POLL_ABANDON_MS + 1);
    statusprocesspolls(true);
  }

  void start(const Settings &s) {
    forget_polls();
    use_host_stream_ports();
    image_ = imagebuild::build_image(s.filter.empty() ? std::vector<imagebuild::ImageFile>{{"/control.rfs", table()}}
                                                      : std::vector<imagebuild::ImageFile>{
                                                            {"/control.rfs", table()}, {"/filter.rfs", s.filter}});
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
    load_control_file();
    pp_init(s.timeouts, s.resync, s.pos_bypass);
    std::string trigger = s.trigger.empty() ? "\0"s : s.trigger;
    pp_printer_settings(s.headgap, s.teargap, s.lineterm, false, s.smartcut,
                        reinterpret_cast<const uint8_t *>(trigger.data()), s.smartcutmin);
    pp_clear_filter();
    config_load_pp_filter(pp_set_filter);
    pp_inhibit_smartcut(false);
    logger_set_flags(logger_get_flags() | LOG_F_RAW);
    FlushRawLog();
    blob_init();
    started_ = timer_ticks();
    events_.clear();
    pp_set_event_sink([](const char *name) { events_ += "<"s + name + ">"; });
  }

  // Everything that left the pre-parser since the last look. The byte path
  // reads one byte a call, the run path in pieces.
  static std::string drain() {
    std::string s = "free " + std::to_string(netbuff0_ioctl(RX_FREE)) + ":";
    if (byte_path_only()) {
      uint8_t b;
      while (pp_get_char(&b)) s.push_back(static_cast<char>(b));
    } else {
      const uint8_t *run;
      while (uint16_t n = pp_peek(&run)) {
        const uint16_t take = n > 7 ? static_cast<uint16_t>(n - 7) : n;  // not always all of it
        s.append(reinterpret_cast<const char *>(run), take);
        pp_drop(take);
      }
    }
    std::string rest = "|";
    while (statusprocesspolls(filterIdle())) {
      uint8_t poll[POLL_MAX_BYTES];
      uint16_t len = 0, replylen = 0;
      int id = 0;
      if (!statusgetpoll(poll, sizeof poll, &len, &replylen, &id)) break;
      rest += "poll " + std::string(reinterpret_cast<char *>(poll), len) + std::to_string(replylen) + ";";
      statusputresponse(reinterpret_cast<const uint8_t *>("\x12"), 1, id);
    }
    uint8_t b;
    while (pp_inactive_data_get(&b)) rest += "i" + std::string(1, static_cast<char>(b));
    while (netbuff0_tx_get(&b)) rest += "a" + std::string(1, static_cast<char>(b));
    while (netbuff1_tx_get(&b)) rest += "p" + std::string(1, static_cast<char>(b));
    rest += events_;
    events_.clear();
    rest += "free " + std::to_string(netbuff0_ioctl(RX_FREE)) + ";" + records();
    return s + rest + "\n";
  }

  // The log records since the last look, their times from the start.
  static std::string records() {
    std::string out;
    const uint8_t *p = blob_data();
    for (uint16_t pos = 0; pos + LOGGER_ENTRY_HEADER_SIZE <= blob_used();) {
      const uint32_t at = p[pos + 1] | p[pos + 2] << 8 | p[pos + 3] << 16 | static_cast<uint32_t>(p[pos + 4]) << 24;
      const uint16_t len = static_cast<uint16_t>(p[pos + 5] | p[pos + 6] << 8);
      out += "log " + std::to_string(p[pos]) + "@" + std::to_string(at - started_) + ":" +
             std::string(reinterpret_cast<const char *>(p + pos + LOGGER_ENTRY_HEADER_SIZE), len) + ";";
      pos = static_cast<uint16_t>(pos + LOGGER_ENTRY_HEADER_SIZE + len);
    }
    blob_init();
    return out;
  }

  // The stream in the given pieces, each followed by a pause; what comes out
  // after each, and after the last pause.
  std::string play(const Settings &s, bool bytes, const std::string &stream, const std::vector<size_t> &pieces,
                   const std::vector<uint32_t> &pauses) {
    byte_path_set(bytes);
    start(s);
    std::string trace;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
      const size_t end = std::min(stream.size(), at + pieces[i % pieces.size()]);
      while (at < end) {
        if (netbuff0_rx_put(static_cast<uint8_t>(stream[at]))) {
          ++at;
          continue;
        }
        trace += drain();  // the POS stream is full: line assembly takes what waits
      }
      trace += drain();
      in_process_engine().advance(pauses[i % pauses.size()]);
      trace += drain();
    }
    in_process_engine().advance(5000);
    trace += drain();
    return trace;
  }

  void same_on_both_paths(const std::string &what, const std::string &stream, const std::vector<size_t> &pieces,
                          const std::vector<uint32_t> &pauses) {
    for (const Settings &s : settings) {
      const std::string by_byte = play(s, true, stream, pieces, pauses);
      const std::string by_run = play(s, false, stream, pieces, pauses);
      ASSERT_EQ(by_byte, by_run) << what << " under " << s.name;
    }
  }

  static inline std::string events_;
  static inline uint32_t started_ = 0;
  std::string image_;
};

TEST_F(PreparseRuns, FixtureReceiptsWholeAndByteByByte) {
  // Beside the fixtures, streams where a run decides whether a line is
  // blank, which moves a bare cut or lets it pass.
  std::vector<receipts::Named> streams = receipts::all_receipts();
  streams.push_back({"cut after text", "L1\nL2\nL3\nL4\n\x1bi"});
  streams.push_back({"cut after blank lines", "L1\n \n\t\n\r\n\x1bi" "A B\n\x1bi"});
  streams.push_back({"smart cut after a total", "A\nB\nTOTAL 5\nC\nD\n"});
  for (const receipts::Named &r : streams) {
    same_on_both_paths(r.name + " whole"s, r.bytes, {r.bytes.size()}, {0});
    // Every offset is a split: a byte a feed, everything read after each.
    same_on_both_paths(r.name + " byte by byte"s, r.bytes, {1}, {0});
  }
}

// Pieces of every size up to 64 with pauses around the time-outs, over
// random streams of text runs, polls, cuts, enables, (de)activation, bad
// and split sequences, replacements and NULs.
TEST_F(PreparseRuns, RandomStreamsInRandomPieces) {
  std::mt19937 rng(20261215);
  static const uint32_t pause_choice[] = {0, 0, 0, 1, 50, 99, 101, 399, 401, 1001, 130000};
  for (int round = 0; round < 40; ++round) {
    const std::string stream = random_stream(rng, 200 + rng() % 3000);
    std::vector<size_t> pieces;
    std::vector<uint32_t> pauses;
    for (int i = 0; i < 17; ++i) {
      pieces.push_back(1 + rng() % 64);
      pauses.push_back(pause_choice[rng() % std::size(pause_choice)]);
    }
    same_on_both_paths("round " + std::to_string(round), stream, pieces, pauses);
  }
}

// A run never crosses a full line: a line of plain bytes longer than the
// line's room goes on as the byte path sends it, whatever the split.
TEST_F(PreparseRuns, RunsStopAtTheLineLimit) {
  const std::string text = std::string(600, 'x') + "\n" + std::string(254, 'y') + "\n" + std::string(255, 'z') +
                           "\n" + std::string(256, 'w') + "\n";
  for (size_t piece : {1u, 3u, 254u, 255u, 256u, 1000u}) same_on_both_paths("long lines", text, {piece}, {0, 150});
}

// After a feed releases the line being filled, what joins it flows on at
// once: runs of it meet the full ring towards line assembly, the end of the
// input, sequences and the line end at every split.
TEST_F(PreparseRuns, ReleasedLineFlowsOnUpToAFullRing) {
  const std::string text = "A\nB\x1b" "d\x02"s + std::string(2500, 'x') + "\x1b!\x00 \t\r"s + std::string(1500, 'y') +
                           "\x1b" "d\x01 z\nC\x0c" + std::string(1100, 'w') + "\n";
  for (size_t piece : {1u, 7u, 1022u, 1023u, 1024u, 5000u}) same_on_both_paths("released line", text, {piece}, {0, 150});
}

// A line released in the middle of a poll goes on to line assembly without
// the pre-parser being entered again. Short lines released one at each line
// end, pieces that fill the ring towards line assembly, and pauses either
// side of the raw-input log's ages: each path must log the same packets at
// the same times and stop at the same full ring.
TEST_F(PreparseRuns, LinesReleasedWithinOnePollGoOnAsByTheByteRule) {
  std::mt19937 rng(4242);
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text.append(rng() % 12, static_cast<char>('a' + i % 26));
    if (i % 17 == 0) text += "\x1b!\x08";
    text += i % 23 == 0 ? "\x1b" "d\x01" : "\n";
  }
  const std::vector<uint32_t> pauses = {0, 99, 100, 101, 200, 201, 202};
  for (size_t piece : {1u, 2u, 49u, 50u, 51u, 1023u, 1024u, 4000u})
    same_on_both_paths("short lines in pieces of " + std::to_string(piece), text, {piece}, pauses);
}

}  // namespace
