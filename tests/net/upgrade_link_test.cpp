// Remote streams and upgrades over real loopback UDP: the upgrade table and
// what each entry starts, configuration and host-program images downloaded
// in chunks and checked before they are written, the server's wait answer,
// silence, link loss, chunks that do not fit the read, and random tables
// and chunks after which a good download still completes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/trigger/trigger.h"
#include "common/bytes.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "linked_engine.h"
#include "net/net.h"
#include "support/stream.h"
#include "support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace sitepeer;

constexpr uint16_t T_TABLE_REQ = 6, T_TABLE = 7, T_CHUNK_REQ = 8, T_CHUNK = 9, T_CLOSE = 10;
constexpr uint8_t FIRMWARE = 0, CONFIG = 1, EXTENSION = 2;
constexpr uint8_t R_DATA = 0, R_INVALID = 1, R_EOF = 2, R_NOT_READY = 3;

uint32_t le32_at(const std::string &s, size_t at) {
  return get_le32(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

std::string hex8(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// The FCS-16 of PPP, bit by bit: a host-program image ends in its
// complement, low byte first.
uint16_t fcs16(const std::string &bytes) {
  uint16_t fcs = 0xFFFF;
  for (unsigned char c : bytes) {
    fcs ^= c;
    for (int i = 0; i < 8; ++i) fcs = (fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
  }
  return fcs;
}

std::string with_fcs(std::string program) {
  uint16_t fcs = static_cast<uint16_t>(~fcs16(program));
  append_le16(program, fcs);
  return program;
}

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 256) & 0xFF);
  return s;
}

// A configuration image of exactly `length` bytes.
std::string image_of_length(size_t length) {
  for (size_t n = 0; n < length; ++n) {
    std::string image = imagebuild::build_image({{"/system.rfs", pattern(n)}});
    if (image.size() == length) return image;
  }
  return {};
}

struct Entry {
  uint32_t unique;
  uint8_t type;
  uint32_t version;
  uint32_t length;
};

std::string table(uint32_t track, const std::vector<Entry> &entries) {
  std::string t = le32_bytes(track);
  t.push_back(static_cast<char>(entries.size()));
  for (const Entry &e : entries) {
    append_le32(t, e.unique);
    t.push_back(static_cast<char>(e.type));
    append_le32(t, e.version);
    append_le32(t, e.length);
  }
  return t;
}

std::string chunk(uint32_t trace, uint8_t result, const std::string &data, int length_field = -1) {
  std::string c = le32_bytes(trace);
  c.push_back(static_cast<char>(result));
  append_le16(c, static_cast<uint16_t>(length_field < 0 ? data.size() : length_field));
  return c + data;
}

struct ChunkRequest {
  uint32_t trace, unique, offset, length;
  uint32_t at;  // the host's clock when it arrived
};

// The site controller's side: it acknowledges the engine's messages as they
// come, notes table requests, chunk requests and closes, and serves chunks
// of the streams it holds unless `answer` takes the request.
class UpgradeLink : public ::testing::Test {
 protected:
  // `loaded`: the loaded libslave.so, which starts afresh each time (the
  // linked engine starts once per process).
  void start(enginehost::Options options = {}, bool loaded = false) {
    e.reset();  // one engine host at a time
    taken_ = answered_ = 0;
    seen_.clear();
    tracks.clear();
    requests.clear();
    closed.clear();
    e = std::make_unique<LinkedEngine>(options, loaded);
    link_up();
  }

  // PING, REGISTERED, and the first table request, which goes out as soon
  // as the link is up (behind the engine's uploads); the time it took.
  uint32_t link_up() {
    e->to_engine(ping());
    e->run(50);
    e->to_engine(registered(0, 0));
    uint32_t up = e->host().now();
    size_t asked = tracks.size();
    for (int t = 0; t < 5000 && tracks.size() == asked; t += 25) run(25);
    return e->host().now() - up;
  }

  void TearDown() override {
    e.reset();
    if (!own_dir_.empty()) fs::remove_all(own_dir_);
  }

  // A data directory that outlives an engine, for a restart: removed when
  // the test ends.
  fs::path own_data_dir() {
    own_dir_ = fs::temp_directory_path() / ("upgrade-link-" + std::to_string(getpid()));
    fs::remove_all(own_dir_);
    fs::create_directories(own_dir_ / "data");
    return own_dir_;
  }

  fs::path data_file(const char *name) const { return fs::path(e->host().data_dir()) / "data" / name; }
  bool logged(const std::string &line) const { return e->host().has_debug_line(line); }
  int logged_count_containing(const std::string &part) const {
    const auto &lines = e->host().debug_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string &l) { return l.find(part) != std::string::npos; }));
  }
  int logged_count(const std::string &line) const {
    const auto &lines = e->host().debug_lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  void server(uint16_t type, const std::string &payload) { e->to_engine(reliable(next_id_++, type, payload)); }

  void run(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 25) {
      e->run(25);
      e->ack_all();
      take_sent();
    }
  }

  // Runs until `done`, at most `most_ms`.
  void run_until(const std::function<bool()> &done, uint32_t most_ms) {
    for (uint32_t t = 0; t < most_ms && !done(); t += 25) run(25);
  }

  // Answers the latest table request with `entries`; when every request so
  // far has had its answer, runs until the next one (at most a period).
  void offer(const std::vector<Entry> &entries) {
    for (int t = 0; t < 31000 && tracks.size() == answered_; t += 25) run(25);
    ASSERT_GT(tracks.size(), answered_) << "no table request";
    answered_ = tracks.size();
    server(T_TABLE, table(tracks.back(), entries));
  }

  std::function<bool(const ChunkRequest &)> answer;  // true: the request is taken
  std::map<uint32_t, std::string> streams;
  std::vector<uint32_t> tracks;
  std::vector<ChunkRequest> requests;
  std::vector<uint32_t> closed;
  std::unique_ptr<LinkedEngine> e;

 private:
  void take_sent() {
    for (; taken_ < e->sent.size(); ++taken_) {
      const std::string &d = e->sent[taken_];
      Packet p = parse(d);
      if (p.is_ack || p.is_fragment || p.body.size() < 4 || !seen_.insert(d).second) continue;
      std::string payload = p.body.substr(4);
      if (p.type == T_TABLE_REQ) {
        EXPECT_EQ(payload.size(), 14u);
        EXPECT_EQ(payload.substr(4), std::string("\x02\x01\x00\x01", 4) + std::string(6, '\0'));
        tracks.push_back(le32_at(payload, 0));
      } else if (p.type == T_CHUNK_REQ && payload.size() == 16) {
        ChunkRequest r{le32_at(payload, 0), le32_at(payload, 4), le32_at(payload, 8), le32_at(payload, 12),
                       e->host().now()};
        requests.push_back(r);
        if (!answer || !answer(r)) serve(r);
      } else if (p.type == T_CLOSE && payload.size() == 8) {
        closed.push_back(le32_at(payload, 4));
      }
    }
  }

  void serve(const ChunkRequest &r) {
    auto s = streams.find(r.unique);
    if (s == streams.end()) return server(T_CHUNK, chunk(r.trace, R_INVALID, ""));
    if (r.offset >= s->second.size()) return server(T_CHUNK, chunk(r.trace, R_EOF, ""));
    server(T_CHUNK, chunk(r.trace, R_DATA, s->second.substr(r.offset, std::min<uint32_t>(r.length, 512))));
  }

  fs::path own_dir_;
  size_t taken_ = 0;
  size_t answered_ = 0;
  std::set<std::string> seen_;  // a datagram sent again is taken once
  uint16_t next_id_ = 1;
};

TEST_F(UpgradeLink, TheTableIsCheckedAndEachEntryStartsOnlyWhatItMay) {
  const std::string config = imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "x"}}), 5);
  struct Case {
    const char *name;
    enginehost::Options options;
    bool upgrade_file_present;
    std::function<std::string(uint32_t track)> table;
    std::vector<std::string> lines;  // logged
    std::vector<std::string> absent;
    bool downloads;
  };
  enginehost::Options plain, no_config, disabled;
  no_config.allow_new_config = 0;
  disabled.upgrade_policy = 2;
  const Entry new_config{21, CONFIG, 5, static_cast<uint32_t>(config.size())};
  const Entry new_firmware{22, FIRMWARE, 0x00020000, 100};
  const std::vector<Case> cases = {
      {"a count that does not match the size", plain, false,
       [&](uint32_t track) { return table(track, {new_config}).substr(0, 17); },
       {"upgrade.c(err): upgrade table response is of invalid size"}, {}, false},
      {"a count with entries left over", plain, false,
       [&](uint32_t track) { return table(track, {new_config}) + std::string(13, '\0'); },
       {"upgrade.c(err): upgrade table response is of invalid size"}, {}, false},
      {"a stale track", plain, false, [&](uint32_t track) { return table(track + 7, {new_config}); },
       {}, {"upgrade.c(info): upgrade table received"}, false},
      {"the configuration in use (none: version 0)", plain, false,
       [&](uint32_t track) { return table(track, {{21, CONFIG, 0, 100}}); },
       {"upgrade.c(info): configuration upgrade (version=00000000)", "upgrade.c(info): config is up to date"}, {},
       false},
      {"a configuration the host does not allow now", no_config, false,
       [&](uint32_t track) { return table(track, {new_config}); }, {"upgrade.c(info): Config update pending"}, {},
       false},
      {"a configuration of length 0", plain, false,
       [&](uint32_t track) { return table(track, {{21, CONFIG, 5, 0}}); }, {},
       {"upgrade.c(info): downloading new configuration (length=0)"}, false},
      {"a configuration longer than an image may be", plain, false,
       [&](uint32_t track) { return table(track, {{21, CONFIG, 5, 52428805}}); },
       {"upgrade.c(err): configuration length 52428805 refused (more than 4 and at most 52428804 bytes)"}, {},
       false},
      {"the host's own version, then a configuration", plain, false,
       [&](uint32_t track) { return table(track, {{22, FIRMWARE, 0x00010000, 100}, new_config}); },
       {"Firmware is current", "upgrade.c(info): downloading new configuration (length=" +
                                   std::to_string(config.size()) + ")"},
       {}, true},
      {"host-program upgrades disabled", disabled, false, [&](uint32_t track) { return table(track, {new_firmware}); },
       {"Firmware current 10000 available 20000", "Firmware update disabled"}, {}, false},
      {"the last upgrade file still there", plain, true, [&](uint32_t track) { return table(track, {new_firmware}); },
       {"Upgrade file not yet processed."}, {"Firmware upgrade requested (100 bytes to fetch)"}, false},
      {"a host program larger than taken", plain, false,
       [&](uint32_t track) { return table(track, {{22, FIRMWARE, 2, 64 * 1024 * 1024 + 1}}); },
       {"Firmware length 67108865 refused (more than 2 and at most 67108864 bytes)"}, {}, false},
      {"a new host program ends the examination", plain, false,
       [&](uint32_t track) { return table(track, {new_firmware, new_config}); },
       {"Firmware upgrade requested (100 bytes to fetch)"}, {"upgrade.c(info): configuration upgrade (version=00000005)"},
       true},
      {"an extension ends the examination", plain, false,
       [&](uint32_t track) { return table(track, {{23, EXTENSION, 1, 10}, new_config}); }, {},
       {"upgrade.c(info): configuration upgrade (version=00000005)"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start(c.options, true);
    streams = {{21, config}, {22, with_fcs(pattern(98))}};
    if (c.upgrade_file_present) {
      ASSERT_TRUE(enginehost::write_file(data_file("upgrade.exe"), "old"));
    }
    ASSERT_EQ(tracks.size(), 1u) << "asked for at once when the link is up";
    server(T_TABLE, c.table(tracks[0]));
    run(300);
    for (const std::string &line : c.lines) EXPECT_TRUE(logged(line)) << line;
    for (const std::string &line : c.absent) EXPECT_FALSE(logged(line)) << line;
    EXPECT_EQ(!requests.empty(), c.downloads);
  }
  // A stale track names both numbers.
  start({}, true);
  server(T_TABLE, table(tracks[0] + 7, {}));
  run(100);
  EXPECT_TRUE(logged("upgrade.c(warn): upgrade table track id mis-match (track=" + hex8(tracks[0] + 7) +
                     ", expected=" + hex8(tracks[0]) + ")"));
}

TEST_F(UpgradeLink, AConfigurationIsReadInChunksWrittenWholeAndLoaded) {
  start();
  int new_seen = 0;
  e->host().on_track = [&](std::string_view marker) {
    if (marker == "app: support poll") new_seen = std::max(new_seen, upgrade_new(UPGRADE_TYPE_CONFIG));
  };
  const std::string image = image_of_length(1025);
  ASSERT_EQ(image.size(), 1025u);
  const std::string stored = imagebuild::stored_config(image, 0x80000006);
  streams[31] = stored;
  offer({{31, CONFIG, 6, static_cast<uint32_t>(stored.size())}});
  run(500);
  ASSERT_EQ(requests.size(), 3u);
  const uint32_t expected[][2] = {{0, 512}, {512, 512}, {1024, 5}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].unique, 31u);
    EXPECT_EQ(requests[i].offset, expected[i][0]);
    EXPECT_EQ(requests[i].length, expected[i][1]);
    EXPECT_NE(requests[i].trace, 0u);
  }
  EXPECT_EQ(enginehost::read_file(data_file("config.img")), stored);
  EXPECT_TRUE(logged("upgrade.c: write config version 6"));
  EXPECT_TRUE(logged("upgrade.c: config validation ok"));
  EXPECT_EQ(new_seen, 1) << "a new configuration was reported";
  EXPECT_EQ(upgrade_config_version(), 6u) << "and loaded between receipts";
  EXPECT_EQ(closed, std::vector<uint32_t>{31});

  offer({{31, CONFIG, 6, static_cast<uint32_t>(stored.size())}});
  run(200);
  EXPECT_TRUE(logged("upgrade.c(info): config is up to date"));
  EXPECT_EQ(requests.size(), 3u);
}

TEST_F(UpgradeLink, AnImageIsWrittenOnlyWhenItsCheckHolds) {
  start();
  const std::string program = with_fcs(pattern(1500, 3));
  std::string bad = program;
  bad[700] ^= 0x10;
  streams = {{41, bad}, {42, program}};

  offer({{41, FIRMWARE, 0x00020000, static_cast<uint32_t>(bad.size())}});
  run(500);
  EXPECT_TRUE(logged("Error reading upgrade"));
  EXPECT_FALSE(fs::exists(data_file("upgrade.exe")));
  EXPECT_TRUE(e->host().events().empty());

  offer({{42, FIRMWARE, 0x00020000, static_cast<uint32_t>(program.size())}});
  run(500);
  EXPECT_TRUE(logged("upgrade.c: firmware validation ok"));
  EXPECT_EQ(enginehost::read_file(data_file("upgrade.exe")), program.substr(0, program.size() - 2));
  EXPECT_EQ(e->host().events(), std::vector<uint8_t>{0});

  // A configuration that fails its check leaves the good file alone.
  const std::string good = imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "good"}}), 3);
  ASSERT_TRUE(enginehost::write_file(data_file("config.img"), good));
  std::string broken = imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "new"}}), 4);
  broken[10] ^= 1;
  streams[43] = broken;
  offer({{43, CONFIG, 4, static_cast<uint32_t>(broken.size())}});
  run(500);
  EXPECT_TRUE(logged("upgrade.c(error): failed to successfully get configuration, validation failed"));
  EXPECT_EQ(enginehost::read_file(data_file("config.img")), good);
  for (const auto &f : fs::directory_iterator(data_file("")))
    EXPECT_TRUE(f.path().filename() == "config.img" || f.path().filename() == "upgrade.exe") << f.path();

  // A valid image that cannot be written leaves the good file too.
  const std::string valid = imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "newer"}}), 5);
  streams[44] = valid;
  fs::create_directory(data_file("config.img.part"));
  offer({{44, CONFIG, 5, static_cast<uint32_t>(valid.size())}});
  run(500);
  EXPECT_TRUE(logged("upgrade.c: Error opening " + data_file("config.img").string() + " 21"));
  EXPECT_EQ(enginehost::read_file(data_file("config.img")), good);
  EXPECT_EQ(upgrade_new(UPGRADE_TYPE_CONFIG), 0);
}

// A configuration whose control table has a record that no collector can
// hold (ESC @ with 32768 fixed bytes, one byte away from the fixture's) is
// refused as any invalid one: the image in use stays, and so do receipts.
TEST_F(UpgradeLink, AConfigurationWithARecordNoCollectorCanHoldIsRefused) {
  start({}, true);
  const std::string good_table = escpos::receipt_printer_table();
  const std::string good = imagebuild::stored_config(imagebuild::build_image({{"/control.rfs", good_table}}), 1);
  std::string bad_table = good_table;
  const size_t esc_at = good_table.find(std::string("\x04\x00\x00\x00\x00\x02\x00\x1b@", 9));
  ASSERT_NE(esc_at, std::string::npos);
  bad_table[esc_at + 4] = '\x80';  // ESC @'s `extra` high byte
  const std::string bad = imagebuild::stored_config(imagebuild::build_image({{"/control.rfs", bad_table}}), 2);
  streams = {{81, good}, {82, bad}};
  offer({{81, CONFIG, 1, static_cast<uint32_t>(good.size())}});
  run(500);
  ASSERT_TRUE(logged("upgrade.c(info): configuration block is valid (version=00000001)"));

  offer({{82, CONFIG, 2, static_cast<uint32_t>(bad.size())}});
  run(500);
  EXPECT_TRUE(logged("upgrade.c(error): failed to successfully get configuration, validation failed"));
  EXPECT_TRUE(logged("Error : control table /control.rfs record 4 (code 1B 40) at byte " + std::to_string(esc_at) +
                     ": extra 32768 needs 32770 bytes, more than the 16300 of the pre-parser's collector"));
  EXPECT_TRUE(enginehost::read_file(data_file("config.img")) == good) << "the image in use stays";
  EXPECT_FALSE(logged("upgrade.c(info): configuration block is valid (version=00000002)"));

  const std::string receipt = receipts::esc_init() + receipts::receipt({"CORNER SHOP", "TOTAL 2.40"});
  e->host().feed(0, receipt);
  run(3000);
  EXPECT_EQ(e->host().output(1), receipt);
}

// A shop's configuration: the block after the TOTAL line.
std::string shop_image(const std::string &block_after_total) {
  namespace tf = trigger_file;
  return imagebuild::build_image({{"/control.rfs", escpos::receipt_printer_table()},
                                  {"/um_437", escpos::pc437_map_table()},
                                  {"/system.rfs", config_files::system_file({})},
                                  {"/trigger.rfs", tf::file({tf::text(1, u"TOTAL", {tf::after_block(1)})})},
                                  {"/data.rfs", config_files::data_file({{1, block_after_total}})}});
}

// An image whose check value is good but which was built wrong: the size
// of a file runs past the image. It is refused before data/config.img is
// replaced and before the image in use goes, so the shop's receipts keep
// their block, after a restart too; a good image is still taken after it.
TEST_F(UpgradeLink, AnImageWhoseFileRunsPastItIsRefusedAndTheOneInUseStays) {
  const fs::path dir = own_data_dir();
  const std::string in_use = imagebuild::stored_config(shop_image("[A]"), 1);
  ASSERT_TRUE(enginehost::write_file(dir / "data" / "config.img", in_use));
  const enginehost::Options options{.data_dir = dir.string() + "/"};
  const std::string job = receipts::receipt({"Milk 1.15", "TOTAL 1.15", "Thanks"});
  const auto printed_with = [&](const std::string &block) {
    return "Milk 1.15\nTOTAL 1.15\n" + block + "Thanks\n" + receipts::partial_cut(0);
  };
  const auto print = [&] {
    e->host().output(1).clear();
    e->host().feed(0, job);
    for (int t = 0; t < 20000 && !e->host().output(1).ends_with(receipts::partial_cut(0)); t += 25) run(25);
    return e->host().output(1);
  };
  const auto run_until_logged = [&](const std::string &line) {
    for (int t = 0; t < 20000 && !logged(line); t += 25) run(25);
  };
  start(options, true);
  ASSERT_EQ(print(), printed_with("[A]"));

  std::string broken = shop_image("[B]");
  // A node's 14-byte header comes before its name; the file's size is at 10.
  const size_t node = broken.find(std::string("/data.rfs\0", 10)) - 14;
  put_le32(reinterpret_cast<uint8_t *>(broken.data()) + node + 10, static_cast<uint32_t>(broken.size()));
  imagebuild::seal_image(broken);
  const std::string offered = imagebuild::stored_config(broken, 2);
  streams[91] = offered;
  offer({{91, CONFIG, 2, static_cast<uint32_t>(offered.size())}});
  run_until_logged("upgrade.c(error): failed to successfully get configuration, validation failed");
  std::vector<std::string> errors;
  for (const std::string &l : e->host().debug_lines())
    if (l.starts_with("Error : Configuration image")) errors.push_back(l);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "Error : Configuration image downloaded from the site controller (version 00000002) does not "
                        "hold together: file /data.rfs at byte " + std::to_string(node) + " of its image has " +
                        std::to_string(broken.size()) + " bytes of data, running past the image's files, which end "
                        "at byte " + std::to_string(broken.size() - 2) + "; it is refused: " +
                        (dir / "data" / "config.img").string() +
                        " and the image in use (version 00000001) stay as they were"});
  EXPECT_TRUE(enginehost::read_file(dir / "data" / "config.img") == in_use) << "the stored file stays";
  EXPECT_EQ(print(), printed_with("[A]"));

  start(options, true);
  EXPECT_EQ(print(), printed_with("[A]")) << "a restart finds the configuration in use";

  const std::string good = imagebuild::stored_config(shop_image("[C]"), 3);
  streams[92] = good;
  offer({{92, CONFIG, 3, static_cast<uint32_t>(good.size())}});
  run_until_logged("upgrade.c(info): configuration block is valid (version=00000003)");
  EXPECT_TRUE(enginehost::read_file(dir / "data" / "config.img") == good);
  EXPECT_EQ(print(), printed_with("[C]"));
}

// A new image waits while a receipt is under way, and takes effect at its
// end: at the cut of a till whose next receipt follows within seconds, or,
// on a till that never cuts and never pauses for the filter's idle,
// between two lines once it has waited a minute. Meanwhile the table
// offers it again every 30 s: it is not fetched again, and the log says
// once that it waits and why.
TEST_F(UpgradeLink, AStoredImageTakesEffectAtTheReceiptsEndAndIsNotFetchedAgain) {
  struct Case {
    const char *what;
    bool cut;              // each line ends its receipt with a cut
    uint32_t line_every_ms;
    uint32_t most_wait_ms;  // from the image stored to its taking effect
  };
  const Case cases[] = {
      {"receipts of one line cut every 3 s", true, 3000, 3500},
      {"a till that never cuts, a line every 2 s", false, 2000, 62'500},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = own_data_dir();
    ASSERT_TRUE(enginehost::write_file(dir / "data" / "config.img",
                                       imagebuild::stored_config(shop_image("[A]"), 5)));
    start(enginehost::Options{.data_dir = dir.string() + "/"}, true);
    const std::string line = c.cut ? receipts::receipt({"Milk 1.15"}) : receipts::text_line("Milk 1.15");
    e->host().feed(0, line);
    run(1000);  // a receipt is under way

    const std::string offered = imagebuild::stored_config(shop_image("[B]"), 6);
    streams[93] = offered;
    const std::vector<Entry> table_entries = {{93, CONFIG, 6, static_cast<uint32_t>(offered.size())}};
    offer(table_entries);
    for (int t = 0; t < 20000 && !logged("upgrade.c: config validation ok"); t += 25) run(25);
    ASSERT_TRUE(logged("upgrade.c: config validation ok"));
    const size_t fetched = requests.size();
    const uint32_t stored_at = e->host().now();
    size_t answered = tracks.size();
    uint32_t next_line_at = stored_at;
    bool applied = false;
    uint32_t applied_after = 0;
    while (e->host().now() - stored_at < 95'000) {
      if (e->host().now() - next_line_at < 0x80000000u) {
        e->host().feed(0, line);
        next_line_at += c.line_every_ms;
      }
      if (tracks.size() > answered) {
        answered = tracks.size();
        server(T_TABLE, table(tracks.back(), table_entries));
      }
      run(25);
      if (!applied && logged("upgrade.c(info): configuration block is valid (version=00000006)")) {
        applied = true;
        applied_after = e->host().now() - stored_at;
      }
    }
    std::printf("%-44s took effect %u ms after it was stored; %zu table requests\n", c.what, applied_after,
                tracks.size());
    EXPECT_TRUE(applied);
    EXPECT_LE(applied_after, c.most_wait_ms);
    EXPECT_EQ(requests.size(), fetched) << "not fetched again";
    EXPECT_GE(tracks.size(), 3u) << "the table was offered again meanwhile";
    const int told = logged_count_containing("is stored and waits to take effect: ");
    EXPECT_LE(told, 1);
    if (!c.cut) {
      EXPECT_EQ(told, 1);
    }
  }
}

// The bytes the printer got against the bytes the POS sent: how many of
// each, and where they first differ.
::testing::AssertionResult printed_exactly(const std::string &printed, const std::string &sent) {
  if (printed == sent) return ::testing::AssertionSuccess();
  const auto differ = std::mismatch(printed.begin(), printed.end(), sent.begin(), sent.end());
  return ::testing::AssertionFailure() << "the printer got " << printed.size() << " bytes of the " << sent.size()
                                       << " sent; they differ from byte " << (differ.first - printed.begin());
}

// A new image never takes effect inside a printer command: one the
// pre-parser is still collecting, or passing on past its collector, holds
// it as a line under way does. Each command comes at 9600 baud (about a
// byte a millisecond) right after a receipt's cut, with the new image
// stored before the cut or its download finishing while the command
// arrives: the printer gets the command whole, header and all data.
TEST_F(UpgradeLink, ANewImageWaitsForThePrinterCommandUnderWay) {
  using namespace std::string_view_literals;
  // Data that reads as text and line ends when framed from its middle.
  constexpr std::string_view art = "\x00\x3C\x7E\xFF\x0A\xFF\x7E\x3C"sv;
  struct Case {
    const char *what;
    std::string command;
    bool stored_before_the_cut;  // else the download finishes while the command arrives
    const char *told;            // the reason the log gives for the wait, where it is sure to be given
  };
  const Case cases[] = {
      {"a raster picture of 8 + 1,000 bytes", receipts::raster_image(80, 100, art), true, nullptr},
      {"a QR code", receipts::qr_code("https://survey.example/r/2027-03-02/2/0451"), true, nullptr},
      {"a logo of 8 + 4,032 bytes", receipts::raster_image(576, 56, art), false,
       "a printer command is still arriving"},
      {"a logo of 8 + 17,280 bytes, past the pre-parser's collector", receipts::raster_image(576, 240, art), false,
       "a printer command is still arriving"},
  };
  const std::string in_effect = "upgrade.c(info): configuration block is valid (version=00000006)";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = own_data_dir();
    ASSERT_TRUE(enginehost::write_file(dir / "data" / "config.img",
                                       imagebuild::stored_config(shop_image("[A]"), 5)));
    start(enginehost::Options{.data_dir = dir.string() + "/", .ms_per_byte = 1}, true);
    const std::string receipt_start = receipts::text_line("Milk 1.15");
    const std::string receipt_end = receipts::receipt({"Bread 2.40"});
    e->host().feed(0, receipt_start);
    run(1000);  // a receipt is under way

    const std::string offered = imagebuild::stored_config(shop_image("[B]"), 6);
    streams[94] = offered;
    const auto store_new_image = [&] {
      offer({{94, CONFIG, 6, static_cast<uint32_t>(offered.size())}});
      run_until([&] { return logged("upgrade.c: config validation ok"); }, 20'000);
    };
    if (c.stored_before_the_cut) {
      store_new_image();
      ASSERT_FALSE(logged(in_effect)) << "it waits for the receipt's end";
      e->host().feed(0, receipt_end + c.command);
    } else {
      e->host().feed(0, receipt_end + c.command);
      run_until([&] { return e->host().pending(0) < c.command.size() - 100; }, 20'000);
      store_new_image();
      ASSERT_GT(e->host().pending(0), c.told ? 2500u : 0u) << "stored while the command arrives";
    }
    ASSERT_TRUE(logged("upgrade.c: config validation ok"));
    const std::string sent = receipt_start + receipt_end + c.command;
    const auto printed_and_in_effect = [&] {
      return e->host().pending(0) == 0 && e->host().output(1).size() >= sent.size() && logged(in_effect);
    };
    run_until(printed_and_in_effect, 60'000);
    run(2000);  // nothing more follows
    EXPECT_TRUE(printed_exactly(e->host().output(1), sent));
    EXPECT_TRUE(logged(in_effect)) << "it takes effect after the command";
    EXPECT_LE(logged_count_containing("is stored and waits to take effect: "), 1);
    if (c.told) {
      EXPECT_EQ(logged_count_containing(std::string("waits to take effect: ") + c.told), 1);
    }
  }
}

// A new image taken in the middle of a receipt, before its cut, leaves the
// receipt what its triggers fired: the once-a-receipt trigger that fired
// before the switch does not fire again, and the voucher whose
// prerequisite fired before it is printed. A receipt that goes on past the
// wait (a line a second, no cut, no pause of 5 s) takes it between two
// lines; one that pauses for the card payment takes it in the pause, and
// its triggers go on counting after it as they do without a new image.
TEST_F(UpgradeLink, AReceiptThatTakesANewImageMidwayKeepsWhatItsTriggersFired) {
  namespace tf = trigger_file;
  // The same triggers in both images; the blocks name the image that printed them.
  const auto loyalty_image = [](const std::string &version) {
    tf::Trigger once = tf::text(2, u"LOYALTY CARD", {tf::after_block(2)});
    once.options = TRIG_OPT_ONCE;
    return imagebuild::build_image(
        {{"/control.rfs", escpos::receipt_printer_table()},
         {"/um_437", escpos::pc437_map_table()},
         {"/system.rfs", config_files::system_file({})},
         {"/trigger.rfs", tf::file({tf::text(3, u"MEMBER"), once,
                                    tf::text(1, u"TOTAL", {tf::prereq(3), tf::after_block(1)})})},
         {"/data.rfs",
          config_files::data_file({{1, "[VOUCHER " + version + "]\n"}, {2, "[POINTS " + version + "]\n"}})}});
  };
  struct Case {
    const char *what;
    bool pauses;  // else a line comes every second until the image takes effect
  };
  const Case cases[] = {
      {"a line a second, no cut, no pause: it takes effect after the wait", false},
      {"a pause of 5 s for the card payment: it takes effect in the pause", true},
  };
  const std::string in_effect = "upgrade.c(info): configuration block is valid (version=00000006)";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = own_data_dir();
    ASSERT_TRUE(
        enginehost::write_file(dir / "data" / "config.img", imagebuild::stored_config(loyalty_image("A"), 5)));
    start(enginehost::Options{.data_dir = dir.string() + "/"}, true);
    const auto line_then_a_second = [&](const std::string &text) {
      e->host().feed(0, receipts::text_line(text));
      run(1000);
    };
    line_then_a_second("MEMBER 4711");
    line_then_a_second("LOYALTY CARD");

    const std::string offered = imagebuild::stored_config(loyalty_image("B"), 6);
    streams[95] = offered;
    offer({{95, CONFIG, 6, static_cast<uint32_t>(offered.size())}});
    if (c.pauses) {
      run_until([&] { return logged(in_effect); }, 20'000);
    } else {
      for (int item = 1; item < 120 && !logged(in_effect); ++item) line_then_a_second("Item " + std::to_string(item));
    }
    ASSERT_TRUE(logged(in_effect));
    line_then_a_second("LOYALTY CARD");
    line_then_a_second("TOTAL 9.99");
    e->host().feed(0, receipts::partial_cut(0));
    run(3000);

    const std::string &printed = e->host().output(1);
    EXPECT_EQ(receipts::count_of(printed, "[POINTS "), 1u) << "once a receipt";
    EXPECT_EQ(receipts::count_of(printed, "[POINTS A]"), 1u);
    EXPECT_EQ(receipts::count_of(printed, "[VOUCHER "), 1u) << "its prerequisite fired before the switch";
    EXPECT_EQ(receipts::count_of(printed, "[VOUCHER B]"), 1u);
  }
}

TEST_F(UpgradeLink, AWaitAnswerIsAskedAgainAfter100msWithANewTrace) {
  start();
  const std::string stored = imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "w"}}), 9);
  streams[51] = stored;
  bool waited = false;
  answer = [&](const ChunkRequest &r) {
    if (waited) return false;
    waited = true;
    server(T_CHUNK, chunk(r.trace, R_NOT_READY, ""));
    return true;
  };
  offer({{51, CONFIG, 9, static_cast<uint32_t>(stored.size())}});
  run(600);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].offset, requests[0].offset);
  EXPECT_NE(requests[1].trace, requests[0].trace);
  EXPECT_GE(requests[1].at - requests[0].at, 100u);
  EXPECT_LT(requests[1].at - requests[0].at, 1000u);
  EXPECT_EQ(enginehost::read_file(data_file("config.img")), stored);
}

TEST_F(UpgradeLink, SilenceTimesTheReadOutAndTheNextTableStartsAgain) {
  start();
  const std::string stored = imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "s"}}), 9);
  streams[61] = stored;
  answer = [](const ChunkRequest &) { return true; };  // no answer at all
  offer({{61, CONFIG, 9, static_cast<uint32_t>(stored.size())}});
  run(1900);
  ASSERT_EQ(requests.size(), 1u);
  const std::string timed_out = "upgrade.c(err): stream response not ok (status=3, net=0)";
  EXPECT_FALSE(logged(timed_out));
  run(400);
  EXPECT_TRUE(logged(timed_out));
  EXPECT_EQ(closed, std::vector<uint32_t>{61});

  answer = nullptr;
  offer({{61, CONFIG, 9, static_cast<uint32_t>(stored.size())}});
  run(300);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].offset, 0u) << "from the beginning";
  EXPECT_EQ(enginehost::read_file(data_file("config.img")), stored);
}

TEST_F(UpgradeLink, LinkLossDiscardsTheDownloadAndTheTableIsAskedForAtOnceAfter) {
  start();
  const std::string stored = imagebuild::stored_config(image_of_length(1025), 12);
  streams[71] = stored;
  ChunkRequest held{};
  answer = [&](const ChunkRequest &r) {
    if (r.offset == 0) return false;
    held = r;  // the second chunk waits
    return true;
  };
  offer({{71, CONFIG, 12, static_cast<uint32_t>(stored.size())}});
  run(200);
  ASSERT_EQ(held.offset, 512u);
  net_reset_state();  // what silence does to the link
  run(500);
  size_t asked = tracks.size();
  EXPECT_LT(link_up(), 5000u) << "not a period later";
  EXPECT_EQ(tracks.size(), asked + 1);

  server(T_CHUNK, chunk(held.trace, R_DATA, stored.substr(512, 512)));  // too late: nobody reads it
  run(100);
  EXPECT_FALSE(fs::exists(data_file("config.img")));
  answer = nullptr;
  size_t before = requests.size();
  offer({{71, CONFIG, 12, static_cast<uint32_t>(stored.size())}});
  run(300);
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ(requests[before].offset, 0u);
  EXPECT_EQ(enginehost::read_file(data_file("config.img")), stored);
}

TEST_F(UpgradeLink, KillingAConfigurationDownloadAbandonsIt) {
  start();
  const std::string stored = imagebuild::stored_config(image_of_length(1025), 13);
  streams[75] = stored;
  answer = [&](const ChunkRequest &r) { return r.offset != 0; };  // the second chunk waits
  offer({{75, CONFIG, 13, static_cast<uint32_t>(stored.size())}});
  run(200);
  EXPECT_EQ(upgrade_kill(UPGRADE_TYPE_FIRMWARE), -1);
  EXPECT_EQ(upgrade_select(UPGRADE_TYPE_CONFIG), 0);
  EXPECT_EQ(upgrade_kill(UPGRADE_TYPE_CONFIG), 0);
  run(100);
  EXPECT_EQ(closed, std::vector<uint32_t>{75});
  server(T_CHUNK, chunk(requests.back().trace, R_DATA, stored.substr(512, 512)));
  run(3000);
  EXPECT_FALSE(fs::exists(data_file("config.img")));
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(UpgradeLink, AChunkThatDoesNotFitTheReadEndsTheDownloadWithoutWriting) {
  const std::string stored = imagebuild::stored_config(image_of_length(1025), 14);
  struct Case {
    const char *name;
    uint32_t offset;  // of the read answered wrongly
    std::function<std::string(const ChunkRequest &)> reply;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"longer than the buffer", 0, [&](const ChunkRequest &r) { return chunk(r.trace, R_DATA, pattern(513)); },
       false},
      {"running past the image", 1024, [&](const ChunkRequest &r) { return chunk(r.trace, R_DATA, pattern(6)); },
       false},
      {"empty before the end", 512, [&](const ChunkRequest &r) { return chunk(r.trace, R_DATA, ""); }, false},
      {"a length beyond the bytes present (ignored)", 512,
       [&](const ChunkRequest &r) { return chunk(r.trace, R_DATA, stored.substr(512, 100), 512); }, true},
      {"end of stream", 512, [&](const ChunkRequest &r) { return chunk(r.trace, R_EOF, ""); }, false},
      {"invalid stream", 0, [&](const ChunkRequest &r) { return chunk(r.trace, R_INVALID, ""); }, false},
      {"a remote error", 0, [&](const ChunkRequest &r) { return chunk(r.trace, 7, ""); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start({}, true);
    streams[81] = stored;
    bool wrong_sent = false;
    answer = [&](const ChunkRequest &r) {
      if (wrong_sent || r.offset != c.offset) return false;
      wrong_sent = true;
      server(T_CHUNK, c.reply(r));
      // An ignored answer is followed by the right one.
      if (c.completes) server(T_CHUNK, chunk(r.trace, R_DATA, stored.substr(r.offset, r.length)));
      return true;
    };
    server(T_TABLE, table(tracks.at(0), {{81, CONFIG, 14, static_cast<uint32_t>(stored.size())}}));
    run(500);
    EXPECT_TRUE(wrong_sent);
    if (c.completes) {
      EXPECT_EQ(enginehost::read_file(data_file("config.img")), stored);
    } else {
      EXPECT_FALSE(fs::exists(data_file("config.img")));
      EXPECT_EQ(requests.size(), c.offset / 512 + 1) << "nothing read after the bad chunk";
    }
  }
}

// Reads through the stream module itself: each server result reaches the
// caller once, with its data; answers to traces not in flight are dropped.
TEST_F(UpgradeLink, EachChunkResultReachesItsReadOnce) {
  start();
  struct Got {
    int calls = 0, status = -1;
    std::string data;
  };
  auto record = [](void *ud, int status, uint8_t *buf, uint32_t sz) {
    auto *g = static_cast<Got *>(ud);
    ++g->calls;
    g->status = status;
    g->data.assign(reinterpret_cast<const char *>(buf), buf ? sz : 0);
  };
  const struct {
    uint8_t result;
    int status;
  } cases[] = {{R_DATA, STREAM_ERR_OK}, {R_INVALID, STREAM_ERR_INVALID}, {R_EOF, STREAM_ERR_EOF},
               {4, STREAM_ERR_REMOTE},  {255, STREAM_ERR_REMOTE}};
  for (const auto &c : cases) {
    Got got;
    answer = [&](const ChunkRequest &r) {
      server(T_CHUNK, chunk(r.trace + 1, R_DATA, "other"));  // no such read
      server(T_CHUNK, chunk(r.trace, c.result, c.result == R_DATA ? "abc" : ""));
      server(T_CHUNK, chunk(r.trace, R_DATA, "again"));  // that read has ended
      return true;
    };
    stream_rd_request_t rq{&got, 1000, 10, 3, record};
    ASSERT_EQ(stream_read(99, &rq), 0);
    run(300);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.data, c.result == R_DATA ? "abc" : "");
  }
  EXPECT_EQ(stream_read(99, nullptr), -1);
  stream_rd_request_t no_callback{nullptr, 0, 0, 1, nullptr};
  EXPECT_EQ(stream_read(99, &no_callback), -1);
  std::set<uint32_t> traces;
  for (const ChunkRequest &r : requests) traces.insert(r.trace);
  EXPECT_EQ(traces.size(), requests.size()) << "a fresh trace for every request";

  // While the link is down a read is refused by it at once.
  net_reset_state();
  Got refused;
  stream_rd_request_t rq{&refused, 0, 0, 1, record};
  ASSERT_EQ(stream_read(99, &rq), 0);
  e->answer_pings = false;
  e->host().service();
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(refused.status, STREAM_ERR_COMMS);
  EXPECT_EQ(stream_last_error(), NET_ERR_NOCONNECT);
}

// Random and mutated tables and chunks: the link keeps serving and a good
// download afterwards completes.
TEST_F(UpgradeLink, RandomTablesAndChunksLeaveTheLinkServing) {
  start();
  std::mt19937 rng(20261214);
  auto r32 = [&] { return static_cast<uint32_t>(rng()); };
  auto byte = [&] { return static_cast<char>(r32() & 0xFF); };
  const std::string stored = imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "fuzz"}}), 77);
  const std::string program = with_fcs(pattern(700));
  streams = {{1, stored}, {2, program}};
  answer = [&](const ChunkRequest &r) {
    switch (r32() % 4) {
      case 0: return false;  // a good answer
      case 1: {
        std::string data(r32() % 600, '\0');
        for (char &ch : data) ch = byte();
        server(T_CHUNK, chunk(r32() % 2 ? r.trace : r32(), static_cast<uint8_t>(r32() % 6), data,
                              r32() % 3 ? -1 : static_cast<int>(r32() % 0x10000)));
        return true;
      }
      case 2: {
        std::string c = chunk(r.trace, R_DATA, streams[1].substr(0, std::min<uint32_t>(r.length, 512)));
        for (int i = r32() % 4; i >= 0; --i) c[r32() % c.size()] = byte();
        server(T_CHUNK, c.substr(0, r32() % (c.size() + 1)));
        return true;
      }
      default: return true;  // silence
    }
  };
  for (int round = 0; round < 300; ++round) {
    uint32_t track = tracks.empty() || r32() % 4 == 0 ? r32() : tracks.back();
    std::vector<Entry> entries;
    for (int n = r32() % 4; n > 0; --n) {
      uint32_t length = r32() % 3 == 0 ? r32() : r32() % 2000;
      if (r32() % 3 == 0) length = r32() % 2 ? static_cast<uint32_t>(stored.size()) : static_cast<uint32_t>(program.size());
      entries.push_back({r32() % 3, static_cast<uint8_t>(r32() % 4), r32() % 3 ? r32() : 77, length});
    }
    std::string t = table(track, entries);
    if (r32() % 3 == 0)
      for (int i = r32() % 4; i >= 0; --i) t[r32() % t.size()] = byte();
    if (r32() % 4 == 0) t = t.substr(0, r32() % (t.size() + 1));
    server(T_TABLE, t);
    std::string loose(r32() % 40, '\0');
    for (char &ch : loose) ch = byte();
    server(r32() % 2 ? T_CHUNK : T_TABLE, loose);
    run(25 * (1 + r32() % 8));
  }
  EXPECT_GT(requests.size(), 20u) << "the random tables started downloads";
  fs::remove(data_file("upgrade.exe"));
  fs::remove(data_file("config.img"));
  answer = nullptr;
  run(2500);  // whatever was under way ends
  const std::string last = imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "after"}}), 78);
  streams[3] = last;
  offer({{3, CONFIG, 78, static_cast<uint32_t>(last.size())}});
  run(500);
  EXPECT_EQ(enginehost::read_file(data_file("config.img")), last);
  EXPECT_EQ(upgrade_config_version(), 78u);
  EXPECT_EQ(e->host().slave().slave_net_active(), 1);
}

}  // namespace
