// Debug lines of scripts' runs, as the host's log gets them from receipts
// whose lines run script blocks and from timers on the host's fake clock:
// a run, and a run's name over a minute, leave at most the bound and one
// line that sums up the rest, whoever writes them; a real script's lines
// all get through; and every byte of a script's text reads as UTF-8 or as
// an escape. The engine is linked into this program so that the event
// log's records can be read as well.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/log_repeats.h"
#include "linked_scripts.h"
#include "script_image.h"
#include "support/blob.h"

namespace {

using namespace linked_scripts;

constexpr uint32_t BOUND = LOG_REPEATS_DEBUG_LINES;
const std::string FLOOD = std::to_string(3 * BOUND);  // iterations of a flooding loop
constexpr uint16_t LOGGED_BLOCK = 1;  // runs code of the test's own under its name
constexpr int TRACED_LINES = 2000;    // a receipt as long as the longest a shop prints

// What a receipt that runs a block writes beside the run's own lines: the
// block printed and started, why it stopped, the summary.
constexpr size_t ENGINE_LINES = 10;

struct Flood {
  const char *word;  // the receipt line that runs it, and its GUID's end
  std::string code;
  const char *line;  // what each of its lines holds
  bool runs_away;    // runs until the budget stops it
};

const Flood FLOODS[] = {
    {"DEBUGLOOP", "for i = 1, " + FLOOD + " do print.debug('x') end", "DEBUG: x", false},
    {"STRINGLOOP", "for i = 1, " + FLOOD + " do print.string('x') end", "SCRIPT: x", false},
    {"MAKEKEYLOOP", "for i = 1, " + FLOOD + " do crypt.make_key('0123456789ABCDEZ') end",
     "lcrypt : make key hex error", false},
    {"PINLOOP", "for i = 1, " + FLOOD + " do crypt.encrypt_pin('4111111111111111', '1234', '0123') end",
     "lcrypt : encrypt_pin key length error (4)", false},
    {"LOGLOOP", "for i = 1, " + FLOOD + " do print.debug('LOG:x') end", "DEBUG: LOG:x", false},
    {"RUNAWAY", "while true do print.debug('runaway') end", "DEBUG: runaway", true},
};

std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

std::string summary(const std::string &who, uint64_t left_out) {
  return "Error : " + who + " : " + std::to_string(left_out) + " more debug lines left out (at most " +
         std::to_string(BOUND) + " a minute)";
}

class DebugLines : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool stored = false;
    if (!stored) {
      std::vector<script_image::Script> scripts = {
          {"LOGGED", "", "GUID-LOGGED"},
          {"TRACE", "traced = (traced or 0) + 1 print.debug('traced ' .. traced)", "GUID-TRACE"},
          // A script's own debugging: each line of its receipt, what it
          // makes of it, and a record for the site.
          {"DUMP",
           "for i = 0, 99 do local line = tran.get_line(i) if line then print.debug('line ' .. i .. ': ' .. line) "
           "print.debug('  words ' .. select(2, line:gsub('%S+', ''))) "
           "print.debug('LOG: dumped ' .. i) end end",
           "GUID-DUMP"}};
      for (const Flood &f : FLOODS) scripts.push_back({f.word, f.code, std::string("GUID-") + f.word});
      scripts.push_back({"FAILS", "error('the block failed', 0)", "GUID-FAILS"});
      store_image(script_image::files(scripts), 1);
      stored = true;
    }
    script("timer.cancelAll()");
    engine().advance(LOG_REPEATS_WINDOW_MS);  // what earlier tests wrote is a minute old
  }

  static size_t lines_now() { return engine().debug_lines().size(); }
};

TEST_F(DebugLines, AFloodingRunLeavesTheBoundAndOneSummaryAndTheNextReceiptPrintsWhole) {
  const std::string next = script_image::receipt({"Bread 2.40", "TOTAL 2.40"});
  for (const Flood &f : FLOODS) {
    SCOPED_TRACE(f.word);
    engine().advance(LOG_REPEATS_WINDOW_MS);  // each flood alone within the bound of all runs
    const std::string guid = std::string("GUID-") + f.word;
    const size_t mark = debug_mark();
    const std::string job = script_image::receipt({"Milk 1.15", f.word, "TOTAL 1.15"});
    EXPECT_EQ(print(job), job);
    EXPECT_LE(lines_now() - mark, BOUND + ENGINE_LINES);
    EXPECT_EQ(debug_since(mark, f.line).size(), BOUND);
    const std::vector<std::string> summed = debug_since(mark, "more debug lines left out");
    if (!f.runs_away) {
      EXPECT_EQ(summed, std::vector<std::string>{summary("GUID " + guid, 2 * BOUND)});
    } else {
      EXPECT_EQ(summed.size(), 1u);
      for (const std::string &line : summed) EXPECT_EQ(line.rfind("Error : GUID " + guid + " : ", 0), 0u) << line;
      // The stop is never held back, and comes before the summary.
      const std::string stopped = "Error : scriptlet_execute: " + guid + " lua_pcall(2) - script stopped";
      const std::vector<std::string> errors = debug_since(mark, "Error : ");
      EXPECT_EQ(errors.size(), 2u);
      if (!errors.empty()) {
        EXPECT_EQ(errors.front().rfind(stopped, 0), 0u) << errors.front();
      }
    }
    EXPECT_EQ(print(next), next) << "the next receipt prints whole";
  }
}

// A timer that floods on every pass: its name writes the bound in each
// minute, then one summary, and more again the next minute.
TEST_F(DebugLines, ATimerThatFloodsOnEveryPassKeepsToTheBoundEachMinute) {
  script("local function flood() timer.set('flood', 10000, flood) for i = 1, 6000 do print.debug('tick') end end "
         "timer.set('flood', 10000, flood)");
  for (int minute = 1; minute <= 3; ++minute) {
    SCOPED_TRACE(minute);
    const size_t mark = debug_mark();
    engine().run_for(60'000);
    EXPECT_EQ(debug_since(mark, "DEBUG: tick").size(), BOUND);
    const std::vector<std::string> summed = debug_since(mark, "more debug lines left out");
    EXPECT_EQ(summed.size(), 1u);
    for (const std::string &line : summed) EXPECT_EQ(line.rfind("Error : scriptlet timer flood : ", 0), 0u) << line;
  }
  script("timer.cancel('flood')");
  const std::string next = script_image::receipt({"Bread 2.40", "TOTAL 2.40"});
  EXPECT_EQ(print(next), next);
}

// A timer that arms itself under a new name each run, writing a debug line
// and an error line a thousand times: no name reaches its own bound, but
// all runs together write at most their bound in a minute, and one line a
// minute sums up the rest.
TEST_F(DebugLines, TimersOfEverNewNamesKeepToTheBoundOfAllRuns) {
  script("local n = 0 local function flood() n = n + 1 timer.set('flood' .. n, 1, flood) "
         "for i = 1, 1000 do print.debug('tick') crypt.make_key('0123456789ABCDEZ') end end "
         "timer.set('flood0', 1, flood)");
  for (int minute = 1; minute <= 2; ++minute) {
    SCOPED_TRACE(minute);
    const size_t mark = debug_mark();
    engine().run_for(60'000);
    const size_t written = debug_since(mark, "DEBUG: tick").size() + debug_since(mark, "make key").size();
    const std::vector<std::string> summed = debug_since(mark, "Script runs : ");
    std::printf("minute %d: %zu lines of the runs written, %zu summaries\n", minute, written, summed.size());
    EXPECT_LE(written, LOG_REPEATS_ALL_LINES);
    EXPECT_GE(written, LOG_REPEATS_ALL_LINES / 2) << "the runs were not held back otherwise";
    ASSERT_GE(summed.size(), 1u);
    EXPECT_LE(summed.size(), 2u);
    EXPECT_EQ(summed[0].rfind("Error : Script runs : ", 0), 0u) << summed[0];
    EXPECT_NE(summed[0].find(" more debug lines and 0 more error lines left out (at most " +
                             std::to_string(LOG_REPEATS_ALL_LINES) + " of each a minute for all runs together)"),
              std::string::npos)
        << summed[0];
  }
  script("timer.cancelAll()");
  const std::string next = script_image::receipt({"Bread 2.40", "TOTAL 2.40"});
  EXPECT_EQ(print(next), next);
}

// Once a flood of debug lines met the bound of all runs, a timer and a
// block that run away or fail still say so: their stop and error lines
// are never held back by the other runs' debug lines.
TEST_F(DebugLines, StopAndErrorLinesPassTheBoundOfAllRunsThatAFloodMet) {
  struct Case {
    const char *what;
    std::string arms;  // a timer; or else
    const char *word;  // the receipt line that runs a block
    std::string line;
  };
  const Case cases[] = {
      {"a timer that runs away", "timer.set('away', 1, function() while true do end end)", nullptr,
       "Error : scriptlet timer away: callback failed - script stopped: more than "},
      {"a timer that fails", "timer.set('fails', 1, function() error('the timer failed', 0) end)", nullptr,
       "Error : scriptlet timer fails: callback failed - the timer failed"},
      {"a block that runs away", "", "RUNAWAY", "Error : scriptlet_execute: GUID-RUNAWAY lua_pcall(2) - script stopped"},
      {"a block that fails", "", "FAILS", "Error : scriptlet_execute: GUID-FAILS lua_pcall(2) - the block failed"},
  };
  const std::string flood = "for i = 1, " + std::to_string(BOUND) + " do print.debug('flood') end";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    engine().advance(LOG_REPEATS_WINDOW_MS);
    const size_t mark = debug_mark();
    // Runs of one more name than the bound takes, each at its own bound.
    for (uint16_t block = 1; block <= LOG_REPEATS_ALL_LINES / BOUND + 1; ++block) run(flood, block);
    ASSERT_EQ(debug_since(mark, "DEBUG: flood").size(), LOG_REPEATS_ALL_LINES) << "the flood met the bound";
    if (c.word) {
      const std::string job = script_image::receipt({c.word});
      EXPECT_EQ(print(job), job);
    } else {
      script(c.arms);
      engine().run_for(2000);
    }
    const std::vector<std::string> told = debug_since(mark, c.line);
    EXPECT_EQ(told.size(), 1u);
  }
}

// A "LOG:" text goes to the event log only when its debug line is written:
// past the bound, neither is, and the summary counts it.
TEST_F(DebugLines, ALogTextPastTheBoundReachesNeitherTheDebugLinesNorTheEventLog) {
  const auto logged = [](const std::string &text) {
    for (const auto &record : log_records())
      if (record.second.find(text) != std::string::npos) return true;
    return false;
  };
  script("for i = 1, " + std::to_string(BOUND) + " do print.debug('filler') end", LOGGED_BLOCK);
  blob_init();
  size_t mark = debug_mark();
  run("print.debug('LOG: held 1') print.debug('LOG: held 2')", LOGGED_BLOCK);
  EXPECT_TRUE(debug_since(mark, "held").empty());
  EXPECT_FALSE(logged("LOG: held"));
  EXPECT_EQ(debug_since(mark, "more debug lines left out"), std::vector<std::string>{summary("GUID GUID-LOGGED", 2)});

  engine().advance(LOG_REPEATS_WINDOW_MS);
  blob_init();
  mark = debug_mark();
  run("print.debug('LOG: told')", LOGGED_BLOCK);
  EXPECT_EQ(debug_since(mark, "told"), std::vector<std::string>{"DEBUG: LOG: told"});
  EXPECT_TRUE(logged("LOG: told"));
}

// The longest receipt a shop prints runs a script on each of its lines that
// traces it; a receipt's last line runs a script that goes over the whole
// receipt, with records for the site. Every line reaches the log, and
// nothing is summed up.
TEST_F(DebugLines, ARealScriptsLinesAllReachTheLog) {
  std::vector<std::string> lines;
  for (int i = 1; i <= TRACED_LINES; ++i) lines.push_back("TRACE item " + std::to_string(i) + " 1.00");
  const std::string longest = script_image::receipt(lines);
  script("traced = 0");
  const size_t mark = debug_mark();
  EXPECT_EQ(print(longest), longest);
  const std::vector<std::string> traced = debug_since(mark, "DEBUG: traced ");
  ASSERT_EQ(traced.size(), static_cast<size_t>(TRACED_LINES));
  for (int i = 0; i < TRACED_LINES; ++i) ASSERT_EQ(traced[i], "DEBUG: traced " + std::to_string(i + 1));

  // The event log keeps 16 KB: a receipt the size of those a script sees whole.
  lines.clear();
  for (int i = 1; i < 100; ++i) lines.push_back("item " + std::to_string(i) + " 1.00");
  lines.push_back("DUMP TOTAL 99.00");
  const std::string dumped = script_image::receipt(lines);
  blob_init();
  EXPECT_EQ(print(dumped), dumped);
  EXPECT_EQ(debug_since(mark, "DEBUG: line ").size(), 100u);
  EXPECT_EQ(debug_since(mark, "DEBUG:   words 3").size(), 100u);
  EXPECT_EQ(debug_since(mark, "DEBUG: LOG: dumped ").size(), 100u);
  size_t records = 0;
  for (const auto &record : log_records()) records += record.second.rfind("LOG: dumped ", 0) == 0;
  EXPECT_EQ(records, 100u);
  EXPECT_TRUE(debug_since(mark, "left out").empty());
}

// What a script's text becomes on a debug line: UTF-8 as it is, and every
// byte that is no part of a character (or is a control character) as
// "\xHH", so that the line reads back to the text exactly.
TEST_F(DebugLines, BytesThatAreNotUtf8AreShownEscaped) {
  struct Case {
    std::string code;  // Lua writes a byte as \ddd, in decimal
    std::string line;  // the line holding "U8"
  };
  const Case cases[] = {
      {"print.debug('U8 Käse 1,50 €, 😀')", "DEBUG: U8 Käse 1,50 €, 😀"},
      {R"(print.debug('U8 \255'))", R"(DEBUG: U8 \xff)"},
      {R"(print.debug('U8 a\255b\254c'))", R"(DEBUG: U8 a\xffb\xfec)"},
      {R"(print.debug('U8 \195'))", R"(DEBUG: U8 \xc3)"},                       // cut off at the end
      {R"(print.debug('U8 \195( \226\130'))", R"(DEBUG: U8 \xc3( \xe2\x82)"},  // cut off inside
      {R"(print.debug('U8 \192\175'))", R"(DEBUG: U8 \xc0\xaf)"},               // an overlong '/'
      {R"(print.debug('U8 \237\160\128'))", R"(DEBUG: U8 \xed\xa0\x80)"},       // a surrogate
      {R"(print.debug('U8 \244\144\128\128'))", R"(DEBUG: U8 \xf4\x90\x80\x80)"},  // past U+10FFFF
      {R"(print.debug('U8 \128\191'))", R"(DEBUG: U8 \x80\xbf)"},               // no lead byte
      {R"(print.debug('U8 \194\133 next'))", R"(DEBUG: U8 \xc2\x85 next)"},     // a C1 control, NEL
      {R"(print.debug('U8 \\\255 \\x'))", R"(DEBUG: U8 \\\xff \\x)"},
      {R"(print.string('U8 \255'))", R"(SCRIPT: U8 \xff)"},
      {R"(error('U8 \255', 0))", R"(Error : scriptlet_execute: GUID-LOGGED lua_pcall(2) - U8 \xff)"},
      // Cut at 1024 bytes, before a character, never inside one.
      {"print.debug('U8 ' .. ('a'):rep(1020) .. '€')", "DEBUG: U8 " + repeated("a", 1020) + "... (3 bytes left out)"},
      {R"(print.debug('U8 ' .. ('\128'):rep(1100)))",
       "DEBUG: U8 " + repeated(R"(\x80)", 1021) + "... (79 bytes left out)"},
  };
  for (const Case &c : cases) {
    const size_t mark = debug_mark();
    run(c.code, LOGGED_BLOCK);
    const std::vector<std::string> shown = debug_since(mark, "U8 ");
    ASSERT_FALSE(shown.empty()) << c.code;
    EXPECT_EQ(shown[0], c.line) << c.code;
  }
}

}  // namespace
