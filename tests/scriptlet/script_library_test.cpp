// The script libraries env, system, kbd, scan and data, called by scripts
// that the engine linked into this program runs: what each function hands
// back, what it sets off in the engine and at the host, and that wrong
// arguments do nothing and raise no script error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/device/devmgr.h"
#include "app/logger.h"
#include "bsp/rtc.h"
#include "bsp/slavemain.h"
#include "linked_scripts.h"
#include "script_image.h"
#include "support/blob.h"

namespace {

using namespace linked_scripts;
using script_image::Extras;

// Sorted data blocks for data.search_guid: made from a fixed seed, so that
// every run of the test program builds the same image.
struct RandomBlock {
  std::string guid;
  std::vector<std::string> lines;  // sorted, distinct
  std::string content;
};

std::vector<RandomBlock> random_blocks() {
  std::mt19937 rng(180);
  const char *const separators[] = {"\n", "\r\n", "\r", "\n\n", "\r\r\n"};
  std::vector<RandomBlock> blocks;
  for (int b = 0; b < 24; ++b) {
    std::set<std::string> lines;
    const size_t count = 1 + rng() % (b < 4 ? 3 : 90);
    while (lines.size() < count) {
      std::string line(1 + rng() % 12, ' ');
      for (char &c : line) c = "0123ABCab "[rng() % 10];
      if (line.back() != ' ') lines.insert(line);  // no line of blanks only: they sort first and confuse nothing
    }
    RandomBlock block{"GUID-SORTED-" + std::to_string(b), {lines.begin(), lines.end()}, ""};
    if (rng() % 4 == 0) block.content += "\r\n";  // line ends in front belong to the first line
    for (const std::string &line : block.lines) block.content += line + separators[rng() % std::size(separators)];
    if (rng() % 3 == 0) block.content.resize(block.content.size() - 1);
    blocks.push_back(block);
  }
  return blocks;
}

const std::vector<RandomBlock> &sorted_blocks() {
  static const std::vector<RandomBlock> blocks = random_blocks();
  return blocks;
}

Extras library_extras() {
  Extras extras;
  extras.data = {{"GUID-NUMBERS", "100\r\n200\r\n300\r\n"},
                 {"GUID-EMPTY", ""},
                 {"GUID-ENDS", "\r\n\n\r"},
                 {"GUID-ONE", "ABC"},
                 {"GUID-LONG", std::string(600, 'L') + "\n" + std::string(600, 'M')}};
  for (const RandomBlock &block : sorted_blocks()) extras.data.emplace_back(block.guid, block.content);
  extras.events = {{"LOYALTY", "Points 12\n"}};
  extras.params = {{"shop", "Corner Shop"}, {"till", "7"}};
  return extras;
}

class ScriptLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool stored = false;
    if (!stored) store_image(script_image::files({{"LIBRARY-RUN", "", "GUID-LIB"}}, library_extras()), 1);
    stored = true;
    blob_init();
  }

  std::vector<std::string> host_messages(uint16_t kind, size_t from) const {
    std::vector<std::string> found;
    const auto &messages = engine().posmsgs();
    for (size_t i = from; i < messages.size(); ++i)
      if (messages[i].kind == kind) found.push_back(messages[i].bytes);
    return found;
  }
};

TEST_F(ScriptLibrary, EnvReportsTheTerminalAndItsState) {
  EXPECT_EQ(results("env.posid()"), std::to_string(slave_id()));
  EXPECT_EQ(results("env.print_mode()"), "ALL");
  EXPECT_EQ(results("env.get_heap_stats()"), "0|0|0|0") << "the heap keeps no statistics";
  EXPECT_EQ(results("env.get_site_param('shop')"), "Corner Shop");
  EXPECT_EQ(results("env.get_site_param(nil), env.get_site_param('none'), env.get_site_param()"), "nil|nil|nil");
  EXPECT_EQ(results("env.is_online(), env.is_idle()"), "0|1") << "no site controller; no receipt going";
  EXPECT_EQ(results("system.version().major, system.version().minor, system.version().patch, "
                    "system.version().arch, system.version().product, system.version().compat"),
            "5|0|5|2|1|0");
  EXPECT_EQ(results("system.heap().used, system.heap().allocs, system.heap().frees"), "0|0|0");
  for (const char *nothing : {"system.persist(1, 2)", "kbd.lock()", "kbd.unlock('x')", "env.trace_heap()"})
    EXPECT_EQ(results(nothing), "") << nothing;
}

TEST_F(ScriptLibrary, EnvClockGivesLocalAndUniversalTimeOfTheEngineClock) {
  static const time_t fixed = 1797379200 + 13 * 3600 + 14 * 60 + 15;  // 2026-12-16 13:14:15 UTC, a Wednesday
  rtc_set_wall_clock([] { return fixed; });
  const std::string utc = results("env.get_time_utc()");
  const std::string local = results("env.get_time_local()");
  rtc_set_wall_clock(nullptr);
  EXPECT_EQ(utc, "2026|12|16|13|14|15|3");
  std::tm tm{};
  localtime_r(&fixed, &tm);
  EXPECT_EQ(local, std::to_string(tm.tm_year + 1900) + "|" + std::to_string(tm.tm_mon + 1) + "|" +
                       std::to_string(tm.tm_mday) + "|" + std::to_string(tm.tm_hour) + "|" +
                       std::to_string(tm.tm_min) + "|" + std::to_string(tm.tm_sec) + "|" + std::to_string(tm.tm_wday));
}

TEST_F(ScriptLibrary, PrintModeIsDuplicateWhileTheHostAsksForSuppression) {
  engine().slave().slave_setparams(slaveparam_t{1, 0, 0, 0});
  EXPECT_EQ(results("env.print_mode()"), "DUPLICATE");
  engine().slave().slave_setparams(slaveparam_t{0, 0, 0, 0});
  EXPECT_EQ(results("env.print_mode()"), "ALL");
}

TEST_F(ScriptLibrary, EnvCallsWithTheirExactArgumentsReachTheEngineAndTheHost) {
  auto &host = engine();
  const size_t images = host.alert_images().size(), displays = host.alert_displays().size();
  host.output(1).clear();
  // Wrong counts first: none of them may do anything.
  script("env.event('LOYALTY', 2) env.event() env.display_alert_image(1, 2, 3, 'tok') "
         "env.set_alert_image('G') env.set_alert_image('G', {}) env.activation_output('G', 1)");
  ASSERT_TRUE(host.run_until_idle());
  EXPECT_EQ(host.output(1), "");
  EXPECT_EQ(host.alert_images().size(), images);
  EXPECT_EQ(host.alert_displays().size(), displays);

  script("env.event('LOYALTY') env.set_alert_image('GUID-A', 'token') "
         "env.display_alert_image(2, 5, 1500, 'tok', true)");
  ASSERT_TRUE(host.run_until_idle());
  EXPECT_NE(host.output(1).find("Points 12"), std::string::npos) << "the event's trigger printed its block";
  ASSERT_EQ(host.alert_images().size(), images + 1);
  EXPECT_EQ(host.alert_images().back().guid, "GUID-A");
  EXPECT_EQ(host.alert_images().back().token, "token");
  ASSERT_EQ(host.alert_displays().size(), displays + 1);
  const auto &shown = host.alert_displays().back();
  EXPECT_EQ(std::vector<int>({shown.index_start, shown.index_end, shown.cycle_time, shown.cancel_btn}),
            std::vector<int>({2, 5, 1500, 1}));
  EXPECT_EQ(shown.token, "tok");
}

// What an alert names stays within what the host can use: a GUID no longer
// than a block's (31 bytes), a token whose answer "<token>=ok" an input
// trigger reads whole (255 bytes). A call past either hands the host
// nothing and tells the script and the log why.
TEST_F(ScriptLibrary, AlertTextsPastWhatTheHostCanUseAreRefused) {
  auto &host = engine();
  const char *const guid_long = "the GUID has 32 bytes, longer than any block's GUID (at most 31)";
  const char *const token_long = "the token has 253 bytes, too long for the alert's answers to be read (at most 252)";
  struct Case {
    const char *function, *arguments;  // with g, a GUID of 31 bytes, and t, a token of 252
    const char *reason;                // null: handed to the host
  };
  const Case cases[] = {
      {"env.set_alert_image", "g, t", nullptr},
      {"env.set_alert_image", "'', t", nullptr},  // empties the window
      {"env.set_alert_image", "g .. 'G', t", guid_long},
      {"env.set_alert_image", "g, t .. 't'", token_long},
      {"env.display_alert_image", "1, 2, 500, t, true", nullptr},
      {"env.display_alert_image", "1, 2, 500, t .. 't', true", token_long},
  };
  for (const Case &c : cases) {
    const std::string call = std::string(c.function) + "(" + c.arguments + ")";
    const size_t images = host.alert_images().size(), displays = host.alert_displays().size();
    const size_t mark = debug_mark();
    const std::string result = results("(function(g, t) return " + call + " end)('" + std::string(31, 'G') + "', '" +
                                       std::string(252, 't') + "')");
    const size_t handed = host.alert_images().size() - images + host.alert_displays().size() - displays;
    EXPECT_EQ(result, c.reason ? std::string("false|") + c.reason : "") << call;
    EXPECT_EQ(handed, c.reason ? 0u : 1u) << call;
    if (c.reason) {
      EXPECT_EQ(debug_since(mark, std::string("Error : GUID GUID-LIB : ") + c.function + " refused: " + c.reason).size(),
                1u)
          << call;
    }
  }
}

// The debug port is the process's standard output.
std::vector<std::string> dumped(const std::string &code) {
  ::testing::internal::CaptureStdout();
  script(code);
  std::fflush(stdout);
  const std::string text = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < text.size(); start = end + 2) {
    end = std::min(text.find("\r\n", start), text.size());
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST_F(ScriptLibrary, DumpHeapListsTheEnginesBlocksButNotTheScriptsOwn) {
  const auto &live = engine().live_blocks();
  ASSERT_TRUE(std::any_of(live.begin(), live.end(),
                          [](const auto &b) { return b.second.find("scriptlet_alloc") != std::string::npos; }));
  const std::vector<std::string> all = dumped("env.dump_heap()");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], "Heap dump -- Skip 0");
  const auto tagged = [&](const char *part) {
    return std::count_if(all.begin(), all.end(), [&](const std::string &l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_GT(tagged("app/"), 0) << "the engine's modules hold blocks";
  EXPECT_EQ(tagged("scriptlet_alloc.cpp"), 0) << "the interpreter's blocks are left out";

  const std::vector<std::string> skipped = dumped("env.dump_heap(3)");
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped[0], "Heap dump -- Skip 3");
  EXPECT_EQ(skipped.size(), all.size() - 3);
}

TEST_F(ScriptLibrary, SystemLogWritesTraceOrErrorRecords) {
  script("system.log('plain') system.log('bad', 'ERROR') system.log('quiet', 'error') system.log(42) "
         "system.log() system.log({}) system.log(nil, 'ERROR')");
  const std::vector<std::pair<int, std::string>> expected = {
      {LOG_TRACE, "plain"}, {LOG_ERROR, "bad"}, {LOG_TRACE, "quiet"}, {LOG_TRACE, "42"}};
  EXPECT_EQ(log_records(), expected);
}

TEST_F(ScriptLibrary, SystemRandomComesFromTheEnginesGenerator) {
  const std::string drawn = results("system.random(), system.random(), system.random()");
  std::set<std::string> values;
  size_t start = 0;
  for (size_t bar; start <= drawn.size(); start = bar + 1) {
    bar = std::min(drawn.find('|', start), drawn.size());
    const std::string value = drawn.substr(start, bar - start);
    ASSERT_FALSE(value.empty());
    EXPECT_GE(std::stoll(value), 0);
    EXPECT_LT(std::stoll(value), 2147483648LL);
    values.insert(value);
  }
  EXPECT_EQ(values.size(), 3u);
}

TEST_F(ScriptLibrary, KbdAndScanOutputReachTheHost) {
  const size_t from = engine().posmsgs().size();
  script("kbd.output('12345\\r') kbd.output(678) kbd.output() kbd.output({}) "
         "scan.output('4006381333931') scan.output('7') scan.output(9) scan.output(42)");
  ASSERT_TRUE(engine().run_until_idle());
  EXPECT_EQ(host_messages(DEVMGR_KIND_KEYBOARD, from), std::vector<std::string>({"12345\r", "678"}));
  const auto scanned = host_messages(DEVMGR_KIND_SCAN, from);
  ASSERT_EQ(scanned.size(), 2u) << "texts of one byte are dropped";
  EXPECT_NE(scanned[0].find("4006381333931"), std::string::npos);
  EXPECT_NE(scanned[1].find("42"), std::string::npos);
}

TEST_F(ScriptLibrary, SearchGuidFindsTheLineOrItsNeighbours) {
  struct Case {
    const char *guid, *key, *found;
  };
  const Case cases[] = {
      {"GUID-NUMBERS", "200", "200|200"}, {"GUID-NUMBERS", "250", "200|300"},
      {"GUID-NUMBERS", "050", "nil|100"}, {"GUID-NUMBERS", "999", "300|nil"},
      {"GUID-NUMBERS", "100", "100|100"}, {"GUID-NUMBERS", "300", "300|300"},
      {"GUID-NUMBERS", "", "nil|100"},    {"GUID-NUMBERS", "2000", "200|300"},
      {"GUID-ONE", "ABC", "ABC|ABC"},     {"GUID-ONE", "AB", "nil|ABC"},
      {"GUID-ONE", "ABD", "ABC|nil"},     {"GUID-EMPTY", "x", "nil|nil"},
      {"GUID-ENDS", "x", "nil|nil"},      {"GUID-UNKNOWN", "200", "nil|nil"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(results(std::string("data.search_guid('") + c.guid + "', '" + c.key + "')"), c.found)
        << c.guid << " " << c.key;
  // Lines are read up to 511 bytes.
  const std::string l511(511, 'L'), m511(511, 'M');
  EXPECT_EQ(results("data.search_guid('GUID-LONG', string.rep('L', 511))"), l511 + "|" + l511);
  EXPECT_EQ(results("data.search_guid('GUID-LONG', string.rep('L', 600))"), l511 + "|" + m511);
}

TEST_F(ScriptLibrary, SearchGuidWithoutTwoTextsReportsWhichAndReturnsFalse) {
  const size_t mark = debug_mark();
  EXPECT_EQ(results("data.search_guid('GUID-NUMBERS', 200)"), "false");
  EXPECT_EQ(results("data.search_guid(nil, '200')"), "false");
  EXPECT_EQ(results("data.search_guid('GUID-NUMBERS')"), "false");
  // Two runs of one block with the same mistake: it is told once.
  EXPECT_EQ(debug_since(mark, "Error : GUID GUID-LIB : data.search_guid expects a string for second parameter").size(), 1u);
  EXPECT_EQ(debug_since(mark, "Error : GUID GUID-LIB : data.search_guid expects a string for first parameter").size(), 1u);
}

// The nearest lines below and above the key, as a reading from the first
// line to the last finds them.
std::string linear_scan(const std::vector<std::string> &lines, const std::string &key) {
  std::string below = "nil", above = "nil";
  for (const std::string &line : lines) {
    if (line == key) return line + "|" + line;
    if (line < key) below = line;
    if (line > key && above == "nil") above = line;
  }
  return below + "|" + above;
}

TEST_F(ScriptLibrary, SearchGuidAgreesWithALinearScanOverRandomSortedBlocks) {
  std::mt19937 rng(2180);
  for (const RandomBlock &block : sorted_blocks()) {
    std::vector<std::string> keys = block.lines;
    for (const std::string &line : block.lines) {
      keys.push_back(line + "0");
      keys.push_back(line.substr(0, line.size() - 1));
    }
    for (int i = 0; i < 20; ++i) {
      std::string key(rng() % 8, ' ');
      for (char &c : key) c = "0123ABCab "[rng() % 10];
      keys.push_back(key);
    }
    // One script searches all keys of a block.
    std::string code = "local keys = {";
    for (const std::string &key : keys) code += "'" + key + "',";
    code += "} local found = {} for i, key in ipairs(keys) do local a, b = data.search_guid('" + block.guid +
            "', key) found[i] = tostring(a) .. '|' .. tostring(b) end out = {text = table.concat(found, ';')}";
    script(code);
    std::string expected;
    for (const std::string &key : keys) expected += (expected.empty() ? "" : ";") + linear_scan(block.lines, key);
    EXPECT_EQ(field("out", "text"), expected) << block.guid << ":\n" << block.content;
  }
}

// Last: the image it stores suppresses receipts for every later test.
TEST_F(ScriptLibrary, PrintModeIsDuplicateWhenTheConfigurationSuppresses) {
  Extras extras = library_extras();
  extras.system = config_files::System{};
  extras.system->parse_opts = 0x0002;
  store_image(script_image::files({{"LIBRARY-RUN", "", "GUID-LIB"}}, extras), 2);
  EXPECT_EQ(results("env.print_mode()"), "DUPLICATE");
}

}  // namespace
