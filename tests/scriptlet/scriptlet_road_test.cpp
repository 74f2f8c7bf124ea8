// Script blocks printed by receipts through the loaded engine: globals that
// persist from one receipt to the next, errors logged with the block's GUID,
// and scripts that must not run or must not run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/receipt/chit.h"
#include "common/cpu_time.h"
#include "scriptlet/scriptlet_limits.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "script_image.h"

namespace {

using enginehost::EngineHost;
using script_image::receipt;
using script_image::Script;

// A shop's host does nothing with the heap's reports: CPU measured here is
// the engine's own.
enginehost::Options shop_host() {
  enginehost::Options options;
  options.record_memtrack = false;
  options.track_live_blocks = false;
  return options;
}

using script_image::global_field;

// The engine started on a configuration of these scripts, and idle.
void start_with(EngineHost &host, const std::vector<Script> &scripts, const script_image::Extras &extras = {}) {
  script_image::start_engine(host, scripts, extras);
}

class ScriptletRoad : public ::testing::Test {
 protected:
  void start(const std::vector<Script> &scripts, const script_image::Extras &extras = {}) {
    start_with(host_, scripts, extras);
  }

  // The receipt as the printer got it; a script prints nothing of its own.
  std::string print(const std::string &job) {
    host_.output(1).clear();
    host_.feed(0, job);
    EXPECT_TRUE(host_.run_until_idle());
    return host_.output(1);
  }

  std::string field(const char *root, const char *name) { return global_field(host_, root, name); }

  // A receipt that runs the script of `word` prints whole, and its error,
  // logged once, holds `why`; the next receipt prints whole and runs the
  // script ALIVE, which counts its runs in store.alive.
  void expect_stopped_and_next_prints(const std::string &word, const std::string &why) {
    SCOPED_TRACE(word);
    const size_t from = host_.debug_lines().size();
    const std::string job = receipt({"Milk 1.15", word, "TOTAL 1.15"});
    EXPECT_EQ(print(job), job);
    const auto logged = lines_with("Error : scriptlet_execute: GUID-" + word + " ", from);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(why), std::string::npos) << logged[0];
    const std::string next = receipt({"Bread 2.40", "ALIVE", "TOTAL 2.40"});
    EXPECT_EQ(print(next), next);
    EXPECT_EQ(field("store", "alive"), std::to_string(++alive_));
  }

  // Each script, run by a receipt's line of its word, is stopped by the
  // budget within its bound of CPU, and the next receipt prints whole.
  struct Runaway {
    const char *word;
    const char *code;
  };
  template <size_t N>
  void expect_each_stopped_within_its_bound(const Runaway (&cases)[N], const script_image::Extras &extras = {}) {
    std::vector<Script> scripts;
    for (const Runaway &c : cases) scripts.push_back({c.word, c.code, std::string("GUID-") + c.word});
    scripts.push_back({"ALIVE", "store = store or {} store.alive = (store.alive or 0) + 1", "GUID-ALIVE"});
    start(scripts, extras);
    for (const Runaway &c : cases) {
      const double before = thread_cpu_seconds();
      expect_stopped_and_next_prints(c.word, "script stopped: more than ");
      const double spent = thread_cpu_seconds() - before;
      std::printf("%-12s %.3f s of CPU\n", c.word, spent);
      EXPECT_LT(spent, RUN_CPU_BOUND_SECONDS) << c.word;
    }
  }

  // Debug lines from `from` on that contain `part`.
  std::vector<std::string> lines_with(const std::string &part, size_t from = 0) {
    std::vector<std::string> found;
    for (size_t i = from; i < host_.debug_lines().size(); ++i)
      if (host_.debug_lines()[i].find(part) != std::string::npos) found.push_back(host_.debug_lines()[i]);
    return found;
  }

  // How often `part` occurs in `text`.
  static int count(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  EngineHost host_{shop_host()};
  int alive_ = 0;
};

TEST_F(ScriptletRoad, ScriptBlockRunsWhenPrintedAndItsGlobalsPersist) {
  start({{"COUNT", "store = store or {} store.count = (store.count or 0) + 1", "GUID-COUNT"},
         {"COPY", "store.copy = store.count * 10", "GUID-COPY"}});
  const std::string first = receipt({"Milk 1.15", "COUNT", "TOTAL 1.15"});
  EXPECT_EQ(print(first), first);
  EXPECT_TRUE(host_.has_debug_line("EXECUTE LUA SCRIPT GUID-COUNT"));
  EXPECT_EQ(field("store", "count"), "1");

  const std::string second = receipt({"Bread 2.40", "COUNT", "COPY"});
  EXPECT_EQ(print(second), second);
  EXPECT_EQ(field("store", "count"), "2");
  EXPECT_EQ(field("store", "copy"), "20") << "the second block read what the first stored";
}

// A shop's loyalty cards as persistent values, through the host's files:
// the 300 cards it already has are read, then 10,000 new cards are written
// (each a file of the host's), and every one is read back after all the
// others, and again once the engine has restarted and only the host's
// files hold them.
TEST_F(ScriptletRoad, TenThousandLoyaltyCardsLiveThroughReadsOfOthersAndARestart) {
  constexpr int OLD_CARDS = 300, CARDS = 10000, WRITTEN_A_LINE = 400, READ_A_LINE = 2000;
  for (int i = 1; i <= OLD_CARDS; ++i) host_.set_persistent("old" + std::to_string(i), "points " + std::to_string(i));
  const std::string keep_bad = "if v ~= 'points ' .. i then cards.bad = cards.bad + 1 end ";
  const std::vector<Script> scripts = {
      {"READ-OLD",
       "cards = cards or {bad = 0} for i = 1, " + std::to_string(OLD_CARDS) +
           " do local v = tran.get_persistent('old' .. i) " + keep_bad + "end",
       "GUID-READ-OLD"},
      {"EARN",
       "cards.written = cards.written or 0 for i = cards.written + 1, cards.written + " +
           std::to_string(WRITTEN_A_LINE) +
           " do local ok, why = tran.set_persistent('card' .. i, 'points ' .. i) "
           "if ok == false then cards.refused = why end end cards.written = cards.written + " +
           std::to_string(WRITTEN_A_LINE),
       "GUID-EARN"},
      {"CHECK",
       "cards = cards or {bad = 0} cards.read = cards.read or 0 for i = cards.read + 1, cards.read + " +
           std::to_string(READ_A_LINE) + " do local v = tran.get_persistent('card' .. i) " + keep_bad +
           "end cards.read = cards.read + " + std::to_string(READ_A_LINE),
       "GUID-CHECK"}};
  const auto receipt_of = [](const char *word, int lines) {
    std::vector<std::string> all = {"Milk 1.15"};
    all.insert(all.end(), lines, word);
    all.push_back("TOTAL 1.15");
    return receipt(all);
  };
  start(scripts);
  const std::string earn = receipt({"Milk 1.15", "READ-OLD", "EARN", "TOTAL 1.15"});
  EXPECT_EQ(print(earn), earn);
  for (int written = WRITTEN_A_LINE; written < CARDS; written += 5 * WRITTEN_A_LINE) {
    const std::string job = receipt_of("EARN", std::min(5, (CARDS - written) / WRITTEN_A_LINE));
    EXPECT_EQ(print(job), job);
  }
  EXPECT_EQ(field("cards", "written"), std::to_string(CARDS));
  EXPECT_EQ(field("cards", "refused"), "<null>");
  for (int i = 1; i <= CARDS; ++i) ASSERT_EQ(host_.persistent("card" + std::to_string(i)), "points " + std::to_string(i)) << i;

  const std::string check = receipt_of("CHECK", CARDS / READ_A_LINE);
  EXPECT_EQ(print(check), check);
  EXPECT_EQ(field("cards", "read"), std::to_string(CARDS));
  EXPECT_EQ(field("cards", "bad"), "0");

  host_.stop();
  host_.start();
  ASSERT_TRUE(host_.run_until_idle());
  const std::string after_restart = receipt({"Milk 1.15", "READ-OLD", "CHECK", "CHECK", "CHECK", "CHECK", "CHECK",
                                             "TOTAL 1.15"});
  EXPECT_EQ(print(after_restart), after_restart);
  EXPECT_EQ(field("cards", "read"), std::to_string(CARDS)) << "a new engine life: the scripts start again";
  EXPECT_EQ(field("cards", "bad"), "0");
}

// A receipt line runs a script that looks up the shop's price list, raises
// an event whose trigger prints a block into the receipt, and types the
// price into the POS, with the cashier that an earlier line's script took
// from the receipt into the transaction.
TEST_F(ScriptletRoad, ScriptLooksUpRaisesAnEventAndTypesIntoThePos) {
  script_image::Extras extras;
  extras.data = {{"GUID-PRICES", "1111 0.99\n4006381333931 1.15\n5000000000001 2.40\n"}};
  extras.events = {{"PRICE_FOUND", "Price checked\n"}};
  extras.params = {{"till", "7"}};
  start({{"Cashier", "tran.set('cashier', tran.get_line(0):match('^Cashier (%a+)'), 0)", "GUID-CASHIER"},
         {"CHECK",
          "local below, above = data.search_guid('GUID-PRICES', '4006381333931 9') "
          "if below then env.event('PRICE_FOUND') kbd.output(env.get_site_param('till') .. ':' .. "
          "below:sub(15) .. ':' .. tran.get('cashier') .. '\\r') end",
          "GUID-CHECK"}},
        extras);
  const std::string job = receipt({"Cashier Ann", "Milk 1.15", "CHECK", "TOTAL 1.15"});
  const std::string printed = print(job);
  const size_t check = printed.find("CHECK"), inserted = printed.find("Price checked"), total = printed.find("TOTAL");
  ASSERT_NE(inserted, std::string::npos) << printed;
  EXPECT_LT(check, inserted);
  EXPECT_LT(inserted, total);
  std::string without = printed;
  without.erase(inserted, std::string("Price checked\n").size());
  EXPECT_EQ(without, job) << "the receipt itself passed whole";
  std::vector<std::string> typed;
  for (const auto &m : host_.posmsgs())
    if (m.kind == 1) typed.push_back(m.bytes);  // keystrokes for the POS
  EXPECT_EQ(typed, std::vector<std::string>({"7:1.15:Ann\r"}));
}

TEST_F(ScriptletRoad, ErrorsAreLoggedWithTheBlocksGuidAndTheEngineGoesOn) {
  start({{"SYNTAX", "x = = 1", "GUID-SYNTAX"},
         {"BOOM", "store = {before = 1} error('boom') store.after = 1", "GUID-BOOM"},
         {"DIVIDE", "local zero = 0 store.q = 1 / zero", "GUID-DIVIDE"},
         {"PRINT", "print('hello')", "GUID-PRINT"},
         {"ANON", "error('who')", ""}});
  struct Case {
    const char *line;
    std::string logged;  // the event log's record, as the debug channel shows it
  };
  const Case cases[] = {
      {"SYNTAX", "Error : scriptlet_execute: GUID-SYNTAX luaL_loadbuffer(3) - [string \"?\"]:1: unexpected symbol near '='"},
      {"BOOM", "Error : scriptlet_execute: GUID-BOOM lua_pcall(2) - [string \"?\"]:1: boom"},
      {"DIVIDE", "Error : scriptlet_execute: GUID-DIVIDE lua_pcall(2) - [string \"?\"]:1: "},
      {"PRINT", "Error : scriptlet_execute: GUID-PRINT lua_pcall(2) - [string \"?\"]:1: attempt to call global 'print' (a table value)"},
      {"ANON", "Error : scriptlet_execute: -------- lua_pcall(2) - [string \"?\"]:1: who"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const size_t from = host_.debug_lines().size();
    const std::string job = receipt({"Milk 1.15", c.line, "TOTAL 1.15"});
    EXPECT_EQ(print(job), job);
    const auto logged = lines_with("Error : scriptlet_execute:", from);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind(c.logged, 0), 0u) << logged[0];
  }
  EXPECT_EQ(field("store", "before"), "1") << "what ran before the error stays done";
  EXPECT_EQ(field("store", "after"), "<null>");
  EXPECT_EQ(field("store", "q"), "<null>");
  // A run error also goes to the debug channel as it stands.
  EXPECT_EQ(lines_with("scriptlet_execute: GUID-BOOM lua_pcall(2)").size(), 2u);
}

// The site's key-encryption key sits in the data directory; a receipt's
// script wraps a DES key and enciphers a PIN block under it. Without the
// file the script gets nothing, the error is logged and the receipt prints.
TEST_F(ScriptletRoad, ScriptEnciphersAPinBlockUnderTheKeyFileOfTheDataDirectory) {
  const std::string kek = host_.data_dir() + "crypt/kek";
  std::filesystem::create_directories(host_.data_dir() + "crypt");
  ASSERT_TRUE(enginehost::write_file(kek, "3C9E0A5172F4D8B6E1207C4F9A35D6B8\n"));
  std::filesystem::permissions(kek, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  start({{"PIN",
          "local w = crypt.make_key('133457799BBCDFF1') "
          "pin = {block = crypt.encrypt_pin('4111111111111111', '1234', w) or 'none'}",
          "GUID-PIN"}});
  const std::string job = receipt({"Milk 1.15", "PIN", "TOTAL 1.15"});
  EXPECT_EQ(print(job), job);
  EXPECT_EQ(field("pin", "block"), "1194C13842C49ABB") << "DES of 041225EEEEEEEEEE under 133457799BBCDFF1";

  std::filesystem::remove(kek);
  const size_t from = host_.debug_lines().size();
  EXPECT_EQ(print(job), job);
  EXPECT_EQ(field("pin", "block"), "none");
  EXPECT_EQ(lines_with("Error : lcrypt : key-encryption key not configured: no file " + kek, from).size(), 1u);
}

// Padded with a comment to `size` bytes.
std::string script_of_size(const std::string &code, size_t size) {
  std::string s = code + "\n--";
  s.resize(size, 'x');
  return s;
}

TEST_F(ScriptletRoad, ScriptLongerThanSixtyFourKilobytesIsRefusedNotCut) {
  // Cut to 16 bits the long one would be its first 7 bytes: a script of its own.
  const std::string long_one = "ran = 1" + script_of_size("", 0x10000);
  start({{"LONG", long_one, "GUID-LONG"},
         {"EXACT", "ran = 2" + script_of_size("", 0x10000 - 7), "GUID-EXACT"},
         {"MOST", script_of_size("store = {most = 1}", 0xFFFF), "GUID-MOST"},
         {"CHECK", "store.ran = ran or 'no'", "GUID-CHECK"}});
  const std::string job = receipt({"LONG", "EXACT", "MOST", "CHECK"});
  EXPECT_EQ(print(job), job);
  EXPECT_EQ(field("store", "most"), "1") << "65535 bytes still run";
  EXPECT_EQ(field("store", "ran"), "no");
  const auto logged = lines_with("Error : scriptlet_execute: GUID-LONG refused");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("65543 bytes"), std::string::npos) << logged[0];
  EXPECT_EQ(lines_with("Error : scriptlet_execute: GUID-EXACT refused, 65536 bytes").size(), 1u);
  EXPECT_TRUE(lines_with("EXECUTE LUA SCRIPT GUID-LONG").empty());
}

TEST_F(ScriptletRoad, PrecompiledChunkIsRefused) {
  start({{"BINARY", std::string("\x1bLua\x51\x00\x01\x04\x08\x04\x08\x00", 12) + "store = 1", "GUID-BINARY"},
         {"LOADER", "store = {} store.loaded = tostring(loadstring('\\27Lua\\81') == nil)", "GUID-LOADER"}});
  const std::string job = receipt({"BINARY", "LOADER"});
  EXPECT_EQ(print(job), job);
  EXPECT_EQ(lines_with("Error : scriptlet_execute: GUID-BINARY luaL_loadbuffer(3) - ").size(), 1u);
  EXPECT_EQ(field("store", "loaded"), "true") << "nor can a script load one";
}

// Scripts that would never end, or would take all memory: each is stopped
// with a logged error, and the next receipt prints whole and runs its script.
TEST_F(ScriptletRoad, RunawayScriptsAreStoppedAndTheNextReceiptPrintsWhole) {
  start({{"LOOP", "while true do end", "GUID-LOOP"},
         {"BOMB", "local t = {} while true do t[#t+1] = string.rep('x', 1000) .. #t end", "GUID-BOMB"},
         {"BIGTEXT", "local s = 'x' while true do s = s .. s end", "GUID-BIGTEXT"},
         {"TABLES", "local t = {} while true do t[#t + 1] = {} end", "GUID-TABLES"},
         {"CATCH", "while true do pcall(function() while true do end end) end", "GUID-CATCH"},
         {"COROUTINE",
          "while true do local co = coroutine.create(function() while true do pcall(function() while true do end end) end end)"
          " coroutine.resume(co) end",
          "GUID-COROUTINE"},
         {"RECURSE", "local function f() return 1 + f() end f()", "GUID-RECURSE"},
         {"ALIVE", "store = store or {} store.alive = (store.alive or 0) + 1", "GUID-ALIVE"}});
  struct Case {
    const char *line;
    const char *why;
  };
  const Case cases[] = {{"LOOP", "script stopped: more than "},
                        {"BOMB", "not enough memory"},
                        {"BIGTEXT", "not enough memory"},
                        {"TABLES", "not enough memory"},
                        {"CATCH", "script stopped: more than "},
                        {"COROUTINE", "script stopped: more than "},
                        {"RECURSE", "stack overflow"}};
  for (const Case &c : cases) expect_stopped_and_next_prints(c.line, c.why);
}

// Scripts that try to catch, outlive or escape the budget's stop, and work
// that runs inside one instruction or inside the collector: each run ends
// with the stop, within its bound of CPU, and the next receipt prints whole.
TEST_F(ScriptletRoad, NoScriptCatchesOrOutlivesTheBudgetsStop) {
  const Runaway cases[] = {
      {"XPCALL", "xpcall(function() while true do end end, function() while true do end end)"},
      {"HANDLERS", "local function h() return xpcall(function() while true do end end, h) end "
                   "while true do xpcall(function() while true do end end, h) end"},
      {"PCALLS", "local function f() while true do pcall(f) end end while true do pcall(f) end"},
      {"RESUME", "while true do coroutine.resume(coroutine.create(function() while true do "
                 "coroutine.resume(coroutine.create(function() while true do end end)) end end)) end"},
      {"WRAP", "while true do pcall(coroutine.wrap(function() while true do pcall(error, 'x') end end)) end"},
      {"ERROROBJECT", "while true do pcall(error, setmetatable({}, {__index = function() while true do end end, "
                      "__tostring = function() while true do end end})) end"},
      {"FINALISER", "local function arm() local p = newproxy(true) getmetatable(p).__gc = function() arm() "
                    "while true do end end end while true do arm() collectgarbage() end"},
      {"METAMETHODS", "local t = setmetatable({}, {__index = function(t, k) return t[k + 1] end}) "
                      "while true do pcall(function() return t[1] end) end"},
      {"LENGTH", "local t = {} for i = 1, 20000 do t[i] = i end for k = 0, 30 do t[2 ^ k] = 1 end "
                 "local t2 = {} for k, v in pairs(t) do t2[k] = v end while true do local n = #t2 end"},
      {"PAUSE", "collectgarbage('setpause', 0) local t = {} for i = 1, 20000 do t[i] = {} end "
                "while true do local x = {} end"},
      {"STEPMUL", "collectgarbage('setstepmul', 0) local t = {} for i = 1, 20000 do t[i] = {} end "
                  "while true do local x = {} end"},
  };
  expect_each_stopped_within_its_bound(cases);
}

// Work is charged at what it costs: a receipt's script that builds 200 KB
// by appending 50 bytes at a time (400 MB copied in all) runs to its end,
// as does one that formats each piece first.
TEST_F(ScriptletRoad, AScriptThatCopiesWhatItMayRunsToItsEnd) {
  start({{"APPEND", "local s, x = '', string.rep('y', 50) for i = 1, 4000 do s = s .. x end store = {append = #s}",
          "GUID-APPEND"},
         {"FORMAT", "local s, w = '', string.rep('i', 44) for i = 1, 4000 do s = s .. string.format('%s%05d\\n', w, i) end "
                    "store.format = #s",
          "GUID-FORMAT"}});
  const std::string job = receipt({"Milk 1.15", "APPEND", "FORMAT", "TOTAL 1.15"});
  EXPECT_EQ(print(job), job);
  EXPECT_EQ(field("store", "append"), "200000");
  EXPECT_EQ(field("store", "format"), "200000");
  EXPECT_TRUE(lines_with("Error : scriptlet_execute:").empty());
}

// A script on every line of a receipt that runs away holds the receipt for
// about one run's limit, not for one on every line: a block that a limit
// stopped does not run again until the receipt ends, as its stop line says,
// and once the receipt's blocks have spent their allowance of CPU none runs
// until it ends, as one line says. The receipt prints whole, and the next
// receipt runs the block again.
TEST_F(ScriptletRoad, AScriptRunningAwayOnEveryLineHoldsItsReceiptForAboutOneRun) {
  struct Case {
    const char *word;
    const char *work;
    int lines;
    int most_runs;     // of the block in the receipt
    const char *said;  // the one line that says what was held back
    bool again;        // a receipt of one line runs it (a second of CPU for CHAINS: left out)
  };
  const Case cases[] = {
      // Used its whole count on each of 500 lines: 19 s.
      {"LOOPS", "while true do end", 500, 1,
       "script stopped: more than 16000000 instructions (the block does not run again until this receipt ends or a "
       "minute has passed)",
       true},
      // Ran to the CPU ceiling on each of 60 lines: a minute.
      {"CHAINS", "local s = 'return a' .. string.rep(' or a', 8000) while true do loadstring(s) end", 60, 1,
       " ms of CPU time (the block does not run again until this receipt ends or a minute has passed)", false},
      // Just within its count on every line, some 20 ms of CPU each here:
      // the receipt's allowance runs out after a few hundred lines, more on
      // a quicker machine (500 lines, as many as it took here, would miss it
      // on one three times as quick). Past it a line runs no block and
      // costs a tenth of a millisecond, so the receipt is long enough for a
      // machine ten times as quick.
      {"HEAVY", "local n = 0 for i = 1, 5000000 do n = n + 1 end", 3000, 2999,
       "nor any other script block until this receipt ends or time renews what its blocks may take: they took ",
       true},
  };
  std::vector<Script> scripts;
  for (const Case &c : cases)
    scripts.push_back({c.word, std::string("runs = runs or {} runs.") + c.word + " = (runs." + c.word + " or 0) + 1 " +
                                   c.work,
                       std::string("GUID-") + c.word});
  start(scripts);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<std::string> lines;
    for (int i = 0; i < c.lines; ++i) lines.push_back(std::string(c.word) + " " + std::to_string(i) + " Milk 1.15");
    lines.push_back("TOTAL 1.15");
    const std::string job = receipt(lines);
    const size_t from = host_.debug_lines().size();
    const double before = thread_cpu_seconds();
    EXPECT_EQ(print(job), job);
    const double spent = thread_cpu_seconds() - before;
    const int runs = std::stoi(field("runs", c.word));
    std::printf("%-7s %d lines: %d runs, %.3f s of CPU\n", c.word, c.lines, runs, spent);
    EXPECT_LE(runs, c.most_runs);
    EXPECT_LT(spent, (SCRIPTLET_RECEIPT_CPU_MS + SCRIPTLET_CPU_CEILING_MS) / 1000.0 * 1.1);
    const auto logged = lines_with("Error : scriptlet_execute: GUID-" + std::string(c.word), from);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(c.said), std::string::npos) << logged[0];

    if (!c.again) continue;
    const std::string next = receipt({std::string(c.word) + " again", "TOTAL 1.15"});
    EXPECT_EQ(print(next), next);
    EXPECT_EQ(field("runs", c.word), std::to_string(runs + 1)) << "a new receipt runs the block again";
  }
}

// A shop's scripts as they are: a loyalty voucher built over a receipt of
// 200 items, each line looked up among 500 products, and a timer that
// updates the shop's figures every second for a minute. Each runs to its
// end, within every bound; so does the same per-line script over a receipt
// of 10,000 items, the longest a shop prints: its blocks stay within what a
// receipt's scripts may spend, and every line runs its block.
TEST_F(ScriptletRoad, AShopsScriptsRunToTheirEnd) {
  const std::string catalogue =
      "if not catalogue then catalogue = {} for i = 1, 500 do "
      "catalogue[string.format('%05d', i)] = {name = 'Product ' .. i, points = i % 7} end end ";
  const std::string line_script = catalogue +
      "sale = sale or {lines = 0, points = 0, text = {}} "
      "local line = tran.get_line(sale.lines) or '' local code = line:match('ITEM (%d+)') "
      "local product = code and catalogue[code] "
      "if product then sale.points = sale.points + product.points "
      "sale.text[#sale.text + 1] = string.format('%-20s %5d', product.name, product.points) end "
      "sale.lines = sale.lines + 1";
  const std::string voucher_script =
      "local first = #sale.text > 200 and #sale.text - 199 or 1 "
      "local text = 'Loyalty voucher\\n' .. table.concat(sale.text, '\\n', first) .. "
      "string.format('\\nPoints %d', sale.points) "
      "tran.set_persistent('points-1234', tostring(sale.points)) "
      "store = {lines = sale.lines, points = sale.points, voucher = #text} sale = nil "
      "print.guid({voucher = text}, false, 'GUID-COUPON')";
  const std::string timer_script = catalogue +
      "figures = {runs = 0} local function update() "
      "local stock = 0 for code, product in pairs(catalogue) do stock = stock + product.points end "
      "figures.stock = stock figures.runs = figures.runs + 1 "
      "if figures.runs < 60 then timer.set('figures', 1000, update) end end "
      "timer.set('figures', 1000, update)";
  script_image::Extras extras;
  extras.data = {{"GUID-COUPON", "Thank you\n"}};
  start({{"ITEM", line_script, "GUID-LINE"}, {"TOTAL", voucher_script, "GUID-VOUCHER"},
         {"OPEN", timer_script, "GUID-OPEN"}},
        extras);
  const auto sale = [](int items) {
    std::vector<std::string> lines;
    char text[40];
    for (int i = 0; i < items; ++i) {
      std::snprintf(text, sizeof text, "ITEM %05d 1.15", i % 500 + 1);
      lines.emplace_back(text);
    }
    lines.push_back("TOTAL");
    return receipt(lines);
  };
  const auto expect_sale = [&](int items) {
    SCOPED_TRACE(items);
    const size_t from = host_.debug_lines().size();
    const double before = thread_cpu_seconds();
    print(sale(items));
    const double spent = thread_cpu_seconds() - before;
    std::printf("%5d items: %.3f s of CPU for the receipt, its scripts may spend %.1f s\n", items, spent,
                SCRIPTLET_RECEIPT_CPU_MS / 1000.0);
    EXPECT_EQ(field("store", "lines"), std::to_string(items));
    EXPECT_TRUE(lines_with("Error : ", from).empty()) << lines_with("Error : ", from)[0];
  };
  print(receipt({"OPEN"}));
  expect_sale(200);
  EXPECT_EQ(host_.persistent("points-1234"), field("store", "points"));
  host_.run_for(61000);
  EXPECT_EQ(field("figures", "runs"), "60");
  EXPECT_EQ(field("figures", "stock"), "1497") << "the points of 500 products";
  expect_sale(10000);
}

// Work the instruction count does not see, each found after the one before
// was charged: one mechanism ends them all. Each run is stopped by a limit
// that its line names, within the CPU ceiling and a few per cent, and the
// next receipt prints whole. Without the ceiling these held the engine from
// seconds (a text grown piece by piece) to minutes (keys that share a slot);
// with a ceiling only looked at now and then, the engine's own work for an
// event and the compiler's walk of the locals in scope ran on for seconds
// past it.
TEST_F(ScriptletRoad, PathsTheCountMissesEndWithinTheCpuCeiling) {
  const Runaway cases[] = {
      // Keys k * 32767 all shared one slot of a hash part of 32768 nodes.
      {"COLLIDE", "local t = {} for k = 1, 30000 do t[k * 32767] = k end while true do local x = t[32767] end"},
      // 96-byte texts that differ only at bytes 85 to 87, which the string
      // hash never reads: each new one is compared with all before it, and
      // a loop makes one more each time round.
      {"INTERN", "local pre, tail, keep = string.rep('x', 84), string.rep('x', 9), {} "
                 "local function text(i) return pre .. string.char(48 + i % 40, 48 + (i / 40) % 40, "
                 "48 + (i / 1600) % 40) .. tail end "
                 "for i = 0, 29999 do keep[i] = text(i) end local i = 30000 while true do local t = text(i) i = i + 1 end"},
      // The compiler walks a jump list for every operator of a chain: one
      // call of these would cost half a minute here, minutes under the
      // sanitizers, well past either build's ceiling.
      {"ORCHAIN", "local f = loadstring('return a' .. string.rep(' or a', 150000))"},
      {"ANDCHAIN", "local f = loadstring('return a' .. string.rep(' and a', 150000))"},
      // As many branches as a jump reaches; one call takes about as long as
      // the sanitizer build's ceiling, so the next one meets it.
      {"ELSEIF", "local s = 'if a then' .. string.rep(' elseif a then', 90000) .. ' end' "
                 "while true do local f = loadstring(s) end"},
      {"CHAINS", "local s = 'return a' .. string.rep(' or a', 8000) while true do loadstring(s) end"},
      {"SYSLOG", "local s = string.rep('x', 1000000) while true do system.log(s) end"},
      {"GROW", "local s, x = '', string.rep('x', 50) while true do s = s .. x end"},
      // Every line of an event, empty ones too, walks the event triggers:
      // one call took 7 s with the shop's thousand events.
      {"EVENTLINES", "local s = string.rep('\\n', 1000000) while true do env.event(s) end"},
      // Each of 300,000 global names walks 190 levels of 200 locals: one
      // compile took 2 to 3 s.
      {"NAMEWALK", "local names = {} for i = 1, 199 do names[i] = 'a' .. i end "
                   "local level = 'local ' .. table.concat(names, ',') .. ' = 1 local function f() ' "
                   "local s = string.rep(level, 190) .. 'local y = 1 ' .. string.rep('y = g ', 300000) .. "
                   "string.rep(' end', 190) while true do assert(loadstring(s)) end"},
  };
  std::vector<Script> scripts;
  for (const Runaway &c : cases) scripts.push_back({c.word, c.code, std::string("GUID-") + c.word});
  scripts.push_back({"ALIVE", "store = store or {} store.alive = (store.alive or 0) + 1", "GUID-ALIVE"});
  scripts.push_back({"RAISE", "env.event('EV7')", "GUID-RAISE"});
  script_image::Extras extras;
  for (int i = 0; i < 1000; ++i) extras.events.push_back({"EV" + std::to_string(i), "Event " + std::to_string(i) + "\n"});
  start(scripts, extras);
  const double ceiling = SCRIPTLET_CPU_CEILING_MS / 1000.0;
  for (const Runaway &c : cases) {
    const size_t from = host_.debug_lines().size();
    const double before = thread_cpu_seconds();
    expect_stopped_and_next_prints(c.word, "script stopped: more than ");
    const double spent = thread_cpu_seconds() - before;
    const auto stop = lines_with("Error : scriptlet_execute: GUID-" + std::string(c.word), from);
    const bool by_cpu = !stop.empty() && stop[0].find(" ms of CPU time") != std::string::npos;
    const bool by_count = !stop.empty() && stop[0].find(" instructions") != std::string::npos;
    EXPECT_TRUE(by_cpu || by_count) << c.word << ": the line names its limit";
    std::printf("%-10s %.3f s of CPU, stopped by %s\n", c.word, spent, by_cpu ? "the CPU ceiling" : "the count");
    EXPECT_LT(spent, ceiling * 1.05 + 0.05) << c.word;
  }
  // The event stopped part way left the event triggers as they were.
  const std::string raise = receipt({"Milk 1.15", "RAISE", "TOTAL 1.15"});
  EXPECT_NE(print(raise).find("Event 7\n"), std::string::npos);
}

// A thousand timers whose callbacks never end: each callback has a budget
// of its own, and a poll starts no further callback once one budget's
// worth is spent, so no service call of the host holds the engine past its
// bound; each timer's stop is logged once, with its name, and a receipt sent
// meanwhile prints whole within a few calls.
TEST_F(ScriptletRoad, RunawayTimerCallbacksShareOneBudgetAndAReceiptPrints) {
  start({{"ARM", "for i = 1, 1000 do timer.set('spin' .. i, 100, function() while true do end end) end", "GUID-ARM"}});
  const std::string arm = receipt({"ARM"});
  host_.feed(0, arm);
  double longest = 0;
  int calls = 0;
  const std::string job = receipt({"Milk 1.15", "TOTAL 1.15"});
  while (host_.output(1).size() < arm.size() + job.size() && calls < 40) {
    if (++calls == 8) host_.feed(0, job);  // the timers are due by now
    const double before = thread_cpu_seconds();
    host_.step();
    longest = std::max(longest, thread_cpu_seconds() - before);
  }
  EXPECT_EQ(host_.output(1), arm + job) << "after " << calls << " service calls";
  std::printf("longest service call: %.3f s of CPU\n", longest);
  EXPECT_LT(longest, RUN_CPU_BOUND_SECONDS);
  EXPECT_EQ(lines_with("Error : scriptlet timer spin1000: callback failed - script stopped: more than ").size(), 1u)
      << "the newest timer first";
}

// A timer's callback held off the CPU for a second and a half (here the
// host, which the callback asked to type a text, does not return; on a
// till, an overload, swap or a virtual machine's pause) spends next to no
// CPU: it runs to its end and arms its timer again, which goes on firing.
TEST_F(ScriptletRoad, ACallbackHeldOffTheCpuIsNotStoppedForTimeItDidNotSpend) {
  start({{"ARM",
          "store = {ticks = 0} local function tick() store.ticks = store.ticks + 1 "
          "if store.ticks == 3 then kbd.output('HOLD') end "
          "local n = 0 for i = 1, 20000 do n = n + i end timer.set('tick', 10, tick) end "
          "timer.set('tick', 10, tick)",
          "GUID-ARM"}});
  bool held = false;
  host_.on_posmsg = [&](const enginehost::PosMessage &m) {
    if (m.bytes.find("HOLD") == std::string::npos) return;
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // off the CPU, as a stopped process is
  };
  print(receipt({"ARM"}));
  host_.run_for(1000);
  EXPECT_TRUE(held);
  EXPECT_GT(std::stoi(field("store", "ticks")), 10) << "the timer goes on";
  EXPECT_TRUE(lines_with("callback failed").empty());
}

// Calls whose work is done inside C, looped as far as a script can: each
// stays fast per instruction and would hold the engine for seconds or
// minutes. The work they do is charged to the script's instruction budget,
// so each run is stopped with the budget's error, and the next receipt
// prints whole and runs its script.
TEST_F(ScriptletRoad, HeavyLibraryCallsAreStoppedByTheBudgetAndTheNextReceiptPrints) {
  const Runaway cases[] = {
      {"BALANCED", "string.find(string.rep('(', 25000), '%b()')"},
      {"PLAIN", "local s = string.rep('a', 40000) while true do s:find(string.rep('a', 20000) .. 'b', 1, true) end"},
      {"CLASS", "local s = string.rep('b', 20000) while true do s:find('[' .. string.rep('a', 20000) .. ']') end"},
      {"GSUB", "local s = string.rep('x', 200000) for i = 1, 100 do local r = s:gsub('x', 'yz') end"},
      {"REP", "for i = 1, 200 do local r = string.rep('ab', 500000) end"},
      {"CONCAT", "local s = string.rep('x', 300000) local i = 0 while true do i = i + 1 local r = s .. i end"},
      {"FORMAT", "local s = string.rep('x', 1000000) local i = 0 while true do i = i + 1 local r = string.format('%s%d', s, i) end"},
      {"UPPER", "local s = string.rep('x', 1000000) for i = 1, 200 do local r = s:upper() end"},
      {"LOWER", "local s = string.rep('X', 1000000) for i = 1, 200 do local r = s:lower() end"},
      {"SLICE", "local s = string.rep('x', 1000000) while true do local r = s:sub(2) end"},
      {"BYTE", "local s = string.rep('x', 7000) for i = 1, 3000 do local t = {s:byte(1, -1)} end"},
      {"CHAR", "local t = {} for i = 1, 7000 do t[i] = 65 end for i = 1, 3000 do local s = string.char(unpack(t)) end"},
      {"TABLECONCAT",
       "local t = {} for i = 1, 100000 do t[i] = 'abcdefghij' end for i = 1, 200 do local r = table.concat(t) end"},
      {"INSERT", "local t = {} for i = 1, 200000 do t[i] = i end for i = 1, 100 do table.insert(t, 1, i) end"},
      {"SORT", "local t = {} for i = 1, 100000 do t[i] = (i * 7919) % 100003 end for i = 1, 10 do table.sort(t) end"},
      {"TONUMBER", "local s = string.rep(' ', 1000000) .. '1' for i = 1, 100 do local n = tonumber(s) + s end"},
      {"COMPARE", "local a = string.rep('x', 1000000) while true do local c = a < a end"},
      {"VARARGS", "local t = {} for i = 1, 7000 do t[i] = i end local function f(...) return ... end "
                  "while true do f(unpack(t)) end"},
      {"LOAD", "local s = string.rep(' ', 1000000) for i = 1, 200 do loadstring(s) end"},
      {"COLLECT", "local t = {} for i = 1, 50000 do t[i] = {} end for i = 1, 100 do collectgarbage() end"},
      {"SEARCH", "for i = 1, 600 do data.search_guid('GUID-WIDE', 'm') end"},
      {"FINALISER", "local p = newproxy(true) getmetatable(p).__gc = function() for i = 1, 30000000 do end end "
                    "p = nil collectgarbage()"},
  };
  script_image::Extras extras;
  extras.data = {{"GUID-WIDE", std::string(100000, 'w')}};  // one long line
  expect_each_stopped_within_its_bound(cases, extras);
}

// Work that scripts set off for themselves and never end: a timer that
// queues 50 jobs every millisecond, an event whose script raises it twice
// again, a thousand timers whose callbacks loop. Whatever they queue or
// raise, the POS's next receipt prints whole within two seconds of the
// engine's time; their work takes about a quarter of the engine's time, and
// a line says what waited for it.
TEST(ScriptsOwnWork, WaitsBehindTheReceiptAndWithinItsShare) {
  struct Case {
    const char *what;
    const char *code;       // run by a receipt's line ARM
    bool shared;            // spends CPU enough to meet its share
  };
  const Case cases[] = {
      {"a timer queues 50 jobs every millisecond",
       "local function tick() for i = 1, 50 do print.guid(nil, false, 'GUID-G') end timer.set('flood', 1, tick) end "
       "timer.set('flood', 1, tick)",
       false},
      {"an event raises itself twice again", "env.event('AGAIN')", false},
      {"a thousand timers loop", "for i = 1, 1000 do timer.set('spin' .. i, 100, function() while true do end end) end",
       true},
  };
  constexpr uint32_t RECEIPT_MOST_MS = 2000;
  constexpr uint32_t SHARE_SPAN_MS = 8000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EngineHost host(shop_host());
    script_image::Extras extras;
    extras.data = {{"GUID-G", "Coupon G\n"}};
    extras.event_scripts = {{"AGAIN", "env.event('AGAIN') env.event('AGAIN')"}};
    start_with(host, {{"ARM", c.code, "GUID-ARM"}}, extras);
    host.feed(0, receipt({"ARM"}));
    host.run_for(1000);  // the work is under way

    const std::string job = receipt({"Milk 1.15", "Bread 2.40", "TOTAL 3.55"});
    const size_t printed_before = host.output(1).size();
    host.feed(0, job);
    const uint32_t fed_at = host.now();
    while (host.output(1).find(job, printed_before) == std::string::npos && host.now() - fed_at < 30000) host.step();
    const uint32_t waited = host.now() - fed_at;
    std::printf("%-42s the receipt printed whole after %u ms of the engine's time\n", c.what, waited);
    EXPECT_LE(waited, RECEIPT_MOST_MS);

    const double before = thread_cpu_seconds();
    host.run_for(SHARE_SPAN_MS);
    const double spent = thread_cpu_seconds() - before;
    std::printf("%-42s %.2f s of CPU in %.0f s of the engine's time\n", c.what, spent, SHARE_SPAN_MS / 1000.0);
    // A quarter of the span, the burst, and the one callback that may run
    // past what is left.
    EXPECT_LT(spent, (SHARE_SPAN_MS / 4 + 2.0 * SCRIPTLET_CPU_CEILING_MS) / 1000.0);
    if (c.shared) {
      bool waited_line = false;
      for (const auto &line : host.debug_lines())
        waited_line = waited_line || line.find("Error : Scripts' own work") != std::string::npos;
      EXPECT_TRUE(waited_line) << "one line says what waited";
    }
  }
}

// A timer queues a coupon every 40 ms after a receipt, 59 in all: each is
// queued and each prints, however many came since the receipt began.
TEST_F(ScriptletRoad, EveryJobATimerQueuesAfterAReceiptPrints) {
  script_image::Extras extras;
  extras.data = {{"GUID-G", "Coupon G\n"}};
  start({{"TIMERS",
          "store = {queued = 0, refused = 0} "
          "local function tick() "
          "  local key = print.guid(nil, false, 'GUID-G') and 'queued' or 'refused' "
          "  store[key] = store[key] + 1 "
          "  if store.queued + store.refused < 59 then timer.set('tick', 40, tick) end "
          "end "
          "timer.set('tick', 40, tick)",
          "GUID-TIMERS"}},
        extras);
  const std::string job = receipt({"Milk 1.15", "TIMERS", "TOTAL 1.15"});
  const std::string printed = print(job);
  EXPECT_EQ(field("store", "queued"), "59");
  EXPECT_EQ(field("store", "refused"), "0");
  EXPECT_EQ(count(printed, "Coupon G\n"), 59);
  EXPECT_EQ(count(printed, "TOTAL 1.15"), 1) << printed;
  EXPECT_TRUE(lines_with("Add job refused").empty());
}

// With the printer away and the jobs waiting to print at their bound, a job
// is refused with a logged error: the host's slave_activate answers 0 and the
// script's print.guid false. Once the printer is back every job that was
// queued prints, and none that was refused.
TEST_F(ScriptletRoad, ARefusedJobIsLoggedAndAnsweredAsRefused) {
  script_image::Extras extras;
  extras.data = {{"GUID-G", "Coupon G\n"}, {"GUID-H", "Welcome H\n"}};
  start({{"ARM",
          "env.activation_output('GUID-H') store = {} "
          "timer.set('fill', 10000, function() "
          "  local n = 0 while n < 1000 and print.guid(nil, false, 'GUID-G') do n = n + 1 end "
          "  store.queued = n store.probe = tostring(print.guid(nil, false, 'GUID-G')) "
          "end)",
          "GUID-ARM"}},
        extras);
  const std::string job = receipt({"ARM"});
  EXPECT_EQ(print(job), job);
  host_.output(1).clear();
  host_.refuse_stream(1, true);

  const std::string refused = "Error : receipt.c: Add job refused, 256 jobs waiting to print hold ";
  int welcomes = 0;
  while (welcomes <= CHITQ_MAX_JOBS && host_.slave().slave_activate() == 1) ++welcomes;
  EXPECT_EQ(welcomes, CHITQ_MAX_JOBS);
  EXPECT_EQ(host_.slave().slave_activate(), 0) << "refused again";
  EXPECT_EQ(lines_with(refused).size(), 2u);

  host_.run_for(12000);
  EXPECT_EQ(field("store", "probe"), "false");
  const int coupons = std::stoi(field("store", "queued"));
  EXPECT_GT(coupons, 0);
  EXPECT_EQ(lines_with(refused).size(), 3u) << "the loop's last call; the probe's is summed up as the run ends";
  EXPECT_EQ(lines_with("Error : scriptlet timer fill : 1 more error lines left out: receipt.c: Add job refused 1")
                .size(),
            1u);

  host_.refuse_stream(1, false);
  ASSERT_TRUE(host_.run_until_idle());
  EXPECT_EQ(count(host_.output(1), "Welcome H\n"), welcomes);
  EXPECT_EQ(count(host_.output(1), "Coupon G\n"), coupons);
}

// A block that queues itself again runs in a chain of jobs that ends at its
// bound, whether it waits for the filter to be idle or asks to print at once;
// the receipt it began on, and the next, print whole.
TEST_F(ScriptletRoad, ABlockThatQueuesItselfStopsAtTheBoundOfItsChain) {
  start({{"LATER", "runs = (runs or 0) + 1 last = tostring(print.guid(nil, false, 'GUID-LATER'))", "GUID-LATER"},
         {"NOW", "runs = (runs or 0) + 1 last = tostring(print.guid(nil, true, 'GUID-NOW'))", "GUID-NOW"},
         {"DONE", "store = {runs = runs, last = last} runs = 0", "GUID-DONE"}});
  for (const char *line : {"LATER", "NOW"}) {
    SCOPED_TRACE(line);
    const size_t from = host_.debug_lines().size();
    const std::string job = receipt({"Milk 1.15", line, "TOTAL 1.15"});
    EXPECT_EQ(print(job), job);
    EXPECT_EQ(lines_with("Error : receipt.c: Add job refused, 32 jobs in a row each queued while the one before "
                         "printed",
                         from)
                  .size(),
              1u);
    const std::string next = receipt({"Bread 2.40", "DONE", "TOTAL 2.40"});
    EXPECT_EQ(print(next), next);
    EXPECT_EQ(field("store", "runs"), "33") << "the receipt's own run and a chain of 32 jobs";
    EXPECT_EQ(field("store", "last"), "false");
  }
}

}  // namespace
