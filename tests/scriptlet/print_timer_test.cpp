// The script libraries print and timer in the engine linked into this
// program: print jobs that reach the printer, the filter's questions, text
// for the host to render, and one-shot timers on the host's fake clock,
// across the wrap of the tick count and with the collector at work.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/script_share.h"
#include "common/cpu_time.h"
#include "linked_scripts.h"
#include "script_image.h"
#include "support/blob.h"

namespace {

using namespace linked_scripts;

// The event log's records, their texts run together.
std::string log_texts() {
  std::string texts;
  for (const auto &record : log_records()) texts += record.second;
  return texts;
}

class ScriptPrintAndTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool stored = false;
    if (!stored) {
      script_image::Extras extras;
      extras.data = {{"GUID-G", "Coupon G\n"}, {"GUID-H", "Coupon H\n"}};
      store_image(script_image::files({{"RUN", "", "GUID-RUN"}}, extras), 1);
      stored = true;
    }
    script("fired = {} log = function(name) return function() fired[#fired + 1] = name end end "
           "timer.cancelAll()");
    // Each test's timers start with scripts' whole share of the engine's
    // time, whatever the test before spent of it.
    script_share_init();
    engine().output(1).clear();
  }

  // What the timers' callbacks recorded, in order, joined by ",".
  std::string fired() { return results("table.concat(fired, ',')"); }
};

TEST_F(ScriptPrintAndTimer, GuidQueuesOneJobOfTheKnownBlocksAndStreams) {
  blob_init();
  EXPECT_EQ(results("print.guid(nil, true, '#12', 'GUID-UNKNOWN', 'GUID-G')"), "true");
  ASSERT_TRUE(engine().run_until_idle());
  EXPECT_EQ(engine().output(1), "Coupon G\n");
  // Block 1 is the script, G the next.
  EXPECT_NE(log_texts().find("Script: Queue stream 12 #12\nScript: Queue block 2 GUID-G\n"), std::string::npos)
      << log_texts();

  struct Case {
    const char *call, *result;
  };
  const Case refused[] = {
      {"print.guid(nil, false)", "false"},                         // no references
      {"print.guid(nil, false, {}, print)", "false"},              // none that reads as text
      {"print.guid('params', false, 'GUID-G')", "false"},          // parameters neither table nor nil
      {"print.guid({})", "false"},                                 // fewer than two
      {"print.objects(nil, false, {[0] = 'GUID-G'}, 1)", "false"}, // not exactly three
      {"print.objects(nil, false, 'GUID-G')", "false"},
      {"print.objects(nil, false, {[16] = 'GUID-G', ['0'] = 'x'})", "false"},
      {"print.objects({note = ''}, false, {[0] = 'GUID-G'})", "false"},  // an empty text is not stored
  };
  for (const Case &c : refused) EXPECT_EQ(results(c.call), c.result) << c.call;
  ASSERT_TRUE(engine().run_until_idle());
  EXPECT_EQ(engine().output(1), "Coupon G\n") << "no refused call queued anything";
  // Two runs of one block made the same mistake: it is told once (and
  // summed up within a minute, with the block's other repeats).
  EXPECT_EQ(debug_since(0, "Error : GUID GUID-RUN : print.guid expects table or NULL for first parameter").size(), 1u);
}

TEST_F(ScriptPrintAndTimer, ObjectsTakesTheKeysZeroToFifteenInOrder) {
  EXPECT_EQ(results("print.objects({note = 'x', empty = ''}, true, "
                    "{[20] = 'GUID-G', [3] = 'GUID-G', [0] = 'GUID-H', [1] = 'GUID-NONE', [2] = 7})"),
            "false")
      << "every string parameter is stored, and the empty one cannot be";
  EXPECT_EQ(results("print.objects({note = 'x'}, true, {[20] = 'GUID-G', [3] = 'GUID-G', [0] = 'GUID-H'})"), "true");
  ASSERT_TRUE(engine().run_until_idle());
  EXPECT_EQ(engine().output(1), "Coupon H\nCoupon G\n");
}

TEST_F(ScriptPrintAndTimer, FilterQuestionsDebugTextAndRendering) {
  struct Case {
    const char *call, *result;
  };
  const Case cases[] = {
      {"print.test('ABC123', 'ABC')", "true"},  {"print.test('xABC', 'ABC')", "false"},
      {"print.test('ABC', '')", "true"},        {"print.test('AB', 'ABC')", "false"},
      {"print.test(12345, 12)", "true"},        {"print.test('ABC')", "false"},
      {"print.test('A', 'A', 'A')", "false"},   {"print.has_printed()", "false"},
      {"print.voucher_after_receipt()", "false"}, {"print.clear_feeds()", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(results(c.call), c.result) << c.call;

  const size_t rendered = engine().rendered_texts().size();
  blob_init();
  script("print.string('plain') print.debug('LOG: kept') print.debug('not kept') "
         "print.render('Total 12.00') print.render('a', 'b') print.render()");
  ASSERT_TRUE(engine().run_until_idle());
  EXPECT_TRUE(engine().has_debug_line("SCRIPT: plain"));
  EXPECT_TRUE(engine().has_debug_line("DEBUG: LOG: kept"));
  EXPECT_TRUE(engine().has_debug_line("DEBUG: not kept"));
  EXPECT_NE(log_texts().find("LOG: kept"), std::string::npos);
  EXPECT_EQ(log_texts().find("not kept"), std::string::npos);
  ASSERT_EQ(engine().rendered_texts().size(), rendered + 1);
  EXPECT_EQ(engine().rendered_texts().back(), u"Total 12.00");
}

// A script's text with line ends and terminal codes in it cannot forge a
// debug line of the engine's: each message is one line of its own, its
// whole text escaped so that it reads back exactly (a NUL too, and a
// backslash doubled where it would read as an escape).
TEST_F(ScriptPrintAndTimer, DebugTextAndErrorsOfAScriptAreOneLineEach) {
  struct Case {
    const char *code;
    std::vector<std::string> lines;  // those holding "MARK"
  };
  std::string nuls;
  for (int i = 0; i < 1019; ++i) nuls += R"(\x00)";
  const Case cases[] = {
      {R"(print.debug('MARK one\r\n09:99:99.999 Error : FORGED LINE\27[2J\t\127'))",
       {R"(DEBUG: MARK one\r\n09:99:99.999 Error : FORGED LINE\x1b[2J\t\x7f)"}},
      {R"(print.string('MARK two\n') print.debug('end'))", {R"(SCRIPT: MARK two\n)"}},
      {R"(print.string('MARK three') print.string('MARK four'))", {"SCRIPT: MARK three", "SCRIPT: MARK four"}},
      {R"(print.debug('MARK a\0b\\\0c\0'))", {R"(DEBUG: MARK a\x00b\\\x00c\x00)"}},
      {R"(print.string('MARK ' .. ('\0'):rep(2000)))", {"SCRIPT: MARK " + nuls + "... (981 bytes left out)"}},
      {R"(print.debug('MARK C:\\dir\\new\\\n\\x41\\'))", {R"(DEBUG: MARK C:\dir\\new\\\n\\x41\\)"}},
      {R"(error('MARK\nError : FORGED LINE\27', 0))",
       {R"(Error : scriptlet_execute: GUID-RUN lua_pcall(2) - MARK\nError : FORGED LINE\x1b)",
        R"(scriptlet_execute: GUID-RUN lua_pcall(2) - MARK\nError : FORGED LINE\x1b)"}},
  };
  for (const Case &c : cases) {
    const size_t mark = debug_mark();
    run(c.code);
    EXPECT_EQ(debug_since(mark, "MARK"), c.lines) << c.code;
    for (const std::string &line : debug_since(mark, "FORGED")) EXPECT_NE(line.find("MARK"), std::string::npos) << line;
  }
}

TEST_F(ScriptPrintAndTimer, SetRefusesWrongArgumentsWithItsMessage) {
  struct Case {
    const char *call, *result;
  };
  const Case cases[] = {
      {"timer.set('a', 10)", "nil|err: require atleast 3 parameters"},
      {"timer.set('a', 0, print)", "nil|err: timers must have periods must be > 0"},
      {"timer.set('a', 'soon', function() end)", "nil|err: timers must have periods must be > 0"},
      {"timer.set('a', 10, 'callback')", "nil|err: timers must provide a callback function"},
      {"timer.set(nil, 10, function() end)", "nil|err: timers must have a name"},
      {"timer.set('a', 10, function() end)", "true"},
      {"timer.isActive('a'), timer.isActive('b'), timer.isActive()", "true|false|false"},
      {"timer.cancel()", ""},
      {"timer.cancel({})", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(results(c.call), c.result) << c.call;
}

TEST_F(ScriptPrintAndTimer, TimersFireOnceInOrderOfTheirExpiry) {
  script("timer.set('late', 230, log('late')) timer.set('early', 30, log('early')) "
         "timer.set('middle', 130, log('middle'))");
  engine().run_for(100);
  EXPECT_EQ(fired(), "early");
  EXPECT_EQ(results("timer.isActive('early'), timer.isActive('middle')"), "false|true");
  engine().run_for(200);
  EXPECT_EQ(fired(), "early,middle,late");
  engine().run_for(1000);
  EXPECT_EQ(fired(), "early,middle,late") << "one-shot";

  // Set twice: once, at the later expiry, with the later callback.
  script("timer.set('twice', 50, log('first')) timer.set('twice', 300, log('second'))");
  engine().run_for(200);
  EXPECT_EQ(fired(), "early,middle,late");
  engine().run_for(200);
  EXPECT_EQ(fired(), "early,middle,late,second");
  EXPECT_EQ(results("timer.isActive('twice')"), "false");
  script("timer.set('twice', 50, log('again'))");
  EXPECT_EQ(results("timer.isActive('twice')"), "true");
}

// A failing or runaway callback is logged with its timer's name. Once a
// poll's callbacks have spent a budget's worth, the due ones left wait for
// the host's next service call, and then run.
TEST_F(ScriptPrintAndTimer, AFailingCallbackIsLoggedAndTheOthersAndARepeatingOneRun) {
  const size_t mark = debug_mark();
  script("timer.set('one', 20, log('one')) timer.set('boom', 20, function() error('boom') end) "
         "timer.set('spin', 20, function() while true do end end) timer.set('two', 20, log('two')) "
         "ticks = 0 local function again() ticks = ticks + 1 if ticks < 3 then timer.set('again', 40, again) end end "
         "timer.set('again', 40, again)");
  engine().run_for(100);
  const std::string first = fired();
  EXPECT_TRUE(first == "two,one" || first == "one,two") << first;
  EXPECT_EQ(debug_since(mark, "Error : scriptlet timer boom: callback failed - [string \"?\"]:1: boom").size(), 1u);
  EXPECT_EQ(debug_since(mark, "Error : scriptlet timer spin: callback failed - script stopped: more than ").size(), 1u);
  engine().run_for(500);
  EXPECT_EQ(results("ticks, timer.isActive('again')"), "3|false");
  // The runaway callback was stopped: scripts still run.
  EXPECT_EQ(results("1 + 1"), "2");
}

// Each callback has a budget of its own, and due timers take turns: a light
// timer due every 400 ms, behind a newer heavy one due every 10 ms whose
// callbacks take most of half a budget each, far more than scripts' share
// of the engine's time, runs each time it falls due as soon as the share
// has made up for one heavy callback; both arm themselves again on every
// pass, and neither is stopped for what the other did.
TEST_F(ScriptPrintAndTimer, CallbacksDueTogetherEachHaveTheirOwnBudgetAndTakeTurns) {
  const size_t mark = debug_mark();
  script("runs = {light = 0, heavy = 0} "
         "local function light() runs.light = runs.light + 1 timer.set('light', 400, light) end "
         "local function heavy() local n = 0 for i = 1, 6000000 do n = n + 1 end runs.heavy = runs.heavy + 1 "
         "timer.set('heavy', 10, heavy) end "
         "timer.set('light', 400, light) timer.set('heavy', 10, heavy)");
  constexpr double SPAN_MS = 8000;
  const double before = thread_cpu_seconds();
  engine().run_for(static_cast<uint32_t>(SPAN_MS));
  const double spent = thread_cpu_seconds() - before;
  script("timer.cancelAll()");
  const int light = std::stoi(results("runs.light")), heavy = std::stoi(results("runs.heavy"));
  ASSERT_GT(heavy, 0);
  // The light timer waits for the share to make up for one heavy callback
  // (four times its CPU, at a quarter) and a service call at most.
  const double heavy_ms = spent * 1000 / heavy;
  const double light_period_ms = 400 + 4 * heavy_ms + 25;
  std::printf("in 8 s: the light timer ran %d times, the heavy one %d (%.1f ms of CPU each)\n", light, heavy,
              heavy_ms);
  EXPECT_GE(light, static_cast<int>(SPAN_MS / light_period_ms * 0.8));
  EXPECT_TRUE(debug_since(mark, "callback failed").empty());
}

// A timer whose callback arms it again and then runs away is stopped on
// every pass, and says so once.
TEST_F(ScriptPrintAndTimer, ATimerStoppedOnEveryPassSaysSoOnce) {
  const size_t mark = debug_mark();
  script("passes = 0 local function spin() passes = passes + 1 timer.set('rearmed', 1, spin) while true do end end "
         "timer.set('rearmed', 1, spin)");
  // Passes come as fast as the scripts' share of the engine's time lets
  // them, which a busy machine slows: wait for them, within a minute.
  for (int waited = 0; waited < 600 && std::stoi(results("passes")) <= 5; ++waited) engine().run_for(100);
  EXPECT_GT(std::stoi(results("passes")), 5);
  EXPECT_EQ(debug_since(mark, "Error : scriptlet timer rearmed: callback failed - script stopped").size(), 1u);
  EXPECT_EQ(debug_since(mark, "scriptlet timer rearmed").size(), 1u) << "nor summed up, as nothing else was logged";
  script("timer.cancelAll()");
}

TEST_F(ScriptPrintAndTimer, CancelAndCancelAllDisarm) {
  script("timer.set('a', 30, log('a')) timer.set('b', 30, log('b')) timer.set('c', 30, log('c')) timer.cancel('b')");
  engine().run_for(100);
  EXPECT_EQ(fired().size(), 3u);  // "a,c" or "c,a"
  EXPECT_EQ(fired().find('b'), std::string::npos);
  script("timer.set('a', 30, log('A')) timer.set('d', 60, log('D')) timer.cancelAll()");
  EXPECT_EQ(results("timer.isActive('a'), timer.isActive('d')"), "false|false");
  engine().run_for(200);
  EXPECT_EQ(fired().size(), 3u);
  script("timer.set('d', 30, log('D'))");
  engine().run_for(100);
  EXPECT_EQ(fired().substr(4), "D") << "a cancelled name can be set again";
}

TEST_F(ScriptPrintAndTimer, ExpiryHoldsAcrossTheWrapOfTheTickCount) {
  engine().set_ticks(0xFFFFFF00u);
  script("timer.set('wrap', 512, log('wrap'))");  // falls due at 0x100, past the wrap
  engine().run_for(200);
  EXPECT_EQ(fired(), "") << "not due yet: ticks are past the expiry only as plain numbers";
  engine().run_for(400);
  EXPECT_EQ(fired(), "wrap");
}

// Disarmed timers that nothing holds are collected with their callbacks;
// the poll walks on safely when a callback makes the collector run.
TEST_F(ScriptPrintAndTimer, CollectedTimersLeaveTheRestWorking) {
  script("for i = 1, 200 do timer.set('t' .. i, 1000, log('t' .. i)) end "
         "for i = 1, 200 do if i % 10 ~= 0 then timer.cancel('t' .. i) end end "
         "timer.set('collector', 20, function() collectgarbage('collect') fired[#fired + 1] = 'gc' end) "
         "timer.set('after', 20, log('after'))");
  const std::string before = results("collectgarbage('count')");
  script("collectgarbage('collect')");
  EXPECT_LT(std::stoi(results("collectgarbage('count')")), std::stoi(before)) << "the disarmed timers went";
  engine().run_for(100);
  EXPECT_EQ(results("#fired"), "2");
  // Disarm the rest from a callback that collects, then let the armed ones fire.
  script("timer.set('sweep', 20, function() for i = 1, 200 do timer.cancel('t' .. i) end "
         "collectgarbage('collect') timer.set('t100', 20, log('t100')) end)");
  engine().run_for(100);
  engine().run_for(100);
  EXPECT_EQ(results("fired[#fired]"), "t100");
  engine().run_for(2000);
  EXPECT_EQ(results("#fired"), "3") << "the cancelled ones never fired";
}

}  // namespace
