// Host messages through the loaded engine: pings and their answers, the
// command kind, keyboard, scan and window input through the slave commands
// and the input triggers, blocks sent to the host, and random messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/blocks/datablocks.h"
#include "app/device/devmgr.h"
#include "app/receipt/chit.h"
#include "app/trigger/trigger.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "host_messages.h"
#include "net/linked_engine.h"

namespace {

using host_messages::MARKER;
using host_messages::EngineSetup;
using host_messages::title_bytes;
namespace tf = trigger_file;

using DeviceManager = host_messages::HostMessages;

TEST_F(DeviceManager, PingIsAnsweredWithVersionIdAndConfigurationUntilASecondPosPings) {
  start({});
  send(2, "PINGv2.1.0 TILL1");
  EXPECT_EQ(take(2), std::vector<std::string>{"PONGv5.0.5 000000000007 4321"});
  forget();
  send(2, "PINGv2.1.0 TILL2");
  send(2, "PINGv2.1.0 TILL1");
  EXPECT_EQ(take(2), (std::vector<std::string>{"PONG~TILL1 TILL2   ", "PONG~TILL1 TILL2   "}));
  forget();
  // Six POS: the sixth is not registered; the answer lists the five.
  for (const char *name : {"TILL3", "TILL4", "TILL5", "TILL6"}) send(2, std::string("PINGv2 ") + name);
  EXPECT_EQ(take(2).back(), "PONG~TILL1 TILL2 TILL3 TILL4 TILL5");
  forget();
  // Names whose last ping is over 30 s old are forgotten.
  host_->run_for(31000);
  send(2, "PINGv2.1.0 TILL1");
  EXPECT_EQ(take(2), std::vector<std::string>{"PONGv5.0.5 000000000007 4321"});
}

TEST_F(DeviceManager, PingsWithoutNameOrWithOverlongPartsStillGetTheAnswer) {
  start({});
  const std::string cases[] = {
      "PINGv" + std::string(300, '9'),                      // no space: the whole rest is the version
      "PINGv" + std::string(100, '1') + " TILL1",           // a version text longer than is kept
      "PINGv1 " + std::string(33, 'N'),                     // a name too long to register
      "PINGv1 ",                                            // an empty name
      "PI",                                                 // shorter than its prefix
  };
  for (const std::string &ping : cases) {
    forget();
    send(2, ping);
    EXPECT_EQ(take(2), std::vector<std::string>{"PONGv5.0.5 000000000007 4321"}) << ping.size();
  }
  // Of all those names only TILL1, after the long version text, was registered.
  forget();
  send(2, "PINGv1 TILL2");
  EXPECT_EQ(take(2), std::vector<std::string>{"PONG~TILL1 TILL2   "});
}

TEST_F(DeviceManager, CommandKindIsAnsweredOnlyBelowSixtyFourBytes) {
  start({});
  send(3, std::string(63, 'c'));
  EXPECT_EQ(take(3), std::vector<std::string>{"CMD NOT SUPPORTED"});
  forget();
  send(3, std::string(64, 'c'));
  send(4, "four");
  send(0, "zero");
  EXPECT_TRUE(host_->posmsgs().size() == seen_) << "no answer to 64 bytes, nor to unused kinds";
}

EngineSetup scan_setup() {
  EngineSetup s;
  s.triggers = {tf::with_kind(tkgeneralscan, 1, u"400", {tf::after_block(1)}),
                tf::with_kind(tkgeneralscan, 2, u"777", {tf::after_block(2)}),
                tf::with_kind(tkgeneralmag, 3, u";99", {tf::after_block(3)}),
                tf::with_kind(tknimbrel, 4, u"YES", {tf::after_block(4)})};
  s.triggers[1].options = TRIG_OPT_PASSTHROUGH;
  s.blocks = {{1, "[SCAN]"}, {2, "[PASS]"}, {3, "[CARD]"}, {4, "[ANSWER]"}};
  return s;
}

TEST_F(DeviceManager, InputGoesThroughTheTriggersOrBackToTheHostWithItsFraming) {
  start(scan_setup());
  struct Case {
    int kind;
    std::string input;
    std::string printed;   // blocks the triggers' jobs print
    std::string returned;  // what comes back under the same kind
  };
  const Case cases[] = {
      {1, "4001234567890\r", "[SCAN]", ""},
      {1, "5001234567890\r", "", "5001234567890\r"},
      {1, "7771234567890\r\n", "[PASS]", "7771234567890\r\n"},  // passthrough: both
      {1, ";99887766?\t", "[CARD]", ""},                       // a card, any length
      {6, "\x02" "4001234567890\x03", "[SCAN]", ""},
      {6, "40012\r", "", "40012\r"},                             // too short for a scan
      {6, "\x02" "4001234567890", "", "4001234567890"},          // STX without its ETX is not handled
      {6, "12345\r67890\r", "", "12345\r67890\r"},               // CR inside: the line goes back as it is
      {1, "/$-SDIAG \r", "", "/$-SDIAG \r"},                     // a trailing space is no command
      {5, "YES\r\n", "[ANSWER]", ""},
      {5, "\r\n", "", ""},
  };
  for (const Case &c : cases) {
    forget();
    send(c.kind, c.input);
    EXPECT_EQ(printed(), c.printed) << c.input;
    std::string back;
    for (const std::string &m : take(c.kind)) back += m;
    EXPECT_EQ(back, c.returned) << c.input;
    EXPECT_FALSE(host_->has_debug_line("Test Print")) << c.input;
  }
}

TEST_F(DeviceManager, SlaveCommandsAskForTheirPrintAndAreNotReturned) {
  start({});
  for (const char *command : {"/$-SDIAG\r", "/$-CONFIG\r\n", "/$-SSITE"}) {
    forget();
    const size_t lines = host_->debug_lines().size();
    send(1, command);
    EXPECT_TRUE(take(1).empty()) << command;
    const auto &all = host_->debug_lines();
    EXPECT_NE(std::find(all.begin() + static_cast<long>(lines), all.end(), "Test Print"), all.end()) << command;
  }
}

TEST_F(DeviceManager, InputsWithinOnePollAreEachHandledInOrder) {
  struct Input {
    int kind;
    std::string bytes;
  };
  struct Case {
    const char *what;
    std::vector<Input> inputs;
    std::string printed;
    std::vector<std::string> returned_scans;
  };
  const Case cases[] = {
      {"a serial scan and a wedge scan",
       {{6, "4001234567890\r"}, {1, "4009876543210\r"}},
       "[SCAN][SCAN]",
       {}},
      {"a window answer and a scan", {{5, "YES\r\n"}, {6, "4001234567890\r"}}, "[ANSWER][SCAN]", {}},
      {"a scan that goes back and one that is rung up",
       {{6, "5001234567890\r"}, {6, "4001234567890\r"}, {6, "5009876543210\r"}},
       "[SCAN]",
       {"5001234567890\r", "5009876543210\r"}},
  };
  start(scan_setup());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    forget();
    for (const Input &in : c.inputs) send(in.kind, in.bytes, false);
    ASSERT_TRUE(host_->run_until_idle(500));
    EXPECT_EQ(printed(), c.printed);
    EXPECT_EQ(take(6), c.returned_scans);
  }
}

TEST_F(DeviceManager, AnInputPastThoseThatMayWaitIsSaidInTheLog) {
  start(scan_setup());
  for (int i = 0; i <= DEVMGR_INPUTS_WAITING; ++i) send(6, "50012345678" + std::to_string(10 + i) + "\r", false);
  ASSERT_TRUE(host_->run_until_idle(500));
  const std::vector<std::string> back = take(6);
  ASSERT_EQ(back.size(), static_cast<size_t>(DEVMGR_INPUTS_WAITING));
  for (int i = 0; i < DEVMGR_INPUTS_WAITING; ++i) EXPECT_EQ(back[i], "50012345678" + std::to_string(10 + i) + "\r");
  EXPECT_TRUE(host_->has_debug_line("Error : Devmgr: a scan of 14 bytes is not taken: " +
                                    std::to_string(DEVMGR_INPUTS_WAITING) + " host inputs wait for the engine already"));
  // The next poll takes inputs again.
  send(6, "4001234567890\r");
  EXPECT_EQ(printed(), "[SCAN]");
}

EngineSetup window_setup() {
  EngineSetup s = scan_setup();
  s.system.activewindowexp = u"*\"TILL\"*";
  return s;
}

TEST_F(DeviceManager, KeyboardInputFromAWindowTheConfigurationRejectsGoesBackMarked) {
  start(window_setup());
  const std::string scan = "4001234567890\r";  // its title starts at an odd offset
  send(1, scan + '\0' + title_bytes("POS TILL 1"));
  EXPECT_EQ(printed(), "[SCAN]");
  EXPECT_TRUE(take(1).empty());
  forget();
  send(1, scan + '\0' + title_bytes("Notepad"));
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(take(1), std::vector<std::string>{MARKER + scan});
  forget();
  send(1, scan);  // no title: accepted
  EXPECT_EQ(printed(), "[SCAN]");
  // A text as long as the message allows, rejected: cut so that it keeps the marker.
  forget();
  const std::string long_text(1496, 'x');
  send(1, long_text + '\0' + "T");
  const std::vector<std::string> back = take(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], MARKER + long_text.substr(0, 1495));
}

// Messages over their limit are dropped, each said with its length and the limit.
TEST_F(DeviceManager, KeyboardMessagesOverTheirLimitAreDropped) {
  start({});
  send(1, std::string(1499, 'k'));
  send(6, std::string(1500, 's'));
  send(5, std::string(4096, 'w'));
  send(1, std::string(1498, 'k'));
  send(6, std::string(1499, 's'));
  EXPECT_EQ(take(1), std::vector<std::string>{std::string(1498, 'k')});
  EXPECT_EQ(take(6), std::vector<std::string>{std::string(1499, 's')});
  for (const char *line : {"Error : Devmgr: a keyboard input of 1499 bytes is not taken: at most 1498 are",
                           "Error : Devmgr: a scan of 1500 bytes is not taken: at most 1499 are",
                           "Error : Devmgr: a host input of 4096 bytes is not taken: at most 1499 are"}) {
    EXPECT_TRUE(host_->has_debug_line(line)) << line;
  }
  for (const std::string &line : host_->debug_lines()) EXPECT_EQ(line.find("1498 bytes"), std::string::npos) << line;
}

TEST_F(DeviceManager, ScannerFormatTurnsAScanIntoItsCapture) {
  EngineSetup s = scan_setup();
  s.system.scanner_formats = u"\"SC\"codeT";
  start(s);
  send(6, "SC4001234567\r");
  EXPECT_EQ(printed(), "[SCAN]");
  forget();
  send(6, "4001234567\r");  // does not match the format: not handled
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(take(6), std::vector<std::string>{"4001234567\r"});
}

TEST_F(DeviceManager, BlocksForTheHostAreDecodedAndSentByKind) {
  EngineSetup s;
  s.triggers = {tf::text(1, u"KEYS", {tf::after_block(1)}), tf::text(2, u"SCAN", {tf::after_block(2)}),
                tf::text(3, u"WINDOW", {tf::after_block(3)}), tf::text(4, u"LONG", {tf::after_block(4)})};
  s.blocks = {{1, "typed\xFF\xFF", "", 72},
              {2, "111\r\n222", "", 64},
              {3, "??prompt", "", 80},
              {4, std::string(600, 'L'), "", 72}};
  s.params.scan_framing = 1;  // CR
  start(s);
  host_->feed(0, receipts::text_line("KEYS") + receipts::text_line("SCAN") + receipts::text_line("WINDOW") +
                     receipts::text_line("LONG") + receipts::partial_cut(0));
  ASSERT_TRUE(host_->run_until_idle());
  EXPECT_EQ(take(1), (std::vector<std::string>{"typed\xFF", std::string(510, 'L')}));
  EXPECT_EQ(take(6), (std::vector<std::string>{"111\r", "222\r"}));
  EXPECT_EQ(take(5), std::vector<std::string>{"??prompt"});
}

TEST_F(DeviceManager, ActivationQueuesTheBlockItsGuidNames) {
  EngineSetup s;
  s.blocks = {{1, "[one]"}, {2, "[WELCOME]"}};
  s.guids = {"{ONE}", "{WELCOME}"};
  start(s, true);  // the scripts set the GUID; here the test does
  EXPECT_EQ(host_->slave().slave_activate(), 0) << "no GUID set";
  devmgr_set_activation("{UNKNOWN}");
  EXPECT_EQ(host_->slave().slave_activate(), 0);
  devmgr_set_activation("{WELCOME}");
  devmgr_set_activation(std::string(64, 'G').c_str());  // too long: the previous one stays
  EXPECT_EQ(host_->slave().slave_activate(), 1);
  ASSERT_TRUE(host_->run_until_idle());
  EXPECT_EQ(printed(), "[WELCOME]");
  devmgr_set_activation(nullptr);
  EXPECT_EQ(host_->slave().slave_activate(), 0);
}

// With the jobs waiting to print at their bound (here the host's own
// activations), an input whose trigger's job is refused is answered as one
// that no trigger took: a scan or keyboard input goes back to the host. A
// window answer and an event have no answer; their refusal is logged. Once
// the queue drains, nothing refused prints.
TEST_F(DeviceManager, InputWhoseJobIsRefusedIsAnsweredAsNotTaken) {
  EngineSetup s = scan_setup();
  s.triggers.push_back(tf::with_kind(tkevent, 5, u"SHOW", {tf::after_block(5)}));
  s.triggers.push_back(tf::text(7, u"ARM", {tf::after_block(7)}));
  s.blocks.push_back({5, "[EVENT]"});
  s.blocks.push_back({6, "[WELCOME]"});
  s.blocks.push_back({7, "env.activation_output('{WELCOME}')", "", boDataKindScript});
  s.guids = {"", "", "", "", "", "{WELCOME}"};
  start(s);
  host_->feed(0, receipts::text_line("ARM") + receipts::partial_cut(0));
  ASSERT_TRUE(host_->run_until_idle());
  printed();
  int welcomes = 0;
  auto fill = [&] {
    int n = 0;
    while (n <= CHITQ_MAX_JOBS && host_->slave().slave_activate() == 1) ++n;
    welcomes += n;
    return n;
  };
  ASSERT_EQ(fill(), CHITQ_MAX_JOBS) << "activations are queued until the bound, then answered with 0";
  const auto refusals = [&] {
    size_t n = 0;
    for (const std::string &line : host_->debug_lines())
      n += line.starts_with("Error : receipt.c: Add job refused, 256 jobs waiting to print hold ");
    return n;
  };
  EXPECT_EQ(refusals(), 1u);

  struct Case {
    int kind;
    std::string input, returned;
  };
  const Case cases[] = {
      {1, "4001234567890\r", "4001234567890\r"},
      {6, "4001234567890\r\n", "4001234567890\r\n"},
      {5, "YES\r\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    fill();
    const size_t refused = refusals();
    forget();
    send(c.kind, c.input, false);
    host_->step();  // the input is handled before the filter takes a job
    std::string back;
    for (const std::string &m : take(c.kind)) back += m;
    EXPECT_EQ(back, c.returned);
    EXPECT_EQ(refusals(), refused + 1);
  }
  fill();
  const size_t refused = refusals();
  host_->slave().slave_process_event("SHOW");
  EXPECT_EQ(refusals(), refused + 1);

  ASSERT_TRUE(host_->run_until_idle());
  std::string expected;
  for (int i = 0; i < welcomes; ++i) expected += "[WELCOME]";
  EXPECT_EQ(printed(), expected) << "every job queued printed, none refused did";
}

TEST(DeviceManagerLink, SiteLinkChangesRaiseTheirEvents) {
  EngineSetup s;
  s.triggers = {tf::with_kind(tkevent, 1, u"SYS_NET_UP", {tf::after_block(1)}),
                tf::with_kind(tkevent, 2, u"SYS_NET_DOWN", {tf::after_block(2)})};
  s.blocks = {{1, "[UP]"}, {2, "[DOWN]"}};
  const std::string dir = std::filesystem::temp_directory_path() / ("devmgr_link_" + std::to_string(getpid()) + "/");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(host_messages::write_image(dir, s));
  enginehost::Options options;
  options.data_dir = dir;
  {
    LinkedEngine e(options);
    e.run(2000);
    EXPECT_EQ(e.host().output(1), "") << "the link starts down: no event";
    e.bring_up();
    e.run(2000);
    EXPECT_EQ(e.host().output(1), "[UP]");
    e.answer_pings = false;
    e.run(16000);
    EXPECT_EQ(e.host().output(1), "[UP][DOWN]");
  }
  std::filesystem::remove_all(dir);
}

// Random messages of every kind and length, with bytes that mean something
// to the framing, the commands and the ping.
TEST_F(DeviceManager, RandomHostMessagesNeverBreakTheEngine) {
  EngineSetup s = window_setup();
  s.system.scanner_formats = u"\"SC\"codeT,*";
  s.system.scanner_prefix = "PREFIX";
  s.triggers.push_back(tf::with_kind(tkgeneralscan, 9, u"`\"4\"nT", {tf::after_block(1)}));
  s.params.scan_framing = 6;
  start(s);
  std::mt19937 rng(20261214);
  constexpr char meaningful[] = "\0\r\n\x02\x03 \t\x80\x8b`Z8/$-PINGv4079;?YESabc";
  const std::string alphabet(meaningful, sizeof meaningful - 1);
  const std::string seeds[] = {"PINGv1 ", "/$-SDIAG", "4001234567890", ";99", "SC400123", "YES\r\n"};
  for (int i = 0; i < 2500; ++i) {
    const int kind = static_cast<int>(rng() % 8);
    size_t len = rng() % 4 == 0 ? rng() % 1600 : rng() % 40;
    std::string msg = rng() % 2 ? seeds[rng() % std::size(seeds)] : "";
    while (msg.size() < len) msg.push_back(rng() % 3 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng()));
    send(kind, msg, false);
    host_->step();
  }
  ASSERT_TRUE(host_->run_until_idle());
  forget();
  send(2, "PINGv1");
  EXPECT_EQ(take(2).size(), 1u) << "still answering";
}

}  // namespace
