// The trigger engine over trigger tables mounted in the engine linked into
// this test: the table walk, the search texts, the prerequisites, the
// fired-trigger table and every matcher, on a fixed clock in UTC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/config/config.h"
#include "app/receipt/parser.h"
#include "app/receipt/receipt.h"
#include "app/receipt/trandata.h"
#include "app/road/linebuff.h"
#include "app/trigger/trigfired.h"
#include "app/trigger/trigger.h"
#include "app/trigger/trigprereq.h"
#include "bsp/byteorder.h"
#include "bsp/romfs.h"
#include "bsp/rtc.h"
#include "bsp/slave_if.h"
#include "common/in_process_engine.h"
#include "common/trigger_file.h"
#include "common/wall_clock.h"
#include "imagebuild/imagebuild.h"
#include "support/properties.h"

namespace {

using namespace trigger_file;


rtc_condensed_t condensed(int year, int mon, int mday, int hour, int min) {
  rtc_t t{.sec = 0,
          .min = static_cast<uint8_t>(min),
          .hour = static_cast<uint8_t>(hour),
          .mday = static_cast<uint8_t>(mday),
          .wday = 0,
          .yday = 0,
          .mon = static_cast<uint8_t>(mon),
          .year = static_cast<uint16_t>(year)};
  return rtc_condense(&t);
}

// A wide buffer over its own storage.
struct Text {
  explicit Text(const std::u16string &s) : store(s.size() + 2) {
    wbuffer_setup(&buf, store.data(), static_cast<uint16_t>(store.size()));
    for (char16_t c : s) wbuffer_add(&buf, static_cast<xwchar_t>(c));
  }
  std::vector<xwchar_t> store;
  wbuffer_t buf{};
};

struct Fired {
  uint16_t id;
  int copies;
  bool operator==(const Fired &) const = default;
};
using FiredList = std::vector<Fired>;

std::ostream &operator<<(std::ostream &os, const Fired &f) { return os << "{" << f.id << " x" << f.copies << "}"; }

uint16_t id_of(const uint8_t *rec) {
  triggerrec_t t{};
  return trigger_read(rec, &t) ? t.id : 0xFFFF;
}

class Triggers : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    slave_setparams(slaveparam_t{0, 0, 0, 0});
    setenv("TZ", "UTC", 1);
    rtc_init();
    at(2024, 7, 1, 12, 0);  // a Monday
    rtc_set_wall_clock(fake_wall_clock);
    properties_set("device.role", "-1");
    selectInput(csNormal);
  }
  void TearDown() override {
    romfs_unmount();
    config_load();
    trigger_init();
    rtc_set_wall_clock(nullptr);
  }
  static void at(int year, int mon, int mday, int hour, int min) { fake_now = utc(year, mon, mday, hour, min); }

  void load_bytes(const std::string &trigger_rfs) {
    romfs_unmount();
    image_ = imagebuild::build_image({{"/trigger.rfs", trigger_rfs}});
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
    trigger_init();
    trigger_clear();
    receiptClear();
    resetLineProps();
  }
  void load(const std::vector<Trigger> &triggers) { load_bytes(file(triggers)); }

  // Every trigger that fires on one line, in the order the filter meets them.
  static FiredList on_line(const std::u16string &line, int linesfromcut = 1, int datakind = TRIG_DATA_LINE,
                           bool firstCopy = true, bool isblank = false, RESULTREC *result = nullptr) {
    Text text(line);
    RESULTREC own{};
    RESULTREC *rec = result ? result : &own;
    FiredList out;
    const uint8_t *walk = nexttrigger(nullptr);
    const uint8_t *actions = nullptr;
    const uint8_t *trigger = nullptr;
    int copies = 0;
    while (checklinetriggers(linesfromcut, 1, &text.buf, &actions, &copies, &walk, firstCopy, isblank, rec, &trigger,
                             datakind)) {
      EXPECT_EQ(actions, triggeractions(trigger));
      out.push_back({id_of(trigger), copies});
    }
    if (!result) clearResultRec(&own);
    return out;
  }

  using input_matcher = int (*)(wbuffer_t *, const uint8_t **, RESULTREC *, const uint8_t **, const uint8_t **,
                                int *, bool *);
  // The first trigger an input matcher fires on, or 0; its match position.
  static uint16_t first_on_input(input_matcher m, const std::u16string &input, int *position = nullptr) {
    Text text(input);
    RESULTREC rec{};
    const uint8_t *walk = nexttrigger(nullptr);
    const uint8_t *trigger = nullptr;
    const uint8_t *actions = nullptr;
    int pos = -1;
    bool expression = false;
    const int r = m(&text.buf, &walk, &rec, &trigger, &actions, &pos, &expression);
    clearResultRec(&rec);
    if (position) *position = pos;
    return r ? id_of(trigger) : 0;
  }

  static int firings(uint16_t id) {
    int qty = 0;
    getTrigData(id, &qty, nullptr, nullptr);
    return qty;
  }

  std::string image_;
};

int scanner(wbuffer_t *in, const uint8_t **walk, RESULTREC *rec, const uint8_t **trigger, const uint8_t **actions,
            int *pos, bool *expr) {
  return checkscannerinput(in, false, walk, rec, trigger, actions, pos, expr);
}
int resolved_scan(wbuffer_t *in, const uint8_t **walk, RESULTREC *rec, const uint8_t **trigger,
                  const uint8_t **actions, int *pos, bool *expr) {
  return checkscannerinput(in, true, walk, rec, trigger, actions, pos, expr);
}

// ---- the table ----

TEST_F(Triggers, RecordSizesAndTheWalk) {
  load({timeout(1, {after_block(3)}), line(2, 4, 0, {prereq(1), or_group()}), text(3, u"ABC", {special(saEOP)}),
        with_kind(tknimbrel, 4, u"", {})});
  const uint8_t *r1 = nexttrigger(nullptr);
  ASSERT_EQ(r1, config_trigger());
  EXPECT_EQ(memtriggersize(r1), 27 + 4);
  const uint8_t *r2 = nexttrigger(r1);
  EXPECT_EQ(memtriggersize(r2), 31 + 5);
  const uint8_t *r3 = nexttrigger(r2);
  EXPECT_EQ(memtriggersize(r3), 28 + 6 + 2);
  EXPECT_EQ(triggeractions(r3), r3 + 25 + 1 + 6);
  const uint8_t *r4 = nexttrigger(r3);
  EXPECT_EQ(memtriggersize(r4), 28);
  EXPECT_EQ(nexttrigger(r4), nullptr);
  EXPECT_EQ(trigger_find(3), r3);
  EXPECT_EQ(trigger_find(9), nullptr);

  std::string end_ff = file({text(1, u"A"), text(2, u"B")});
  end_ff[record(text(1, u"A")).size()] = static_cast<char>(TRIGGER_END_MARK);
  load_bytes(end_ff);
  EXPECT_EQ(nexttrigger(nexttrigger(nullptr)), nullptr) << "0xFF ends the table like 0";
  EXPECT_EQ(memtriggersize(config_trigger() + end_ff.size()), -1) << "outside the table";

  load({});
  EXPECT_EQ(nexttrigger(nullptr), nullptr);
}

// Walks look records up in what was prepared from the table; a table loaded
// since (the same size, perhaps at the same place) is read as it now is.
TEST_F(Triggers, ATableLoadedAgainIsReadEvenBeforeItIsPrepared) {
  load({text(1, u"ALPHA"), text(2, u"DELTA")});
  EXPECT_EQ(on_line(u"ALPHA"), (FiredList{{1, 1}}));
  romfs_unmount();
  // The new image in the old one's memory: every pointer and size is the same.
  const std::string next = imagebuild::build_image({{"/trigger.rfs", file({text(3, u"OMEGA"), text(4, u"GAMMA")})}});
  ASSERT_EQ(next.size(), image_.size());
  image_.replace(0, next.size(), next);
  ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
  config_load();
  trigger_clear();
  EXPECT_EQ(on_line(u"ALPHA"), FiredList{});
  EXPECT_EQ(on_line(u"OMEGA GAMMA"), (FiredList{{3, 1}, {4, 1}}));
  EXPECT_EQ(trigger_find(4), nexttrigger(nexttrigger(nullptr)));
}

// A damaged table is read up to its damage and never past the mapped file.
TEST_F(Triggers, DamagedTablesEndTheWalk) {
  const std::string two = file({text(1, u"TOTAL"), text(2, u"TOTAL")}, false);
  const size_t first = record(text(1, u"TOTAL")).size();
  struct Case {
    const char *what;
    std::string bytes;
    FiredList fired;
  };
  std::string long_list = two;
  long_list[first + 25 + 1 + 10] = 100;  // the second record's list claims 100 bytes
  std::string long_text = two;
  long_text[first + 25] = static_cast<char>(200);  // and its search text 200 characters
  std::string bad_kind = two;
  bad_kind[first] = 15;
  const Case cases[] = {
      {"no end record", two, {{1, 1}, {2, 1}}},
      {"a list past the file", long_list, {{1, 1}}},
      {"a search text past the file", long_text, {{1, 1}}},
      {"a kind above 14", bad_kind, {{1, 1}}},
      {"a head cut short", two.substr(0, first + 20), {{1, 1}}},
  };
  for (const Case &c : cases) {
    load_bytes(c.bytes);
    EXPECT_EQ(on_line(u"TOTAL"), c.fired) << c.what;
  }
}

// Every record of the loaded table as the walk meets them, each checked to
// lie whole inside the mapped file, right after the one before, with its
// search text and action list inside itself.
std::vector<const uint8_t *> checked_walk() {
  const uint8_t *const begin = config_trigger();
  const uint8_t *const end = begin + config_trigger_size();
  std::vector<const uint8_t *> records;
  const uint8_t *expected = begin;
  for (const uint8_t *r = nexttrigger(nullptr); r; r = nexttrigger(r)) {
    triggerrec_t t{};
    if (r != expected || !trigger_read(r, &t) || t.size > static_cast<uint32_t>(end - r)) {
      ADD_FAILURE() << "record at " << r - begin << " of " << end - begin << " bytes";
      break;
    }
    const uint8_t *list_end = t.actions + TRIGACTIONS_HEADER_SIZE + get_le16(t.actions);
    EXPECT_TRUE(t.actions >= r + TRIG_DATA_OFFSET && list_end == r + t.size) << "the list ends the record";
    if (t.searchchars) {
      EXPECT_TRUE(t.searchtext > r + TRIG_DATA_OFFSET && t.searchtext + 2 * t.searchchars <= t.actions);
    }
    EXPECT_EQ(memtriggersize(r), static_cast<int>(t.size));
    EXPECT_EQ(triggeractions(r), t.actions);
    records.push_back(r);
    EXPECT_EQ(trigger_find(t.id), *std::find_if(records.begin(), records.end(),
                                                [&](const uint8_t *o) { return id_of(o) == t.id; }));
    expected = r + t.size;
  }
  return records;
}

// Random damage to a table with every kind and item: the walk and every
// matcher stay inside the mapped file and hand out only records of the walk
// (the sanitizer build watches the reads), and the table loaded next answers
// exactly as before: a damaged table leaves nothing behind.
TEST_F(Triggers, MutatedTablesAreReadWithinThemselvesAndLeaveNoTrace) {
  const std::string base = file({
      timeout(1, {prereq(2), or_group(), time_of_day(60, 120), value_range(1, 0)}),
      line(2, 3, 0, {before_block(4), not_prereq(9, 2), day_of_week(0x7F)}),
      text(3, u"TOTAL", {after_block(5), field_length(20, 2), ext_action(eaQtyTransfer, "\x02\x00")}),
      text(4, u"`\"SUB\"amtN", {over_stream(7), period(0, 0)}),
      with_kind(tkgeneralscan, 5, u"12", {special(saFlagDup)}),
      with_kind(tkgeneralkbd, 6, u"K", {}),
      with_kind(tkgeneralmag, 7, u";", {}),
      with_kind(tknimbrel, 8, u"N", {}),
      with_kind(tkevent, 9, u"EV", {}),
  });
  // What every matcher fires on a fixed set of inputs, each firing checked
  // to be a record of the walk with that record's own action list.
  auto answers = [](const std::vector<const uint8_t *> &records) {
    std::vector<FiredList> out;
    auto handed_out = [&](const uint8_t *trigger, const uint8_t *actions) {
      EXPECT_NE(std::find(records.begin(), records.end(), trigger), records.end());
      EXPECT_EQ(actions, triggeractions(trigger));
      return id_of(trigger);
    };
    out.push_back(on_line(u"SUB TOTAL 12.00 EV"));
    out.push_back(on_line(u"EV", 0, TRIG_DATA_EVENT));
    out.push_back(on_line(u"", 3, TRIG_DATA_LINE, true, true));

    RESULTREC product{};
    const xwchar_t label[] = {'d', 0};
    const xwchar_t desc[] = {'T', 'O', 'T', 'A', 'L', 0};
    savefield(desc, 5, label, 0, 0, 0, &product);
    const uint8_t *walk = nexttrigger(nullptr);
    const uint8_t *trig = nullptr;
    const uint8_t *actions = nullptr;
    int copies = 0;
    FiredList products, timers, inputs;
    while (checkproducttriggers(&product, 1, 1, &actions, &copies, &walk, true, false, 1, 0, &trig))
      products.push_back({handed_out(trig, actions), copies});
    clearResultRec(&product);
    uint16_t id = 0;
    walk = nexttrigger(nullptr);
    while (checktimertriggers(&trig, &actions, &copies, &walk, true, &id)) {
      EXPECT_EQ(id, handed_out(trig, actions));
      timers.push_back({id, copies});
    }
    for (input_matcher m : {scanner, resolved_scan, checknimbrelinput, checkkeyboardinput, checkmagcardinput})
      inputs.push_back({first_on_input(m, u"12 K ; N"), 0});
    for (const uint8_t *r : records) processPreReq(triggeractions(r), 4);
    out.insert(out.end(), {products, timers, inputs});
    for (const FiredList &fired : out)
      for (const Fired &f : fired) EXPECT_NE(f.id, 0xFFFF) << "a record of the table";
    return out;
  };

  load_bytes(base);
  const std::vector<FiredList> clean = answers(checked_walk());
  ASSERT_EQ(clean, (std::vector<FiredList>{{{3, 1}}, {{9, 1}}, {{2, 1}}, {}, {{1, 1}}, {{5, 0}, {0, 0}, {0, 0}, {6, 0}, {0, 0}}}))
      << "lines, events, a blank line, products, time-outs and the five inputs";

  std::mt19937 rng(20240701);
  for (int round = 0; round < 1500 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string bytes = base;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    if (round % 3 == 0) bytes.resize(rng() % (bytes.size() + 1));
    load_bytes(bytes);
    answers(checked_walk());
    load_bytes(base);
    EXPECT_EQ(answers(checked_walk()), clean);
  }
}

// ---- search texts ----

TEST_F(Triggers, SearchTextsByMatcher) {
  struct Case {
    uint8_t kind;
    std::u16string search;
    std::u16string input;
    bool fires;
    int position;  // of an input trigger's plain match
  };
  const Case cases[] = {
      {tktext, u"TOTAL", u"Sub total 12.00", true, -1},
      {tktext, u"total", u"SUB TOTAL", true, -1},
      {tktext, u"TOTAL", u"TOTA", false, -1},
      {tktext, u"", u"anything", false, -1},
      {tktext, u"[", u"{", false, -1},                    // only A-Z fold: 0x5B is not 0x7B
      {tktext, u"\u00C4", u"\u00E4", false, -1},          // nor letters beyond ASCII
      {tktext, u"@", u"`", false, -1},
      {tktext, u"`", u"any line at all", true, -1},       // an empty pattern list
      {tktext, u"`\"TOTAL\"amtN", u"  total   12.50", true, -1},
      {tktext, u"`\"TOTAL\"amtN", u"SUBTOTAL 12.50", false, -1},
      {tkgeneralscan, u"TOTAL", u"Sub total 12.00", false, -1},
      {tkgeneralscan, u"TOTAL", u"total 12.00", true, 0},
      {tkvoucherscan, u"98", u"9876", true, 0},
      {tkloyaltyscan, u"98", u"19876", false, -1},
      {tkgeneralkbd, u"CARD", u"my card", true, 3},
      {tkgeneralmag, u";12", u";1234=", true, 0},
      {tkloyaltymag, u"12", u";1234=", false, -1},
      {tknimbrel, u"PAY", u"pay 5", true, 0},
  };
  for (const Case &c : cases) {
    load({with_kind(c.kind, 10, c.search, {after_block(1)})});
    int position = -1;
    bool fired = false;
    switch (c.kind) {
      case tktext:
        fired = !on_line(c.input).empty();
        break;
      case tkgeneralkbd:
        fired = first_on_input(checkkeyboardinput, c.input, &position) == 10;
        break;
      case tkgeneralmag:
      case tkloyaltymag:
        fired = first_on_input(checkmagcardinput, c.input, &position) == 10;
        break;
      case tknimbrel:
        fired = first_on_input(checknimbrelinput, c.input, &position) == 10;
        break;
      default:
        fired = first_on_input(scanner, c.input, &position) == 10;
    }
    const std::string what(c.search.begin(), c.search.end());
    EXPECT_EQ(fired, c.fires) << "kind " << int(c.kind) << " '" << what << "'";
    if (c.fires && c.kind != tktext) {
      EXPECT_EQ(position, c.position) << what;
      firedtrigger_t e{};
      ASSERT_TRUE(trigger_fired_entry(hastriggerfired(10), &e));
      EXPECT_EQ(e.line, -1);
      EXPECT_EQ(e.text, 0);
    }
  }
}

TEST_F(Triggers, InputKindsAndSelectedSource) {
  load({with_kind(tkvoucherscan, 1, u"A"), with_kind(tkresolved, 2, u"A"), with_kind(tkloyaltykbd, 3, u"A"),
        with_kind(tkgeneralmag, 4, u"A"), with_kind(tknimbrel, 5, u"A")});
  EXPECT_EQ(first_on_input(scanner, u"A"), 1);
  EXPECT_EQ(first_on_input(resolved_scan, u"A"), 2);
  EXPECT_EQ(first_on_input(checkkeyboardinput, u"A"), 3);
  EXPECT_EQ(first_on_input(checkmagcardinput, u"A"), 4);
  EXPECT_EQ(first_on_input(checknimbrelinput, u"A"), 5);
  EXPECT_TRUE(on_line(u"A").empty()) << "input kinds never fire on a line";
  selectInput(csReprint);
  EXPECT_EQ(first_on_input(scanner, u"A"), 0) << "no input triggers while a stored receipt is read";
  selectInput(csNormal);
}

TEST_F(Triggers, PatternCapturesGoToTheReceiptFields) {
  load({text(1, u"`\"TOTAL\"amtN", {after_block(1)})});
  trandata_clear();
  RESULTREC rec{};
  Text line(u"TOTAL 42.10");
  const uint8_t *walk = nexttrigger(nullptr);
  const uint8_t *actions = nullptr;
  const uint8_t *trigger = nullptr;
  int copies = 0;
  ASSERT_EQ(checklinetriggers(1, 1, &line.buf, &actions, &copies, &walk, true, false, &rec, &trigger, 0), 1);
  const xwchar_t amt[] = {'a', 'm', 't', 0};
  EXPECT_NE(findfield(&rec, amt), nullptr) << "the caller gets the captures with the trigger";
  clearResultRec(&rec);
  ASSERT_NE(trandata_utf8_get_utf8("amt", 0), nullptr);
  EXPECT_STREQ(trandata_utf8_get_utf8("amt", 0), "42.10");
}

// The quick tests ahead of the pattern parser must not change what matches:
// every pattern against every line gives what parsetext gives on its own.
TEST_F(Triggers, PatternTriggersMatchExactlyAsTheParser) {
  const std::u16string patterns[] = {
      u"\"TOTAL\"amtN",         u"*\"COUPON 7\"*",       u"'SUB'\"TOTAL\"amtF",  u"\"SUB|BAL\"*",
      u"\"A\\|B\"*",            u"\"^Total^\"*",         u"\" TOTAL\"*",         u"*\"TOTAL\"*~\"VOID\"*",
      u"\"X||Y\"*",             u"\"\\\"Q\"*",           u"qtyI\"X\"desc*amtN",  u"*\"each\"",
      u"\"unterminated",        u"\"\"*",                u"*'TOTAL'",
  };
  const std::u16string lines[] = {
      u"TOTAL 12.50",  u"Sub total 12.50", u"SUBTOTAL 1,234.50", u"  2 X JUICE   3.10", u"A|B rest",
      u"B rest",       u"Total due",       u"total due",         u"COUPON 7 off",      u"VOID TOTAL",
      u"\"Q here",     u"Y",               u"price each",        u"",                  u"BAL 3",
  };
  for (const std::u16string &p : patterns) {
    load({text(1, u"`" + p, {after_block(1)})});
    for (const std::u16string &l : lines) {
      std::vector<xwchar_t> line(l.begin(), l.end());
      line.push_back(0);
      std::vector<xwchar_t> list(p.begin(), p.end());
      list.push_back(0);
      RESULTREC rec{};
      const bool parser = parsetext(line.data(), list.data(), 0, &rec) != 0;
      clearResultRec(&rec);
      trigger_clear();
      EXPECT_EQ(!on_line(l).empty(), parser)
          << std::string(p.begin(), p.end()) << " on " << std::string(l.begin(), l.end());
    }
  }
}

// ---- line, text and event triggers ----

TEST_F(Triggers, OncePerReceiptUntilTheTableIsCleared) {
  load({Trigger{.kind = tktext, .id = 1, .options = TRIG_OPT_ONCE, .text = u"TOTAL"}, text(2, u"TOTAL")});
  EXPECT_EQ(on_line(u"Sub total 1.00"), (FiredList{{1, 1}, {2, 1}}));
  EXPECT_EQ(on_line(u"TOTAL 2.00", 2), (FiredList{{2, 1}}));
  EXPECT_EQ(firings(2), 2);
  trigger_clear();
  EXPECT_EQ(on_line(u"TOTAL 3.00", 3), (FiredList{{1, 1}, {2, 1}}));
}

TEST_F(Triggers, WhichKindsEachDataKindExamines) {
  load({text(1, u"EV"), with_kind(tkevent, 2, u"EV"),
        Trigger{.kind = tktext, .id = 3, .options = TRIG_OPT_ALL_COPIES, .text = u"EV"},
        Trigger{.kind = tktext, .id = 4, .options = TRIG_OPT_PRODUCT | TRIG_OPT_ALL_COPIES, .text = u"EV"},
        Trigger{.kind = tktext, .id = 5, .options = TRIG_OPT_BLANK_OR_PRODUCTS, .text = u"EV"}});
  struct Case {
    int linesfromcut;
    int datakind;
    bool firstCopy;
    FiredList fired;
  };
  const Case cases[] = {
      {1, TRIG_DATA_LINE, true, {{1, 1}, {3, 1}}},
      {1, TRIG_DATA_FEEDBACK, true, {{1, 1}, {3, 1}}},
      {0, TRIG_DATA_LINE, true, {}},
      {1, TRIG_DATA_EVENT, true, {{2, 1}}},
      {0, TRIG_DATA_EVENT, true, {{2, 1}}},
      {-1, TRIG_DATA_EVENT, true, {{2, 1}}},
      {1, 7, true, {{1, 1}, {2, 1}, {3, 1}}},
      {0, 7, true, {}},
      {1, TRIG_DATA_LINE, false, {{3, 1}}},  // later copies: only 0x0200
  };
  for (const Case &c : cases) {
    trigger_clear();
    EXPECT_EQ(on_line(u"EV", c.linesfromcut, c.datakind, c.firstCopy), c.fired)
        << c.linesfromcut << "/" << c.datakind << "/" << c.firstCopy;
  }
}

TEST_F(Triggers, LineTriggersByPosition) {
  load({line(1, 2), line(2, 999), line(3, 998), line(4, 3, 7),
        Trigger{.kind = tkline, .id = 5, .options = TRIG_OPT_BLANK_OR_PRODUCTS, .linenum = 2}, text(7, u"MARK")});
  EXPECT_EQ(on_line(u"x", 2), (FiredList{{1, 1}}));
  EXPECT_EQ(on_line(u"", 2, TRIG_DATA_LINE, true, true), (FiredList{{1, 1}, {5, 1}}));
  EXPECT_EQ(on_line(u"x", -1), (FiredList{{2, 1}}));
  EXPECT_EQ(on_line(u"x", -2), (FiredList{{3, 1}}));
  firedtrigger_t e{};
  ASSERT_TRUE(trigger_fired_entry(hastriggerfired(2), &e));
  EXPECT_EQ(e.line, 999);
  EXPECT_EQ(on_line(u"x", 2, TRIG_DATA_FEEDBACK), FiredList{}) << "line triggers only for receipt lines";

  // Three lines after the line on which trigger 7 fired.
  EXPECT_EQ(on_line(u"x", 8), FiredList{}) << "7 has not fired";
  EXPECT_EQ(on_line(u"MARK", 10), (FiredList{{7, 1}}));
  EXPECT_EQ(on_line(u"x", 12), FiredList{});
  EXPECT_EQ(on_line(u"x", 13), (FiredList{{4, 1}}));
}

TEST_F(Triggers, LineTriggerNotOnADuplicateReceipt) {
  load({Trigger{.kind = tkline, .id = 1, .options = TRIG_OPT_NOT_DUPLICATE, .linenum = 1}, line(2, 1)});
  for (char c : std::string("abc")) receiptAdd(static_cast<uint8_t>(c));
  receiptMarkComplete();
  for (char c : std::string("abc")) receiptAdd(static_cast<uint8_t>(c));
  ASSERT_TRUE(receiptIsDuplicate());  // the default configuration tests the receipt's text
  EXPECT_EQ(on_line(u"x", 1), (FiredList{{2, 1}}));
  receiptAdd('X');
  EXPECT_EQ(on_line(u"x", 1), (FiredList{{1, 1}, {2, 1}}));
}

// ---- prerequisites ----

TEST_F(Triggers, PrerequisiteGroups) {
  struct Case {
    const char *what;
    std::vector<Item> list;
    std::vector<std::pair<uint16_t, int>> fired;  // trigger, firings
    bool holds;
  };
  const Case cases[] = {
      {"empty list", {}, {}, true},
      {"blocks only", {after_block(1), special(saEOP)}, {}, true},
      {"5 or 6, neither", {prereq(5), or_group(), prereq(6)}, {}, false},
      {"5 or 6, 5", {prereq(5), or_group(), prereq(6)}, {{5, 1}}, true},
      {"5 or 6, 6", {prereq(5), or_group(), prereq(6)}, {{6, 1}}, true},
      {"5 then a bare or", {prereq(5), or_group()}, {}, true},
      {"count not reached", {prereq(5, 3)}, {{5, 2}}, false},
      {"count reached", {prereq(5, 3)}, {{5, 3}}, true},
      {"not fired twice", {not_prereq(5, 2)}, {{5, 1}}, true},
      {"not fired twice, but did", {not_prereq(5, 2)}, {{5, 2}}, false},
      {"5 and 6", {prereq(5), prereq(6)}, {{5, 1}}, false},
      {"a failed group then a bare one", {prereq(5), or_group(), after_block(1)}, {}, true},
      {"a failed group then an empty or", {prereq(5), or_group(), or_group()}, {}, true},
      {"invalid code 5", {prereq(5), raw("\x05")}, {{5, 1}}, false},
      {"invalid code 13", {raw("\x0d")}, {}, false},
      {"an item cut by the list end", {raw("\x03\x05")}, {{5, 1}}, false},
      {"an extended item past the list", {raw(std::string("\x08\x09\x00\x01", 4))}, {}, false},
      {"unknown extended code", {ext_prereq(42, "zz")}, {}, true},
      {"short time-of-day data", {ext_prereq(erTimeOfDay, "\x01")}, {}, false},
  };
  for (const Case &c : cases) {
    load({text(1, u"T", c.list)});
    for (auto [id, n] : c.fired) forceQty(id, n, 0);
    EXPECT_EQ(processPreReq(triggeractions(nexttrigger(nullptr)), 0), c.holds) << c.what;
  }
}

TEST_F(Triggers, TimeOfDayAcrossMidnightAndOtherExtendedTests) {
  struct Case {
    const char *what;
    Item item;
    int hour, min;
    int fieldlen;
    bool holds;
  };
  const Case cases[] = {
      {"22-02 at 23:30", time_of_day(1320, 120), 23, 30, 0, true},
      {"22-02 at 01:00", time_of_day(1320, 120), 1, 0, 0, true},
      {"22-02 at 12:00", time_of_day(1320, 120), 12, 0, 0, false},
      {"22-02 at 02:00", time_of_day(1320, 120), 2, 0, 0, true},
      {"22-02 at 02:01", time_of_day(1320, 120), 2, 1, 0, false},
      {"08-17 at 08:00", time_of_day(480, 1020), 8, 0, 0, true},
      {"08-17 at 17:01", time_of_day(480, 1020), 17, 1, 0, false},
      {"08-17 at 07:59", time_of_day(480, 1020), 7, 59, 0, false},
      {"Monday", day_of_week(1 << 1), 12, 0, 0, true},
      {"Sunday only", day_of_week(1 << 0), 12, 0, 0, false},
      {"every day", day_of_week(0x7F), 12, 0, 0, true},
      {"in the period", period(condensed(2024, 6, 1, 0, 0), condensed(2024, 8, 1, 0, 0)), 12, 0, 0, true},
      {"after the period", period(condensed(2024, 6, 1, 0, 0), condensed(2024, 7, 1, 11, 59)), 12, 0, 0, false},
      {"open period", period(condensed(2024, 7, 1, 12, 0), 0), 12, 0, 0, true},
      {"value 0 from 0", value_range(0, 0), 12, 0, 0, true},
      {"value 0 from 1", value_range(1, 0), 12, 0, 0, false},
      {"value -5 to 5", value_range(-5, 5), 12, 0, 0, true},
      {"length 8 in 8-13", field_length(13, 8), 12, 0, 8, true},
      {"length 13 in 8-13", field_length(13, 8), 12, 0, 13, true},
      {"length 7 in 8-13", field_length(13, 8), 12, 0, 7, false},
      {"length 14 in 8-13", field_length(13, 8), 12, 0, 14, false},
      {"no bounds", field_length(0, 0), 12, 0, 99, true},
  };
  for (const Case &c : cases) {
    load({text(1, u"T", {c.item})});
    at(2024, 7, 1, c.hour, c.min);
    trigger_read_clock();
    EXPECT_EQ(extprerequisites(nexttrigger(nullptr), c.fieldlen), c.holds) << c.what;
  }
}

TEST_F(Triggers, TextTriggerOnlyAtNightByItsClockItem) {
  load({text(1, u"TOTAL", {time_of_day(1320, 120)})});
  at(2024, 7, 1, 23, 30);
  EXPECT_EQ(on_line(u"TOTAL"), (FiredList{{1, 1}}));
  at(2024, 7, 2, 12, 0);
  EXPECT_EQ(on_line(u"TOTAL"), FiredList{});
}

TEST_F(Triggers, ValidityPeriodAndPositionAfterBlankOrSeparator) {
  load({Trigger{.kind = tktext, .id = 1, .validfrom = condensed(2024, 7, 1, 0, 0), .text = u"T"},
        Trigger{.kind = tktext, .id = 2, .validfrom = condensed(2024, 1, 1, 0, 0),
                .validto = condensed(2024, 6, 30, 0, 0), .text = u"T"},
        Trigger{.kind = tktext, .id = 3, .options = TRIG_OPT_AFTER_BLANK | TRIG_OPT_ONCE, .text = u"T"},
        Trigger{.kind = tktext, .id = 4, .options = TRIG_OPT_AFTER_SEPARATOR, .text = u"T"},
        Trigger{.kind = tktext, .id = 5, .options = TRIG_OPT_POSITION, .text = u"T"}});
  EXPECT_EQ(on_line(u"T"), (FiredList{{1, 1}}));
  saveLineProps(false, true);  // a separator
  EXPECT_EQ(on_line(u"T"), (FiredList{{1, 1}, {4, 1}, {5, 1}}));
  saveLineProps(true, false);  // then blank lines keep it
  EXPECT_EQ(on_line(u"T"), (FiredList{{1, 1}, {3, 1}, {4, 1}, {5, 1}}));
  saveLineProps(false, false);
  EXPECT_EQ(on_line(u"T"), (FiredList{{1, 1}}));
  saveLineProps(true, false);  // a blank line alone
  EXPECT_EQ(on_line(u"T"), (FiredList{{1, 1}, {4, 1}, {5, 1}}));
  at(2023, 12, 31, 23, 0);
  EXPECT_EQ(on_line(u"T"), (FiredList{{4, 1}, {5, 1}}));
  at(2024, 3, 1, 0, 0);
  EXPECT_EQ(on_line(u"T"), (FiredList{{2, 1}, {4, 1}, {5, 1}}));
}

TEST_F(Triggers, SeparatorLines) {
  const std::pair<std::u16string, bool> cases[] = {
      {u"----------", true},    {u"  ------  ", true},   {u"---===", false},      {u"", false},
      {u"      ", false},       {u"-----", false},       {u"------", true},       {u"---1------", false},
      {u"-=*-=*-=*-=*-=*-=*", true}, {u"-=*+-=*+-=*+-=*+-=*+-=*+", false},
      {u"\u012D-----", true},  // 0x12D and '-' share the low byte 0x2D
  };
  for (const auto &[text, sep] : cases) {
    Text t(text);
    EXPECT_EQ(lineseparator(&t.buf), sep) << std::string(text.begin(), text.end());
  }
}

// The separator test as it was first written: a count for every low byte.
bool separator_by_table(const std::u16string &text) {
  uint16_t counts[256] = {};
  int distinct = 0;
  int nonspace = 0;
  for (char16_t ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == ' ') continue;
    if (c >= '0' && c <= '9') return false;
    if (counts[c]++ == 0 && ++distinct > SEPARATOR_MAX_DISTINCT) return false;
    ++nonspace;
  }
  return distinct > 0 && nonspace > SEPARATOR_RUN_PER_CHAR * distinct;
}

TEST_F(Triggers, SeparatorLinesAgreeWithTheCountTable) {
  // Few characters, so that lines near every limit come up often.
  const char16_t alphabet[] = {u' ', u'-', u'=', u'*', u'+', u'7', u'\u012D', u'\u0A2A', u'A'};
  std::mt19937 rng(30);
  for (int round = 0; round < 5000; ++round) {
    std::u16string text;
    const int len = static_cast<int>(rng() % 40);
    const int letters = 1 + static_cast<int>(rng() % std::size(alphabet));
    for (int i = 0; i < len; ++i) text += alphabet[rng() % letters];
    Text t(text);
    ASSERT_EQ(lineseparator(&t.buf), separator_by_table(text)) << "round " << round;
  }
}

TEST_F(Triggers, DeviceRoleMask) {
  load({Trigger{.kind = tktext, .id = 1, .switches = 0x0004, .text = u"T"},
        Trigger{.kind = tktext, .id = 2, .switches = 0x0002, .text = u"T"}});
  properties_set("device.role", "3");
  trigger_init();
  EXPECT_EQ(on_line(u"T"), (FiredList{{2, 1}}));
  properties_remove("device.role");
  trigger_init();
  EXPECT_EQ(on_line(u"T"), (FiredList{{1, 1}, {2, 1}}));
}

// ---- copies and the fired-trigger table ----

TEST_F(Triggers, ReferredCopies) {
  load({Trigger{.kind = tktext, .id = 1, .referid = 9, .text = u"T"}, text(2, u"T"),
        Trigger{.kind = tktimeout, .id = 3, .referid = 9}});
  EXPECT_EQ(on_line(u"T"), (FiredList{{2, 1}})) << "9 has not fired: 1 yields nothing, the walk goes on";
  EXPECT_EQ(firings(1), 1) << "the firing is still recorded";
  struct Case {
    int firings;
    int copies;
  };
  for (const Case c : {Case{3, 3}, Case{255, 255}, Case{256, 255}, Case{1000, 255}, Case{-4, 0}}) {
    forceQty(9, c.firings, 0);
    const FiredList expected = c.copies ? FiredList{{1, c.copies}, {2, 1}} : FiredList{{2, 1}};
    EXPECT_EQ(on_line(u"T"), expected) << c.firings;
    const uint8_t *walk = nexttrigger(nullptr);
    const uint8_t *trig = nullptr;
    const uint8_t *actions = nullptr;
    int copies = 0;
    uint16_t id = 0;
    EXPECT_EQ(checktimertriggers(&trig, &actions, &copies, &walk, true, &id), c.copies ? 1 : 0);
    if (c.copies) {
      EXPECT_EQ(copies, c.copies);
    }
  }
}

TEST_F(Triggers, FiredTableHoldsAtMost128Triggers) {
  std::vector<Trigger> many;
  for (uint16_t id = 1; id <= 130; ++id) many.push_back(text(id, u"X"));
  load(many);
  const FiredList fired = on_line(u"X");
  EXPECT_EQ(fired.size(), 130u) << "triggers beyond the table still fire";
  EXPECT_EQ(trigger_fired_count(), TRIGGER_FIRED_MAX);
  EXPECT_EQ(hastriggerfired(128), 127);
  EXPECT_EQ(hastriggerfired(129), -1);
  addQty(500, 1, 1);
  forceQty(501, 1, 1);
  EXPECT_EQ(trigger_fired_count(), TRIGGER_FIRED_MAX);
  on_line(u"X", 2);
  EXPECT_EQ(firings(1), 2);
}

TEST_F(Triggers, QuantitiesAndClearingHalves) {
  load({text(1, u"T"), with_kind(tkgeneralscan, 2, u"S"), timeout(3)});
  on_line(u"T", 4);
  addQty(1, 5, 100);  // on a fired entry
  addQty(2, 2, 30);   // an asynchronous trigger not yet fired
  forceQty(3, 7, 9);  // a time-out trigger, not asynchronous
  addQty(99, 1, 1);   // not in the table
  int qty = 0, contrib = 0;
  int32_t value = 0;
  getTrigData(1, &qty, &value, &contrib);
  EXPECT_EQ(std::tuple(qty, value, contrib), std::tuple(6, 100, 5));
  getTrigData(42, &qty, &value, &contrib);
  EXPECT_EQ(std::tuple(qty, value, contrib), std::tuple(0, 0, 0));
  firedtrigger_t e{};
  ASSERT_TRUE(trigger_fired_entry(hastriggerfired(2), &e));
  EXPECT_EQ(std::tuple(e.line, e.text, e.firings, e.contribs), std::tuple(-1, TRIGGER_TEXT_ASYNC, 2, 2));
  ASSERT_TRUE(trigger_fired_entry(hastriggerfired(3), &e));
  EXPECT_EQ(std::tuple(e.line, int(e.text), e.firings, e.value), std::tuple(0, 0, 7, 9));
  ASSERT_TRUE(trigger_fired_entry(hastriggerfired(99), &e));
  EXPECT_EQ(e.line, 0);
  forceQty(1, 2, 3);
  getTrigData(1, &qty, &value, &contrib);
  EXPECT_EQ(std::tuple(qty, value, contrib), std::tuple(2, 3, 2));
  EXPECT_TRUE(testtrigger(1, 2));
  EXPECT_FALSE(testtrigger(1, 3));
  EXPECT_FALSE(testtrigger(42, 0));

  const auto ids = [] {
    std::vector<uint16_t> out;
    firedtrigger_t f{};
    for (int i = 0; trigger_fired_entry(i, &f); ++i) out.push_back(f.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<uint16_t>{1, 2, 3, 99}));
  first_on_input(scanner, u"S");
  EXPECT_EQ(firings(2), 3) << "an input adds to its entry";
  clearNonPrintTriggers();
  EXPECT_EQ(ids(), (std::vector<uint16_t>{1, 3, 99}));
  addQty(2, 1, 0);
  triggerfired(-1, 7, -5, 0, 1, 0);
  clearPrintTriggers();
  EXPECT_EQ(ids(), (std::vector<uint16_t>{2, 7}));
}

// ---- time-out and product triggers ----

TEST_F(Triggers, TimeoutTriggersSkipInvalidOnes) {
  load({Trigger{.kind = tktimeout, .id = 1, .validto = condensed(2024, 1, 1, 0, 0)}, text(5, u"T"), timeout(2),
        Trigger{.kind = tktimeout, .id = 3, .options = TRIG_OPT_ALL_COPIES}});
  const uint8_t *walk = nexttrigger(nullptr);
  const uint8_t *trig = nullptr;
  const uint8_t *actions = nullptr;
  int copies = 0;
  uint16_t id = 0;
  ASSERT_EQ(checktimertriggers(&trig, &actions, &copies, &walk, true, &id), 1);
  EXPECT_EQ(id_of(trig), 2);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(hastriggerfired(2), -1) << "time-outs are not recorded";
  walk = nexttrigger(nullptr);
  ASSERT_EQ(checktimertriggers(&trig, &actions, &copies, &walk, false, &id), 1);
  EXPECT_EQ(id_of(trig), 3);
  EXPECT_EQ(checktimertriggers(&trig, &actions, &copies, &walk, false, &id), 0);
}

TEST_F(Triggers, ProductTriggersMatchTheirField) {
  load({Trigger{.kind = tktext, .id = 1, .options = TRIG_OPT_PRODUCT, .text = u"juice"},
        Trigger{.kind = tktext, .id = 2, .options = TRIG_OPT_PRODUCT | TRIG_OPT_STOCK_FIELD, .text = u"4711"},
        Trigger{.kind = tktext, .id = 3, .options = TRIG_OPT_PRODUCT, .text = u"`\"ORANGE\"rest*"},
        text(4, u"JUICE")});
  const auto products = [](const std::u16string &desc, const std::u16string &stock) {
    RESULTREC rec{};
    const xwchar_t d[] = {'d', 0};
    const xwchar_t s[] = {'s', 0};
    std::vector<xwchar_t> dv(desc.begin(), desc.end()), sv(stock.begin(), stock.end());
    dv.push_back(0);
    sv.push_back(0);
    int at = 0;
    if (!desc.empty()) savefield(dv.data(), int(desc.size()), d, 0, 0, at++, &rec);
    if (!stock.empty()) savefield(sv.data(), int(stock.size()), s, 0, 0, at++, &rec);
    FiredList out;
    const uint8_t *walk = nexttrigger(nullptr);
    const uint8_t *trig = nullptr;
    const uint8_t *actions = nullptr;
    int copies = 0;
    while (checkproducttriggers(&rec, 3, 3, &actions, &copies, &walk, true, false, 2, 350, &trig))
      out.push_back({id_of(trig), copies});
    clearResultRec(&rec);
    return out;
  };
  trandata_clear();
  EXPECT_EQ(products(u"ORANGE JUICE 1L", u"4711"), (FiredList{{1, 1}, {2, 1}, {3, 1}}));
  int qty = 0, contrib = 0;
  int32_t value = 0;
  getTrigData(1, &qty, &value, &contrib);
  EXPECT_EQ(std::tuple(qty, value), std::tuple(2, 350)) << "firings count the quantity";
  EXPECT_STREQ(trandata_utf8_get_utf8("rest", 0), "JUICE 1L");
  EXPECT_EQ(products(u"", u"4711"), (FiredList{{2, 1}})) << "no description field";
  EXPECT_EQ(on_line(u"ORANGE JUICE", 1), (FiredList{{4, 1}})) << "product triggers never fire on lines";
}

}  // namespace
