// The road's run path against its byte-at-a-time path on the same input:
// each run is a fresh engine, linked into this program, in a child process
// of its own, and what one path does must be what the other does, to the
// byte: both streams out, every line the filter takes (its text, printer
// bytes, line end and cut), the filter's states, the receipt hash and the
// stored receipt, the host messages and events.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/config.h"
#include "app/receipt/receipt.h"
#include "app/road/filter.h"
#include "app/road/linebuff.h"
#include "app/trigger/trigactions.h"
#include "app/value/fields.h"
#include "bsp/byte_path.h"
#include "common/bytes.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/in_process_engine.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "enginehost/printer_model.h"
#include "enginehost/stream_view.h"
#include "imagebuild/imagebuild.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
namespace tf = trigger_file;

// What the engine starts with.
struct Road {
  const char *name;
  std::vector<std::pair<std::string, std::string>> files;       // image files
  std::vector<std::pair<std::string, std::string>> properties;  // registry
  bool printer = false;  // a printer model answers on stream 1
  bool lines = true;     // the filter takes lines (not so in bypass)
};

// Bytes on a stream, then the engine runs `ms` on the fake clock (0: one step).
struct Feed {
  int stream;
  std::string bytes;
  uint32_t ms;
};

std::vector<std::pair<std::string, std::string>> table_files() {
  return {{"/control.rfs", escpos::receipt_printer_table()}, {"/um_437", escpos::pc437_map_table()}};
}

Road plain() { return {"plain", table_files(), {}, false}; }

// Triggers that print blocks before, over and after lines, a line-count
// trigger and a time-out, escaped block text, a printer answering polls, and
// each receipt printed once more from its stored bytes.
Road busy_site() {
  Road s{"busy site", table_files(), {{"printer.copies", "1"}}, true};
  const std::string escaped = "\xFF\xFC\xFF\x00&code\0\xFF\xFB" "A"s;  // no clock: runs must match
  s.files.push_back({"/trigger.rfs", tf::file({tf::text(1, u"TOTAL", {tf::before_block(1), tf::after_block(2)}),
                                               tf::text(2, u"Q", {tf::over_block(4), tf::special(3)}),
                                               tf::text(3, u"Milk", {tf::after_block(3)}),
                                               tf::line(4, 2, 0, {tf::before_block(1)}),
                                               tf::timeout(5, {tf::after_block(2)}),
                                               tf::text(6, u"AGAIN", {tf::after_block(5)})})});
  s.files.push_back({"/data.rfs", config_files::data_file({{1, "[1]"}, {2, "[2]\n"}, {3, escaped, "", 0x80},
                                                           {4, "X\r\nQ", "", 48}, {5, "\xFF\x95"s, "", 0x80}})});
  return s;
}

// Receipts held back until their duplicate comes, which prints from the store.
Road suppressed() {
  Road s{"suppressed", table_files(), {}, true};
  config_files::System system;
  system.parse_opts = PARSE_SUPPRESSED_MODE | PARSE_DUPLICATE_BY_TEXT;
  s.files.push_back({"/system.rfs", config_files::system_file(system)});
  s.files.push_back({"/trigger.rfs", tf::file({tf::text(1, u"FORCE", {tf::special(saFlagNoSuppress)})})});
  return s;
}

// Byte replacements: a setting widened, a letter changed, a pair dropped, a
// pair grown.
Road replacements() {
  Road s = plain();
  s.name = "replacements";
  s.files.push_back({"/filter.rfs", "\x03\x1b!\x00\x03\x1b!\x08" "\x01Z\x01z" "\x02" "AB\x00" "\x02QQ\x03qqq"s});
  return s;
}

Road bypass() {
  Road s = plain();
  s.name = "bypass";
  s.properties.push_back({"printer.pos_bypass", "true"});
  s.lines = false;
  return s;
}

std::string hex(std::string_view bytes) { return hex_bytes(bytes); }

template <class B>
std::string bytes_of(const B &b) {
  return b.cnt ? std::string(reinterpret_cast<const char *>(b.ptr), b.cnt) : "";
}

// What a trigger reading env.heap would see: the engine's live heap.
std::string heap_in_use() {
  char text[32];
  return get_env_by_name("heap", text, sizeof text) ? text : "?";
}

// Everything the filter takes from line assembly as it takes it.
void note_state(std::string &log) {
  const std::string state = filter_state_name();
  log += "state " + state + " heap " + heap_in_use() + "\n";
  if (state != "stsendparsedline") return;
  line_t &line = linebuffLine();
  uint8_t digest[RECEIPT_HASH_SIZE];
  getHash(digest);
  int stored = 0;
  const uint8_t *kept = receiptStored(&stored);
  log += "line text " + hex({reinterpret_cast<const char *>(line.linebuff.ptr), line.linebuff.cnt * 2u}) +
         "\n printer " + hex(bytes_of(line.currentbuff)) + "\n apart " + hex(bytes_of(line.scavengebuff)) +
         "\n end " + hex(bytes_of(line.termbuff)) + "\n cut " + hex(bytes_of(line.cutbuff)) + "\n hash " +
         hex({reinterpret_cast<const char *>(digest), sizeof digest}) + "\n stored " +
         std::to_string(stored) + " " + std::to_string(std::hash<std::string_view>{}(
                                            {reinterpret_cast<const char *>(kept), static_cast<size_t>(stored)})) +
         "\n source " + std::to_string(inputSelected()) + "\n";
}

// One run in a fresh engine; exits with what it saw written to `fd`.
[[noreturn]] void run_child(int fd, const Road &road, const std::vector<Feed> &feeds, bool byte_path) {
  setenv("TAVOLY_BYTE_PATH", byte_path ? "1" : "0", 1);
  std::string log;
  int code = 0;
  {
    enginehost::Options options;
    options.record_memtrack = false;
    options.record_track = false;
    enginehost::EngineHost host(options);
    host.use_exports(linked_exports());
    std::filesystem::create_directories(host.data_dir() + "data");
    std::filesystem::create_directories(host.data_dir() + "registry");
    enginehost::write_file(host.data_dir() + "data/config.img",
                           imagebuild::stored_config(imagebuild::build_image(road.files), 1));
    for (const auto &[name, value] : road.properties)
      enginehost::write_file(host.data_dir() + "registry/" + name, "P" + value + std::string(1, '\0'));
    host.on_track = [&](std::string_view marker) {
      if (marker.starts_with("Filter State=")) note_state(log);
    };
    host.start();
    if (byte_path_only() != byte_path) code = 2;
    enginehost::PrinterModel printer;
    if (road.printer) host.attach_printer(printer);
    for (const Feed &f : feeds) {
      host.feed(f.stream, f.bytes);
      if (f.ms)
        host.run_for(f.ms);
      else
        host.step();
      log += "heap " + heap_in_use() + "\n";
    }
    // Past the printer's reply time-out: an unanswered poll holds the stream that long.
    if (!host.run_until_idle(10500, 600000)) code = 3;
    int stored = 0;
    const uint8_t *kept = receiptStored(&stored);
    uint8_t digest[RECEIPT_HASH_SIZE];
    getHash(digest);
    log += "stored receipt " + hex({reinterpret_cast<const char *>(kept), static_cast<size_t>(stored)}) +
           "\nhash " + hex({reinterpret_cast<const char *>(digest), sizeof digest}) + "\n";
    host.on_track = nullptr;
    host.stop();
    log += "stream 1\n" + enginehost::stream_view(host.output(1)) + "\nstream 0\n" +
           enginehost::stream_view(host.output(0)) + "\n";
    for (const auto &m : host.posmsgs()) log += "posmsg " + std::to_string(m.kind) + " " + hex(m.bytes) + "\n";
    for (uint8_t e : host.events()) log += "event " + std::to_string(e) + "\n";
    for (const auto &t : host.rendered_texts())
      log += "rendered " + hex({reinterpret_cast<const char *>(t.data()), t.size() * 2}) + "\n";
  }
  for (size_t at = 0; at < log.size();) {
    const ssize_t n = write(fd, log.data() + at, log.size() - at);
    if (n <= 0) _exit(4);
    at += static_cast<size_t>(n);
  }
  _exit(code);
}

std::string run(const Road &road, const std::vector<Feed> &feeds, bool byte_path) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    run_child(fds[1], road, feeds, byte_path);
  }
  close(fds[1]);
  std::string log;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    log += "\nthe engine's run ended with status " + std::to_string(status) + "\n";
  return log;
}

// The first line where the two paths part, with a little before it.
std::string first_difference(const std::string &runs, const std::string &bytes) {
  size_t at = 0;
  while (at < runs.size() && at < bytes.size() && runs[at] == bytes[at]) ++at;
  const size_t from = runs.rfind('\n', at > 200 ? at - 200 : 0);
  const size_t start = from == std::string::npos ? 0 : from;
  return "run path:\n" + runs.substr(start, 600) + "\n\nbyte path:\n" + bytes.substr(start, 600);
}

void expect_same(const Road &road, const std::vector<Feed> &feeds, const std::string &what) {
  const std::string runs = run(road, feeds, false);
  const std::string bytes = run(road, feeds, true);
  EXPECT_EQ(runs.find("ended with status"), std::string::npos) << what << "\n" << runs.substr(runs.size() - 200);
  if (road.lines) {
    EXPECT_NE(runs.find("state stsendparsedline"), std::string::npos) << what << ": no line was taken";
  }
  EXPECT_TRUE(runs == bytes) << road.name << ", " << what << "\n" << first_difference(runs, bytes);
}

// The input in pieces of 1 to `largest` bytes, one service step after each.
std::vector<Feed> in_pieces(const std::string &in, std::mt19937 &rng, size_t largest) {
  std::vector<Feed> feeds;
  for (size_t at = 0; at < in.size();) {
    const size_t n = std::min(in.size() - at, 1 + rng() % largest);
    feeds.push_back({0, in.substr(at, n), 0});
    at += n;
  }
  return feeds;
}

std::vector<Feed> byte_by_byte(const std::string &in) {
  std::vector<Feed> feeds;
  for (char c : in) feeds.push_back({0, std::string(1, c), 0});
  return feeds;
}

// Bytes that start commands, end lines or stand in the replacements are
// common in print streams: weight them.
std::string random_stream(std::mt19937 &rng, size_t n) {
  static const char starts[] = {'\x1b', '\x1d', '\x10', '\x1c', '\n', '\r', '\0', '\x0c', 'Z', 'Q', 'A', 'B'};
  std::string s;
  while (s.size() < n) {
    switch (rng() % 6) {
      case 0: s.push_back(starts[rng() % sizeof starts]); break;
      case 1: s.push_back(static_cast<char>(rng())); break;
      case 2: s += receipts::status_poll_dle_eot(1 + static_cast<int>(rng() % 4)); break;
      case 3: s += "TOTAL 9.99\n"; break;
      default: s.append(1 + rng() % 40, static_cast<char>('a' + rng() % 26));
    }
  }
  return s;
}

const Road &road_named(const std::vector<Road> &roads, std::string_view name) {
  for (const Road &s : roads)
    if (name == s.name) return s;
  return roads.front();
}

std::vector<Road> all_roads() { return {plain(), busy_site(), suppressed(), replacements(), bypass()}; }

TEST(RoadDiff, FixtureReceiptsWholeInPiecesAndByteByByte) {
  std::mt19937 rng(3001);
  const std::vector<Road> roads = all_roads();
  for (const Road &road : roads) {
    std::string all;
    std::vector<Feed> whole;  // as a replay hands each over
    for (const auto &r : receipts::all_receipts()) {
      all += r.bytes;
      whole.push_back({0, r.bytes, 11000});
    }
    expect_same(road, whole, "each receipt whole");
    expect_same(road, in_pieces(all, rng, 700), "all receipts in pieces");
  }
  // One byte per step, as a serial line brings them.
  for (const char *name : {"plain", "busy site"})
    expect_same(road_named(roads, name), byte_by_byte(receipts::sample_receipt() + receipts::polled_receipt()),
                "byte by byte");
}

// Every split of a short job rich in sequences, lines and polls.
TEST(RoadDiff, SequencesSplitAtEveryOffset) {
  const std::string job = receipts::esc_init() + receipts::bold(true) + "TOTAL\x1b!\x00 9.99\r\n"s +
                          receipts::status_poll_dle_eot(1) + "Caf\x82 ZZ ABQQ\n" + receipts::feed(2) +
                          receipts::column_image(2, "\x10\x04\x1b") + receipts::partial_cut(0);
  const std::vector<Road> roads = all_roads();
  for (const char *name : {"plain", "replacements", "busy site"}) {
    std::vector<Feed> feeds;
    for (size_t split = 1; split < job.size(); ++split) {
      feeds.push_back({0, job.substr(0, split), 0});
      feeds.push_back({0, job.substr(split), 200});
    }
    expect_same(road_named(roads, name), feeds, name);
  }
}

// Images: their counted data bytes move as runs. One image outgrows the
// line's printer bytes, one stops short until the time-outs pass.
TEST(RoadDiff, ImageDataWholeAndInPieces) {
  std::mt19937 rng(3004);
  const std::string small = receipts::raster_image(384, 48, "\x55\xAA"sv) + receipts::column_image(3, "\x0a\x1b\x1d");
  const std::string big = receipts::raster_image(576, 300, "\x00\x3C\x7E\xFF\xFF\x7E\x3C\x00"sv);
  const std::string image = receipts::raster_image(576, 120, "\x1b\x40\x0a"sv);
  const std::string half = image.substr(0, image.size() - 300);
  const std::string after = receipts::receipt({"Milk 1.15", "TOTAL 1.15"});
  for (const Road &road : all_roads()) {
    const std::string job = receipts::esc_init() + small + "AFTER IMAGE\n" + big + receipts::partial_cut(3) + after;
    expect_same(road, {{0, job, 3000}}, "whole");
    expect_same(road, in_pieces(job, rng, 1 + rng() % 2000), "in pieces");
    std::vector<Feed> feeds = in_pieces(receipts::esc_init() + half, rng, 700);
    feeds.back().ms = 16000;
    // As a printer would, the next bytes complete the image first.
    feeds.push_back({0, std::string(300, 'x') + after, 0});
    expect_same(road, feeds, "an image cut short");
    // The POS gives up on the image: the next receipt comes 2 s later.
    feeds = in_pieces(receipts::esc_init() + half, rng, 700);
    feeds.back().ms = 2000;
    feeds.push_back({0, after, 0});
    expect_same(road, feeds, "an image cut off");
  }
}

// Random streams with pauses that let held lines, smart cuts, time-outs and
// resynchronisation happen, printer replies, and a receipt after each.
TEST(RoadDiff, RandomStreams) {
  std::mt19937 rng(3002);
  for (const Road &road : all_roads()) {
    for (int round = 0; round < 3; ++round) {
      std::vector<Feed> feeds;
      for (int part = 0; part < 4; ++part) {
        std::vector<Feed> pieces = in_pieces(random_stream(rng, 200 + rng() % 1500), rng, 1 + rng() % 300);
        feeds.insert(feeds.end(), pieces.begin(), pieces.end());
        if (rng() % 3 == 0) feeds.push_back({1, "\x12\x14"s, 0});
        static const uint32_t pauses[] = {0, 200, 1600, 4000, 16000};
        feeds.back().ms = pauses[rng() % 5];
      }
      feeds.back().ms = 16000;  // past the framer's and line assembly's time-outs a receipt prints whole
      feeds.push_back({0, receipts::receipt({"Milk 1.15", "TOTAL 1.15"}), 0});
      expect_same(road, feeds, "round " + std::to_string(round));
    }
  }
}

// The same receipt twice and once forced: the duplicate prints from the
// stored bytes; with copies every receipt is read again from the store.
TEST(RoadDiff, StoredReceiptReplays) {
  std::mt19937 rng(3003);
  const std::string first = receipts::receipt({"Milk 1.15", "Caf\x82 ZZ", "TOTAL 1.15"}) + receipts::long_receipt();
  const std::string forced = receipts::receipt({"FORCE", "TOTAL 2.00", "AGAIN"});
  const std::vector<Road> roads = all_roads();
  for (const char *name : {"suppressed", "busy site"}) {
    const Road &road = road_named(roads, name);
    expect_same(road, {{0, first, 3000}, {0, first, 3000}, {0, forced, 0}}, "whole");
    std::vector<Feed> feeds = in_pieces(first + first + forced + receipts::logo_receipt(), rng, 500);
    expect_same(road, feeds, "in pieces");
  }
}

}  // namespace
