// Transaction fields, persistent fields kept by the host, the print-job queue
// and the printed lines of a receipt, inside the engine linked into this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/receipt/chit.h"
#include "app/receipt/receipt.h"
#include "app/receipt/trandata.h"
#include "app/receipt/tranlines.h"
#include "bsp/byteorder.h"
#include "common/in_process_engine.h"

namespace {

using u16 = std::u16string;

const xwchar_t *w(const u16 &s) { return reinterpret_cast<const xwchar_t *>(s.c_str()); }
u16 wide(const xwchar_t *s) { return s ? u16(reinterpret_cast<const char16_t *>(s)) : u"<null>"; }
std::string text(const char *s) { return s ? s : "<null>"; }

// Every instance of name in table, joined by ",".
std::string instances(const vtable_t *table, const char *name) {
  std::string out;
  for (int i = 0; const char *v = vtable_get_utf8(table, name, i); ++i) out.append(i ? "," : "").append(v);
  return out;
}

int count_of(const vtable_t *table, const char *name) {
  int n = 0;
  while (vtable_get_utf8(table, name, n)) ++n;
  return n;
}

size_t live_blocks_tagged(std::string_view prefix) {
  size_t n = 0;
  for (const auto &[ptr, tag] : in_process_engine().live_blocks())
    if (tag.starts_with(prefix)) ++n;
  return n;
}

class Trandata : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    trandata_init();
  }
  void TearDown() override { trandata_clear(); }
};

TEST_F(Trandata, WritesByFlavourAndTable) {
  struct Case {
    const char *what;
    void (*write)();
    const char *script;   // instances in the transaction table
    const char *receipt;  // instances in the printed-receipt table
  };
  const Case cases[] = {
      {"set replaces the first instance",
       [] {
         for (const char *v : {"1", "2", "3"}) trandata_put_utf8_utf8("f", v, false, false, -1);
       },
       "3", ""},
      {"multi with -1 adds",
       [] {
         for (const char *v : {"1", "2", "3"}) trandata_put_utf8_utf8("f", v, false, true, -1);
       },
       "1,2,3", ""},
      {"multi with an index sets that instance",
       [] {
         for (const char *v : {"1", "2"}) trandata_put_utf8_utf8("f", v, false, true, -1);
         trandata_put_utf8_utf8("f", "x", false, true, 1);
         trandata_put_utf8_utf8("f", "y", false, true, 7);  // no such instance: appended
       },
       "1,x,y", ""},
      {"no value removes the index-th instance",
       [] {
         for (const char *v : {"1", "2", "3"}) trandata_put_utf8_utf8("f", v, false, true, -1);
         trandata_put_utf8_utf8("f", nullptr, false, false, 1);
       },
       "1,3", ""},
      {"no value with -1 removes every instance",
       [] {
         for (const char *v : {"1", "2"}) trandata_put_utf8_utf8("f", v, false, true, -1);
         trandata_put_utf8_utf8("f", nullptr, false, false, -1);
       },
       "", ""},
      {"receipt fields go to the other table",
       [] {
         trandata_put_utf8_utf8("f", "r", true, false, -1);
         trandata_put_utf8_wchar("f", w(u"\u20ac"), true, true);
       },
       "", "r,\u20ac"},
      {"UTF-16 name and value",
       [] {
         trandata_put_wchar_wchar(w(u"f"), w(u"a"), false, true);
         trandata_put_wchar_wchar(w(u"f"), w(u"b"), false, true);
         trandata_put_wchar_wchar(w(u"f"), w(u"c"), false, false);
       },
       "c,b", ""},
      {"UTF-16 name, UTF-8 value, then removal",
       [] {
         trandata_put_wchar_utf8(w(u"f"), "a", false, true);
         trandata_put_wchar_utf8(w(u"f"), "b", false, true);
         trandata_put_wchar_utf8(w(u"f"), "c", false, false);
         trandata_put_wchar_utf8(w(u"f"), nullptr, false, false);
       },
       "b", ""},
      {"UTF-8 name, no UTF-16 value removes instance 0",
       [] {
         trandata_put_utf8_wchar("f", w(u"a"), false, true);
         trandata_put_utf8_wchar("f", w(u"b"), false, true);
         trandata_put_utf8_wchar("f", nullptr, false, true);
       },
       "b", ""},
      {"empty values and names are not stored",
       [] {
         trandata_put_utf8_utf8("f", "", false, true, -1);
         trandata_put_wchar_wchar(w(u""), w(u"v"), false, true);
         trandata_put_wchar_utf8(nullptr, "v", false, true);
       },
       "", ""},
  };
  for (const Case &c : cases) {
    trandata_clear();
    c.write();
    EXPECT_EQ(instances(trandata_asynch_fields(), "f"), c.script) << c.what;
    EXPECT_EQ(instances(trandata_printed_fields(), "f"), c.receipt) << c.what;
    EXPECT_EQ(vtable_size(trandata_asynch_fields()) + vtable_size(trandata_printed_fields()),
              count_of(trandata_asynch_fields(), "f") + count_of(trandata_printed_fields(), "f"))
        << c.what << ": no field under another name";
  }
}

// A UTF-16 name is stored under its UTF-8 form whatever its length and
// characters, and leaves no block of its own behind.
TEST_F(Trandata, WideNamesAreStoredUnderTheirUtf8Form) {
  struct Case {
    u16 name;
    std::string key;
  };
  const Case cases[] = {
      {u"jrnl.d", "jrnl.d"},
      {u"tilde~", "tilde~"},
      {u"del\x7f", "del\x7f"},
      {u"caf\u00e9", "caf\xc3\xa9"},
      {u"\u20ac", "\xe2\x82\xac"},
      {u"\uffff", "\xef\xbf\xbf"},
      {u16(63, 'n'), std::string(63, 'n')},
      {u16(64, 'n'), std::string(64, 'n')},
      {u16(62, 'n') + u"\u00e9", std::string(62, 'n') + "\xc3\xa9"},
      {u16(300, 'n'), std::string(300, 'n')},
  };
  const size_t blocks = live_blocks_tagged("app/receipt/trandata");
  for (const Case &c : cases) {
    trandata_clear();
    trandata_put_wchar_wchar(w(c.name), w(u"v"), true, true);
    trandata_put_wchar_wchar(w(c.name), w(u"w"), true, false);
    EXPECT_EQ(instances(trandata_printed_fields(), c.key.c_str()), "w") << c.key;
    EXPECT_EQ(vtable_size(trandata_printed_fields()), 1) << c.key;
    EXPECT_EQ(live_blocks_tagged("app/receipt/trandata"), blocks) << c.key;
  }
  trandata_clear();
  for (bool multi : {true, false}) trandata_put_wchar_wchar(w(u""), w(u"v"), true, multi);
  EXPECT_EQ(vtable_size(trandata_printed_fields()), 0) << "an empty name stores nothing";
}

TEST_F(Trandata, ReadsPreferTheScriptsValue) {
  trandata_put_utf8_utf8("total", "9.99", true, false, -1);
  trandata_put_utf8_utf8("only_printed", "p", true, false, -1);
  trandata_put_wchar_wchar(w(u"total"), w(u"\u20ac5"), false, false);
  EXPECT_EQ(text(trandata_utf8_get_utf8("total", 0)), "\u20ac5");
  EXPECT_EQ(text(trandata_wchar_get_utf8(w(u"total"), 0)), "\u20ac5");
  EXPECT_EQ(wide(trandata_utf8_get_wchar("total", -1)), u"\u20ac5");
  EXPECT_EQ(wide(trandata_wchar_get_wchar(w(u"only_printed"), 0)), u"p");
  EXPECT_EQ(trandata_utf8_get_utf8("total", 1), nullptr);
  EXPECT_EQ(trandata_utf8_get_utf8(nullptr, 0), nullptr);
  EXPECT_EQ(trandata_wchar_get_utf8(nullptr, 0), nullptr);

  trandata_clear_receipt();
  EXPECT_EQ(trandata_utf8_get_utf8("only_printed", 0), nullptr);
  EXPECT_EQ(text(trandata_utf8_get_utf8("total", 0)), "\u20ac5");
  trandata_clear();
  EXPECT_EQ(trandata_utf8_get_utf8("total", 0), nullptr);
}

TEST_F(Trandata, TriggerFieldsAreSetOnceEach) {
  const int values[][3] = {{2, 1999, -1}, {INT32_MIN, INT32_MAX, 0}, {0, -2147483647 - 1, 7}};
  for (const auto &v : values) {
    trandata_put_fields(v[0], v[1], v[2]);
    const vtable_t *p = trandata_printed_fields();
    EXPECT_EQ(instances(p, "trig_qty"), std::to_string(v[0]));
    EXPECT_EQ(instances(p, "trig_value"), std::to_string(v[1]));
    EXPECT_EQ(instances(p, "trig_contrib"), std::to_string(v[2]));
  }
  EXPECT_EQ(vtable_size(trandata_asynch_fields()), 0);
}

// Why a table at its count refused: "the transaction holds ... fields".
std::string full(const char *table) {
  const std::string most = std::to_string(TRANDATA_MAX_FIELDS);
  return std::string(table) + " holds " + most + " fields (at most " + most + ")";
}

// Fills a field table with distinct names up to its bound.
void fill(bool from_receipt) {
  in_process_engine().set_record_memtrack(false);  // a call for each of hundreds of thousands of blocks
  const vtable_t *table = from_receipt ? trandata_printed_fields() : trandata_asynch_fields();
  for (int i = vtable_size(table); i < TRANDATA_MAX_FIELDS; ++i)
    ASSERT_EQ(trandata_put_utf8_utf8(("f" + std::to_string(i)).c_str(), "v", from_receipt, false, -1), TRANDATA_DONE);
}

// Every writer of a field table refuses a new field at its bound, with the
// same reason; values replaced and removals go on, and each table is
// bounded on its own.
TEST_F(Trandata, EachFieldTableRefusesNewFieldsAtItsBoundWhoeverWrites) {
  fill(false);
  const u16 long_name(70, u'n');  // past the writers' small name buffer
  vtable_slot_t slot{};
  struct Case {
    const char *what;
    std::function<trandata_result()> write;
  };
  const Case writers[] = {
      {"wide name and value", [] { return trandata_put_wchar_wchar(w(u"new"), w(u"v"), false, false); }},
      {"long wide name", [&] { return trandata_put_wchar_wchar(w(long_name), w(u"v"), false, true); }},
      {"wide value", [] { return trandata_put_utf8_wchar("new", w(u"v"), false, true); }},
      {"wide value, name measured", [] { return trandata_put_utf8n_wchar("new", 3, w(u"v"), false, false); }},
      {"name measured", [] { return trandata_put_utf8n_utf8("new", 3, "v", false, true); }},
      {"wide name", [] { return trandata_put_wchar_utf8(w(u"new"), "v", false, false); }},
      {"add", [] { return trandata_put_utf8_utf8("new", "v", false, true, -1); }},
      {"set of an instance not there", [] { return trandata_put_utf8_utf8("f7", "v", false, true, 1); }},
  };
  for (const Case &c : writers) {
    EXPECT_EQ(c.write(), TRANDATA_FULL) << c.what;
    EXPECT_EQ(std::string(trandata_refusal()), full("the transaction")) << c.what;
  }
  EXPECT_EQ(vtable_size(trandata_asynch_fields()), TRANDATA_MAX_FIELDS);
  EXPECT_EQ(trandata_put_utf8_utf8("f7", "replaced", false, false, -1), TRANDATA_DONE);
  EXPECT_EQ(text(trandata_utf8_get_utf8("f7", 0)), "replaced");
  EXPECT_EQ(trandata_put_utf8_wchar("f8", nullptr, false, false), TRANDATA_DONE);
  EXPECT_EQ(trandata_put_utf8_utf8("new", "v", false, true, -1), TRANDATA_DONE) << "a removal makes room";

  EXPECT_EQ(trandata_put_utf8_utf8("printed", "v", true, false, -1), TRANDATA_DONE) << "a table of its own";
  fill(true);
  EXPECT_EQ(trandata_set_receipt_utf8n(&slot, "item_value", 10, "1"), TRANDATA_FULL);
  EXPECT_EQ(std::string(trandata_refusal()), full("the printed receipt"));
  trandata_put_fields(1, 2, 3);  // numbers of a trigger: dropped quietly
  EXPECT_EQ(vtable_size(trandata_printed_fields()), TRANDATA_MAX_FIELDS);
}

TEST_F(Trandata, FieldTablesHoldTheirBoundOfHeapAndSayWhatIsUnfit) {
  const std::string big(60000, 'b');
  int stored = 0;
  while (stored < 1000 && trandata_put_utf8_utf8(("big" + std::to_string(stored)).c_str(), big.c_str(), false, true,
                                                -1) == TRANDATA_DONE)
    ++stored;
  EXPECT_EQ(stored, static_cast<int>(TRANDATA_MAX_BYTES / (3 * big.size())));
  EXPECT_LE(vtable_bytes(trandata_asynch_fields()), sizeof(vtable_t) + TRANDATA_MAX_BYTES);
  EXPECT_EQ(std::string(trandata_refusal()).rfind("the transaction's fields take ", 0), 0u) << trandata_refusal();
  EXPECT_NE(std::string(trandata_refusal()).find("no room for this value (at most " + std::to_string(TRANDATA_MAX_BYTES) + ")"),
            std::string::npos);
  EXPECT_EQ(trandata_put_utf8_utf8("small", "v", false, false, -1), TRANDATA_DONE) << "a small value still fits";

  const std::string too_long(VTABLE_MAX_TEXT + 1, 'x');
  const struct {
    trandata_result result;
    const char *reason;
  } unfit[] = {
      {trandata_put_utf8_utf8("k", too_long.c_str(), false, false, -1),
       "the value is longer than 65534 units (at most 65534)"},
      {trandata_put_utf8_utf8(too_long.c_str(), "v", true, true, -1),
       "the name is longer than 65534 units (at most 65534)"},
      {trandata_put_utf8_utf8("", "v", false, false, -1), "the name is empty"},
      {trandata_put_wchar_wchar(w(u"k"), w(u""), true, false), "the value is empty"},
  };
  for (const auto &u : unfit) {
    EXPECT_EQ(u.result, TRANDATA_UNFIT) << u.reason;
  }
  EXPECT_EQ(std::string(trandata_refusal()), "the value is empty");
}

// A receipt's fields refused at the bound are logged once a receipt.
TEST_F(Trandata, AReceiptsRefusedFieldsAreLoggedOnce) {
  enginehost::EngineHost &host = in_process_engine();
  const std::string line = "Error : receipt.c: fields of this receipt not recorded: " + full("the printed receipt");
  const auto logged = [&] { return std::count(host.debug_lines().begin(), host.debug_lines().end(), line); };
  const auto before = logged();
  receiptClear();
  fill(true);
  for (int product = 1; product <= 3; ++product) EXPECT_EQ(receiptSaveProduct(nullptr, 100, 1, product), TRANDATA_FULL);
  EXPECT_EQ(logged(), before + 1);
  receiptClear();  // the next receipt
  RESULTREC fields{};
  EXPECT_EQ(receiptSaveField(&fields, true), TRANDATA_DONE) << "nothing to store";
  EXPECT_EQ(receiptSaveProduct(nullptr, 100, 1, 4), TRANDATA_FULL);
  EXPECT_EQ(logged(), before + 2);
  receiptClear();
}

// A persistent write is refused only for what the host could not keep or
// give back; what is refused never reaches the host.
TEST_F(Trandata, PersistentValuesAreRefusedOnlyWhereTheHostCouldNotKeepThem) {
  enginehost::EngineHost &host = in_process_engine();
  const std::string longest(TRANDATA_PERSISTENT_VALUE_MAX, 'L');
  EXPECT_EQ(trandata_put_persistent_utf8_utf8("p0", longest.c_str()), TRANDATA_DONE);
  EXPECT_EQ(host.persistent("p0"), longest);
  EXPECT_EQ(trandata_put_persistent_utf8_utf8("p0", (longest + "L").c_str()), TRANDATA_FULL);
  EXPECT_EQ(std::string(trandata_refusal()),
            "the value is longer than 127 bytes, more than the host gives back (at most 127)");
  EXPECT_EQ(host.persistent("p0"), longest) << "the host was not told";
  EXPECT_EQ(text(trandata_get_persistent_utf8("p0", 0)), longest);

  const std::string name_too_long(TRANDATA_PERSISTENT_NAME_MAX + 1, 'n');
  EXPECT_EQ(trandata_put_persistent_utf8_utf8(name_too_long.c_str(), "v"), TRANDATA_FULL);
  EXPECT_EQ(std::string(trandata_refusal()), "the name is longer than 255 bytes (at most 255)");
  EXPECT_EQ(trandata_get_persistent_utf8(name_too_long.c_str(), 0), nullptr);

  EXPECT_EQ(trandata_put_persistent_utf8_utf8("p0", ""), TRANDATA_UNFIT);
  EXPECT_EQ(std::string(trandata_refusal()), "the value is empty");
  EXPECT_EQ(trandata_put_persistent_utf8_utf8("", "v"), TRANDATA_UNFIT);
  EXPECT_EQ(std::string(trandata_refusal()), "the name is empty");
  EXPECT_EQ(host.persistent("p0"), longest);
  trandata_put_persistent_utf8_utf8("p0", nullptr);
}

// The engine keeps only the names it used last: reading more names than it
// keeps never stops a write, every write reaches the host, and a name no
// longer kept is asked of the host again; the oldest goes first.
TEST_F(Trandata, ReadingManyPersistentValuesNeverStopsAWrite) {
  enginehost::EngineHost &host = in_process_engine();
  constexpr int CARDS = TRANDATA_PERSISTENT_CACHED + 44;
  const auto card = [](int i) { return "card" + std::to_string(i); };
  for (int i = 0; i < CARDS; ++i) host.set_persistent(card(i), "points " + std::to_string(i));
  for (int i = 0; i < CARDS; ++i)
    ASSERT_EQ(text(trandata_get_persistent_utf8(card(i).c_str(), 0)), "points " + std::to_string(i)) << i;

  EXPECT_EQ(trandata_put_persistent_utf8_utf8("new_card", "points 0"), TRANDATA_DONE) << trandata_refusal();
  EXPECT_EQ(host.persistent("new_card"), "points 0");
  EXPECT_EQ(text(trandata_get_persistent_utf8("new_card", 0)), "points 0");
  for (int i = 0; i < CARDS; ++i) {
    ASSERT_EQ(trandata_put_persistent_utf8_utf8(card(i).c_str(), "spent"), TRANDATA_DONE) << i;
    ASSERT_EQ(host.persistent(card(i)), "spent") << i;
  }

  // Changed behind the engine's back: the name written last is still kept,
  // the one written first was let go and is read from the host.
  host.set_persistent(card(0), "from the host");
  host.set_persistent(card(CARDS - 1), "from the host");
  EXPECT_EQ(text(trandata_get_persistent_utf8(card(0).c_str(), 0)), "from the host");
  EXPECT_EQ(text(trandata_get_persistent_utf8(card(CARDS - 1).c_str(), 0)), "spent");

  for (int i = 0; i < CARDS; ++i) trandata_put_persistent_utf8_utf8(card(i).c_str(), nullptr);
  trandata_put_persistent_utf8_utf8("new_card", nullptr);
  EXPECT_EQ(trandata_get_persistent_utf8(card(CARDS - 1).c_str(), 0), nullptr);
}

TEST_F(Trandata, StatusIsKept) {
  EXPECT_EQ(trandata_status(), 0);
  trandata_set_status(3);
  EXPECT_EQ(trandata_status(), 3);
  trandata_set_status(0);
}

TEST_F(Trandata, PersistentFieldsLiveWithTheHost) {
  enginehost::EngineHost &host = in_process_engine();
  namespace fs = std::filesystem;
  const fs::path var = fs::path(host.data_dir()) / "var";

  trandata_put_persistent_utf8_utf8("shift", "\u20ac early");
  EXPECT_EQ(host.persistent("shift"), "\u20ac early");
  EXPECT_EQ(text(trandata_get_persistent_utf8("shift", 0)), "\u20ac early");

  // A new engine life has no local copy: the host's file answers.
  trandata_terminate();
  trandata_init();
  EXPECT_EQ(text(trandata_get_persistent_utf8("shift", 0)), "\u20ac early");
  EXPECT_EQ(text(trandata_get_persistent_utf8("shift", -1)), "\u20ac early");
  EXPECT_EQ(trandata_get_persistent_utf8("shift", 1), nullptr);

  // Once read it is kept here: the host is not asked again.
  host.set_persistent("shift", "changed behind our back");
  EXPECT_EQ(text(trandata_get_persistent_utf8("shift", 0)), "\u20ac early");

  // An empty answer is no value and is not kept, so a later one is seen.
  host.set_persistent("late", "");
  EXPECT_EQ(trandata_get_persistent_utf8("late", 0), nullptr);
  EXPECT_EQ(trandata_get_persistent_utf8("never_written", 0), nullptr);
  host.set_persistent("late", "now");
  EXPECT_EQ(text(trandata_get_persistent_utf8("late", 0)), "now");

  // A value longer than the answer buffer comes back cut, and terminated.
  std::string longest(1000, 'L');
  host.set_persistent("long", longest);
  EXPECT_EQ(text(trandata_get_persistent_utf8("long", 0)), longest.substr(0, TRANDATA_PERSISTENT_SIZE - 1));

  // No value deletes both copies.
  trandata_put_persistent_utf8_utf8("shift", nullptr);
  EXPECT_EQ(host.persistent("shift"), "");
  EXPECT_EQ(trandata_get_persistent_utf8("shift", 0), nullptr);
  trandata_put_persistent_utf8_utf8(nullptr, "v");
  EXPECT_TRUE(fs::exists(var));
}

// The host keeps a value only under a name that can be a file of its own
// in var/: one with a character it refuses lives in the engine's copy
// alone, and a new engine life finds nothing; the same name with a dash
// is kept.
TEST_F(Trandata, ANameTheHostRefusesLastsOnlyForTheEnginesLife) {
  enginehost::EngineHost &host = in_process_engine();
  const std::filesystem::path var = std::filesystem::path(host.data_dir()) / "var";
  const char *refused[] = {"card.123", "a&b", "a/b", "x:y", "a<b", "a>b", "a\\b"};
  for (const char *name : refused) {
    EXPECT_EQ(trandata_put_persistent_utf8_utf8(name, "7"), TRANDATA_DONE) << name;
    EXPECT_EQ(text(trandata_get_persistent_utf8(name, 0)), "7") << name;
  }
  trandata_put_persistent_utf8_utf8("card-123", "7");
  trandata_terminate();
  trandata_init();
  for (const char *name : refused) {
    EXPECT_EQ(trandata_get_persistent_utf8(name, 0), nullptr) << name;
    EXPECT_FALSE(std::filesystem::exists(var / name)) << name;
  }
  EXPECT_EQ(text(trandata_get_persistent_utf8("card-123", 0)), "7");
  trandata_put_persistent_utf8_utf8("card-123", nullptr);
}

// An action list: its length, low byte first, then the body.
// A u16 count of the item bytes, then the items.
std::vector<uint8_t> actions(uint8_t tag) {
  std::vector<uint8_t> list = {0, 0, tag, 0xA5, tag};
  put_le16(list.data(), static_cast<uint16_t>(list.size() - 2));
  return list;
}

chitq_chit_t *job(uint8_t tag, bool with_params = false) {
  vtable_t *params = nullptr;
  if (with_params) {
    params = vtable_create();
    vtable_add_utf8(params, "job", std::to_string(tag).c_str());
  }
  return chitq_chit_create(actions(tag).data(), params);
}

uint8_t tag_of(chitq_chit_t *chit) { return chit ? chit->actions[2] : 0; }

class ChitQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    chitq_init();
    blocks_ = live_blocks_tagged("app/receipt/chit.cpp") + live_blocks_tagged("app/value/vtable.cpp");
  }
  void TearDown() override {
    chitq_init();
    EXPECT_EQ(live_blocks_tagged("app/receipt/chit.cpp") + live_blocks_tagged("app/value/vtable.cpp"), blocks_)
        << "jobs or their parameters leaked";
  }
  size_t blocks_ = 0;
};

TEST_F(ChitQueue, ImmediateJobsOvertakeDeferredOnes) {
  ASSERT_TRUE(chitq_empty());
  EXPECT_EQ(chitq_get(false), nullptr);
  ASSERT_EQ(chitq_put(job(1, true), false), 0);
  ASSERT_EQ(chitq_put(job(2), false), 0);
  EXPECT_FALSE(chitq_immediate_ready());
  EXPECT_EQ(chitq_get(true), nullptr) << "no immediate job yet";
  ASSERT_EQ(chitq_put(job(3, true), true), 0);
  ASSERT_EQ(chitq_put(job(4), true), 0);
  EXPECT_TRUE(chitq_immediate_ready());

  std::vector<int> order;
  for (bool immediate_only : {true, false, true, false}) {
    chitq_chit_t *c = chitq_get(immediate_only);
    order.push_back(tag_of(c));
    EXPECT_EQ(text(vtable_get_utf8(c->params, "job", 0)), tag_of(c) % 2 ? std::to_string(tag_of(c)) : "<null>");
    chitq_chit_destroy(c);
  }
  EXPECT_EQ(order, (std::vector<int>{3, 1, 4, 2}));
  EXPECT_TRUE(chitq_empty());
  EXPECT_FALSE(chitq_immediate_ready());
}

TEST_F(ChitQueue, JobsOwnCopiesOfTheirActions) {
  std::vector<uint8_t> list = actions(7);
  vtable_t *params = vtable_create();
  vtable_add_utf8(params, "k", "v");
  chitq_chit_t *c = chitq_chit_create(list.data(), params);
  ASSERT_NE(c, nullptr);
  list.assign(list.size(), 0);  // the caller's list goes away
  EXPECT_EQ(chitq_chit_actions_len(c), 3);
  EXPECT_EQ(std::vector<uint8_t>(c->actions, c->actions + 6), (std::vector<uint8_t>{3, 0, 7, 0xA5, 7, 0}))
      << "the count, every item and a 0 after them";
  EXPECT_EQ(c->params, params);
  ASSERT_EQ(chitq_put(c, false), 0);

  // Without a list there is no job, and the parameters handed over are released.
  EXPECT_EQ(chitq_chit_create(nullptr, vtable_create()), nullptr);
  EXPECT_EQ(chitq_put(nullptr, true), -1);
  EXPECT_FALSE(chitq_empty());  // left for chitq_init, which frees it
}

class Tranlines : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    tranlines_init();
  }
  void TearDown() override {
    tranlines_clear();
    EXPECT_EQ(live_blocks_tagged("TL"), 0u);
  }
};

TEST_F(Tranlines, LinesAreCutWholeCharactersFirst) {
  struct Case {
    const char *what;
    u16 line;
    int len;       // units passed; -1 the whole line
    std::string stored;
  };
  const Case cases[] = {
      {"ASCII", u"TOTAL 5.00", -1, "TOTAL 5.00"},
      {"exactly 127 bytes", u16(127, u'a'), -1, std::string(127, 'a')},
      {"128 bytes", u16(128, u'a'), -1, std::string(127, 'a')},
      {"two-byte characters", u16(100, u'\u00e9'), -1, [] {
         std::string s;
         for (int i = 0; i < 63; ++i) s += "\u00e9";
         return s;
       }()},
      {"three-byte characters", u16(50, u'\u20ac'), -1, [] {
         std::string s;
         for (int i = 0; i < 42; ++i) s += "\u20ac";
         return s;
       }()},
      {"126 bytes and a two-byte character", u16(126, u'a') + u"\u00e9", -1, std::string(126, 'a')},
      {"only len units", u"abcdef", 3, "abc"},
      {"a 0 unit ends the text", u16(u"ab\0cd", 5), -1, "ab"},
      {"no characters", u"", 0, ""},
      {"negative length", u"abc", -5, ""},
  };
  for (const Case &c : cases) {
    tranlines_clear();
    tranlines_put(w(c.line), c.len == -1 ? static_cast<int>(c.line.size()) : c.len);
    EXPECT_EQ(text(tranlines_getutf8(0)), c.stored) << c.what;
  }
  tranlines_clear();
  tranlines_put(nullptr, 10);
  EXPECT_EQ(text(tranlines_getutf8(0)), "");
}

// A line is the text it had when it came, however late and often a script
// reads it: the line buffer it came from is reused at once.
TEST_F(Tranlines, ALineReadsTheSameLateAndAgain) {
  const u16 sources[] = {u"TOTAL 5.00", u"\u00e9\u20ac x", u16(200, u'\u20ac'), u""};
  const std::string expected[] = {"TOTAL 5.00", "\u00e9\u20ac x", [] {
                                    std::string s;
                                    for (int i = 0; i < 42; ++i) s += "\u20ac";
                                    return s;
                                  }(), ""};
  u16 buffer;
  for (const u16 &s : sources) {
    buffer = s;
    tranlines_put(w(buffer), static_cast<int>(buffer.size()));
    buffer.assign(buffer.size(), u'#');
  }
  for (int i = 3; i >= 0; --i) {
    const char *first = tranlines_getutf8(i);
    EXPECT_EQ(text(first), expected[i]) << i;
    EXPECT_EQ(tranlines_getutf8(i), first) << i;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text(tranlines_getutf8(i)), expected[i]) << i;
  EXPECT_EQ(live_blocks_tagged("TL"), 4u);
}

TEST_F(Tranlines, AReceiptKeepsItsFirstHundredLines) {
  for (int i = 0; i < TRANLINES_MAX_LINES + 1; ++i) {
    std::string n = std::to_string(i);
    tranlines_put(w(u16(n.begin(), n.end())), static_cast<int>(n.size()));
  }
  EXPECT_EQ(live_blocks_tagged("TL"), static_cast<size_t>(TRANLINES_MAX_LINES));
  EXPECT_EQ(text(tranlines_getutf8(0)), "0");
  EXPECT_EQ(text(tranlines_getutf8(99)), "99");
  EXPECT_EQ(tranlines_getutf8(100), nullptr);
  EXPECT_EQ(tranlines_getutf8(-1), nullptr);
  tranlines_clear();
  EXPECT_EQ(tranlines_getutf8(0), nullptr);
  tranlines_put(w(u"next receipt"), 12);
  EXPECT_EQ(text(tranlines_getutf8(0)), "next receipt");
}

}  // namespace
