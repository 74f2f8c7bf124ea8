// Value tables: instances, both encodings, and conversion to and from value trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/util/utf8.h"
#include "app/value/vtable.h"
#include "bsp/heap.h"
#include "bsp/work_meter.h"
#include "common/in_process_engine.h"

namespace {

using u16 = std::u16string;

const xwchar_t *w(const u16 &s) { return reinterpret_cast<const xwchar_t *>(s.c_str()); }
u16 wide(const xwchar_t *s) { return s ? u16(reinterpret_cast<const char16_t *>(s)) : u"<null>"; }
std::string text(const char *s) { return s ? s : "<null>"; }

// key=value pairs in list order.
std::string listing(const vtable_t *t) {
  std::string out;
  vtable_entry_t e;
  for (int i = 0; i < vtable_size(t); ++i) {
    if (vtable_fetch(t, &e, i) != 0) return out + "<fetch failed>";
    out += std::string(i ? " " : "") + e.key + "=" + e.utf8;
  }
  return out;
}

// A compact picture of a value tree: {k:v,...}, [a,...], "text", null.
std::string tree(const object_t *v) {
  switch (object_get_type(v)) {
    case OBJ_TYPE_MAP: {
      std::string out = "{";
      object_entry_t e;
      void *ctx = nullptr;
      while (object_map_next(v, &e, &ctx) == 0) out += std::string(out.size() > 1 ? "," : "") + e.k + ":" + tree(e.v);
      return out + "}";
    }
    case OBJ_TYPE_ARRAY: {
      std::string out = "[";
      for (uint16_t i = 0; i < object_array_size(v); ++i) out.append(i ? "," : "").append(tree(object_array_get(v, i)));
      return out + "]";
    }
    case OBJ_TYPE_STRING: return std::string("\"") + object_get_string(v) + "\"";
    default: return "null";
  }
}

// Table from (key, value) pairs.
vtable_t *table_of(std::initializer_list<std::pair<const char *, const char *>> pairs) {
  vtable_t *t = vtable_create();
  for (const auto &[k, v] : pairs) EXPECT_EQ(vtable_add_utf8(t, k, v), 0) << k;
  return t;
}

// The value written in the binary form and read back; null when either fails.
object_t *through_binary(const object_t *obj) {
  uint32_t len = 0;
  if (object_serialize(obj, nullptr, &len) != 0) return nullptr;
  std::vector<uint8_t> bytes(len);
  object_t *decoded = nullptr;
  if (object_serialize(obj, bytes.data(), &len) != 0 || object_deserialize(&decoded, bytes.data(), &len) != 0)
    return nullptr;
  return decoded;
}

// Blocks of these files still allocated.
size_t live_blocks_of(const char *file) {
  size_t n = 0;
  for (const auto &[ptr, tag] : in_process_engine().live_blocks())
    if (tag.rfind(file, 0) == 0) ++n;
  return n;
}

// The heap a table holds as the heap itself knows it: the record's size and
// the size of every entry's block.
size_t heap_bytes_of(const vtable_t *t) {
  static std::map<const void *, uint32_t> sizes;
  sizes.clear();
  heap_traverse_blocks(0, [](const heap_block_info_t *info) { sizes[info->ptr] = info->size; });
  size_t bytes = sizes.at(t);
  for (const vtable_object_t *e = t->head; e; e = e->next) bytes += sizes.at(e);
  return bytes;
}

class Vtable : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    vtable_blocks_ = live_blocks_of("app/value/vtable");  // its index's as well
    object_blocks_ = live_blocks_of("support/object.cpp");
    t = vtable_create();
  }
  void TearDown() override {
    vtable_destroy(t);
    EXPECT_EQ(live_blocks_of("app/value/vtable"), vtable_blocks_) << "value-table blocks leaked";
    EXPECT_EQ(live_blocks_of("support/object.cpp"), object_blocks_) << "value-tree blocks leaked";
  }
  vtable_t *t = nullptr;
  size_t vtable_blocks_ = 0, object_blocks_ = 0;
};

TEST_F(Vtable, InstancesCountFromEitherEnd) {
  for (const char *v : {"one", "two", "three"}) ASSERT_EQ(vtable_add_utf8(t, "k", v), 0);
  ASSERT_EQ(vtable_add_utf8(t, "K", "other case"), 0);
  const std::pair<int, const char *> cases[] = {{0, "one"},    {1, "two"}, {2, "three"}, {3, nullptr},
                                                {-1, "three"}, {-3, "one"}, {-4, nullptr}, {INT32_MIN, nullptr}};
  for (const auto &[instance, want] : cases) {
    EXPECT_EQ(text(vtable_get_utf8(t, "k", instance)), text(want)) << instance;
    EXPECT_EQ(vtable_get_ucs16(t, "k", instance) != nullptr, want != nullptr) << instance;
  }
  EXPECT_EQ(text(vtable_get_utf8(t, "K", 0)), "other case");
  EXPECT_EQ(vtable_size(t), 4);
}

TEST_F(Vtable, RefusedArgumentsChangeNothing) {
  ASSERT_EQ(vtable_add_utf8(t, "k", "old"), 0);
  std::string longest(VTABLE_MAX_TEXT, 'x');
  std::string too_long(VTABLE_MAX_TEXT + 1, 'x');
  u16 wide_too_long(VTABLE_MAX_TEXT / 2, u'\u20AC');  // three UTF-8 bytes each
  EXPECT_EQ(vtable_add_utf8(t, "", "v"), -1);
  EXPECT_EQ(vtable_add_utf8(t, "k", ""), -1);
  EXPECT_EQ(vtable_add_ucs16(t, "k", w(u"")), -1);
  EXPECT_EQ(vtable_add_utf8(t, "k", too_long.c_str()), -1);
  EXPECT_EQ(vtable_add_utf8(t, too_long.c_str(), "v"), -1);
  EXPECT_EQ(vtable_add_ucs16(t, "k", w(wide_too_long)), -1);
  EXPECT_EQ(vtable_add_utf8(nullptr, "k", "v"), -1);
  EXPECT_EQ(vtable_add_utf8(t, nullptr, "v"), -1);
  EXPECT_EQ(vtable_add_utf8(t, "k", nullptr), -1);
  EXPECT_EQ(vtable_update_utf8(t, "k", "", 0), -1);
  EXPECT_EQ(vtable_update_ucs16(t, "k", w(u""), 0), -1);
  EXPECT_EQ(vtable_set_utf8(t, "k", "", 0), -1);
  EXPECT_EQ(vtable_set_utf8(t, "new", "", 0), -1);  // no empty instance appended either
  EXPECT_EQ(vtable_update_utf8(t, "absent", "v", 0), -1);
  EXPECT_EQ(vtable_update_utf8(t, "k", "v", 1), -1);
  EXPECT_EQ(listing(t), "k=old");

  EXPECT_EQ(vtable_add_utf8(t, "long", longest.c_str()), 0);
  EXPECT_EQ(vtable_get_utf8(t, "long", 0), longest);
  EXPECT_EQ(vtable_size(nullptr), 0);
  EXPECT_EQ(vtable_get_utf8(nullptr, "k", 0), nullptr);
  EXPECT_EQ(vtable_remove(nullptr, "k", 0), -1);
  vtable_entry_t e;
  EXPECT_EQ(vtable_fetch(nullptr, &e, 0), -1);
  vtable_clear(nullptr);
  vtable_destroy(nullptr);
}

TEST_F(Vtable, UpdateSetAndRemoveKeepTheListInOrder) {
  struct Step {
    const char *what;
    std::function<int(vtable_t *)> op;
    int result;
    const char *after;
  };
  const Step steps[] = {
      {"three of a", [](vtable_t *v) { return vtable_add_utf8(v, "a", "1") | vtable_add_utf8(v, "b", "x") |
                                              vtable_add_utf8(v, "a", "2") | vtable_add_utf8(v, "a", "3"); },
       0, "a=1 b=x a=2 a=3"},
      {"update -1 is the first", [](vtable_t *v) { return vtable_update_utf8(v, "a", "first", -1); }, 0,
       "a=first b=x a=2 a=3"},
      {"update the tail", [](vtable_t *v) { return vtable_update_utf8(v, "a", "last", 2); }, 0,
       "a=first b=x a=2 a=last"},
      {"add after a replaced tail", [](vtable_t *v) { return vtable_add_utf8(v, "c", "y"); }, 0,
       "a=first b=x a=2 a=last c=y"},
      {"set beyond appends", [](vtable_t *v) { return vtable_set_utf8(v, "b", "z", 5); }, 0,
       "a=first b=x a=2 a=last c=y b=z"},
      {"set existing", [](vtable_t *v) { return vtable_set_utf8(v, "b", "w", 1); }, 0,
       "a=first b=x a=2 a=last c=y b=w"},
      {"remove the tail", [](vtable_t *v) { return vtable_remove(v, "b", 1); }, 0, "a=first b=x a=2 a=last c=y"},
      {"add after removing the tail", [](vtable_t *v) { return vtable_add_utf8(v, "d", "t"); }, 0,
       "a=first b=x a=2 a=last c=y d=t"},
      {"remove every a", [](vtable_t *v) { return vtable_remove(v, "a", -1); }, 0, "b=x c=y d=t"},
      {"nothing left to remove", [](vtable_t *v) { return vtable_remove(v, "a", -1); }, -1, "b=x c=y d=t"},
      {"no such instance", [](vtable_t *v) { return vtable_remove(v, "b", 1); }, -1, "b=x c=y d=t"},
      {"remove the head", [](vtable_t *v) { return vtable_remove(v, "b", 0); }, 0, "c=y d=t"},
      {"set ucs16 appends", [](vtable_t *v) { return vtable_set_ucs16(v, "e", w(u"\u00e9")); }, 0,
       "c=y d=t e=\u00e9"},
      {"remove all, one by one", [](vtable_t *v) { return vtable_remove(v, "e", 0) | vtable_remove(v, "c", 0) |
                                                          vtable_remove(v, "d", 0); },
       0, ""},
      {"an emptied table takes entries again", [](vtable_t *v) { return vtable_add_utf8(v, "f", "1"); }, 0, "f=1"},
      {"add with the key's length",
       [](vtable_t *v) { return vtable_add_utf8n(v, "g", 1, "2") | vtable_add_utf8n(v, "g", 1, "3"); }, 0,
       "f=1 g=2 g=3"},
      {"set with the key's length replaces the first",
       [](vtable_t *v) { return vtable_set_utf8n(v, "g", 1, "4"); }, 0, "f=1 g=4 g=3"},
      {"set with the key's length appends", [](vtable_t *v) { return vtable_set_utf8n(v, "hh", 2, "5"); }, 0,
       "f=1 g=4 g=3 hh=5"},
      {"an empty value is refused either way",
       [](vtable_t *v) { return vtable_set_utf8n(v, "g", 1, "") & vtable_add_utf8n(v, "g", 1, ""); }, -1,
       "f=1 g=4 g=3 hh=5"},
  };
  for (const Step &s : steps) {
    EXPECT_EQ(s.op(t), s.result) << s.what;
    EXPECT_EQ(listing(t), s.after) << s.what;
    int n = 0;
    for (const vtable_object_t *e = t->head; e; e = e->next, ++n)
      if (!e->next) {
        EXPECT_EQ(t->tail, e) << s.what;
      }
    EXPECT_EQ(n, t->size) << s.what;
    EXPECT_EQ(t->head == nullptr, t->tail == nullptr) << s.what;
  }
  vtable_entry_t e;
  EXPECT_EQ(vtable_fetch(t, &e, -1), -1);
  EXPECT_EQ(vtable_fetch(t, &e, 4), -1);
}

TEST_F(Vtable, EachValueIsHeldInBothEncodings) {
  struct Case {
    const char *utf8;
    u16 ucs2;
  };
  const Case cases[] = {
      {"plain", u"plain"},
      {"\u00a3 5 \u20ac", u"\u00a3 5 \u20ac"},
      {"\xe2\x82", u"?"},       // cut-off sequence
      {"a\xffz", u"a?z"},       // stray byte
      {"\x7f\u07ff\uffff", u"\x7f\u07ff\uffff"},
  };
  for (const Case &c : cases) {
    vtable_clear(t);
    ASSERT_EQ(vtable_add_utf8(t, "k", c.utf8), 0) << c.utf8;
    EXPECT_EQ(wide(vtable_get_ucs16(t, "k", 0)), c.ucs2) << c.utf8;
    EXPECT_EQ(t->head->utf8_len, static_cast<int>(std::string(c.utf8).size() + 1));
    EXPECT_EQ(t->head->ucs2_len, static_cast<int>(c.ucs2.size() + 1));

    ASSERT_EQ(vtable_add_ucs16(t, "w", w(c.ucs2)), 0);
    EXPECT_EQ(wide(vtable_get_ucs16(t, "w", 0)), c.ucs2);
    vtable_t *back = table_of({{"k", vtable_get_utf8(t, "w", 0)}});
    EXPECT_EQ(wide(vtable_get_ucs16(back, "k", 0)), c.ucs2) << "UTF-8 made from UCS-2 reads back the same";
    EXPECT_EQ(t->tail->utf8_len, static_cast<int>(std::string(vtable_get_utf8(t, "w", 0)).size() + 1));
    vtable_destroy(back);
  }
  ASSERT_EQ(vtable_update_ucs16(t, "k", w(u"\u20ac1"), 0), 0);
  EXPECT_EQ(text(vtable_get_utf8(t, "k", 0)), "\u20ac1");
}

// The size the heap holds for a block.
uint32_t block_size_of(const void *ptr) {
  static const void *wanted;
  static uint32_t size;
  wanted = ptr;
  size = 0;
  heap_traverse_blocks(0, [](const heap_block_info_t *info) {
    if (info->ptr == wanted) size = info->size;
  });
  return size;
}

// An entry as the table has always laid it out: the key, the UTF-8 value in
// room for its estimated length (units below 0x7F one byte, 0xFFFF four, the
// rest two below 0x7FF and three above), then the UCS-2 value on an even
// offset; the texts made one character at a time.
struct entry_model {
  std::string utf8;
  u16 ucs2;
  size_t ucs2_at;
  size_t block;
};

entry_model model_of_wide(const std::string &key, const u16 &value) {
  size_t estimate = 0;
  std::string utf8;
  for (char16_t c : value) {
    estimate += c < 0x7F ? 1 : c < 0x7FF ? 2 : c == 0xFFFF ? 4 : 3;
    char one[8];
    EXPECT_EQ(utf8_from_codepoint(c, one, sizeof one), 0);
    utf8 += one;
  }
  const size_t ucs2_at = (sizeof(vtable_object_t) + key.size() + 1 + estimate + 1 + 1) & ~size_t{1};
  return {utf8, value, ucs2_at, ucs2_at + 2 * (value.size() + 1)};
}

entry_model model_of_utf8(const std::string &key, const std::string &value) {
  u16 ucs2;
  for (size_t i = 0; i < value.size();) {
    xwchar_t c = '?';
    uint16_t used = 0;
    const auto left = static_cast<uint16_t>(std::min<size_t>(value.size() - i, 4));
    if (utf8_to_codepoint(value.data() + i, left, &c, &used) < 0) used = static_cast<uint16_t>(value.size() - i);
    ucs2.push_back(static_cast<char16_t>(c));
    i += used;
  }
  const size_t ucs2_at = (sizeof(vtable_object_t) + key.size() + 1 + value.size() + 1 + 1) & ~size_t{1};
  return {value, ucs2, ucs2_at, ucs2_at + 2 * (ucs2.size() + 1)};
}

void expect_entry(const vtable_object_t *e, const entry_model &m, const std::string &what) {
  ASSERT_NE(e, nullptr) << what;
  EXPECT_EQ(std::string(e->utf8), m.utf8) << what;
  EXPECT_EQ(e->utf8_len, static_cast<int>(m.utf8.size() + 1)) << what;
  EXPECT_EQ(wide(e->ucs2), m.ucs2) << what;
  EXPECT_EQ(e->ucs2_len, static_cast<int>(m.ucs2.size() + 1)) << what;
  EXPECT_EQ(static_cast<size_t>(reinterpret_cast<const char *>(e->ucs2) - reinterpret_cast<const char *>(e)), m.ucs2_at)
      << what;
  EXPECT_EQ(block_size_of(e), m.block) << what << ": scripts see every block's size";
}

// Random values in either encoding, weighted towards the units and bytes where
// a one-byte character ends: each entry holds the texts and the block the
// table has always made for it.
TEST_F(Vtable, EntriesKeepTheirTextsAndBlockLayout) {
  std::mt19937 rng(4711);
  const char16_t units[] = {'a', ' ', 0x7E, 0x7F, 0x80, 0xE9, 0x7FE, 0x7FF, 0x800, 0x20AC, 0xFFFE, 0xFFFF};
  const uint8_t ranges[][2] = {{0x01, 0x7E}, {0x7F, 0x7F}, {0x80, 0xBF}, {0xC0, 0xDF}, {0xE0, 0xEF}, {0xF0, 0xFF}};
  for (int round = 0; round < 4000; ++round) {
    const std::string key(1 + rng() % 12, static_cast<char>('a' + rng() % 26));
    u16 wide_value(1 + rng() % 24, u'a');
    for (char16_t &c : wide_value) c = units[rng() % std::size(units)];
    if (rng() % 3 == 0) std::fill(wide_value.begin(), wide_value.end(), u'k');  // all ASCII
    std::string utf8_value(1 + rng() % 24, 'a');
    for (char &c : utf8_value) {
      const uint8_t *r = ranges[rng() % (rng() % 3 == 0 ? 1 : std::size(ranges))];
      c = static_cast<char>(r[0] + rng() % (r[1] - r[0] + 1u));
    }
    vtable_clear(t);
    ASSERT_EQ(vtable_add_ucs16(t, key.c_str(), w(wide_value)), 0);
    ASSERT_EQ(vtable_add_utf8(t, key.c_str(), utf8_value.c_str()), 0);
    expect_entry(t->head, model_of_wide(key, wide_value), "UCS-2 value, round " + std::to_string(round));
    expect_entry(t->tail, model_of_utf8(key, utf8_value), "UTF-8 value, round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

std::string tag_of(const void *block) {
  const auto &blocks = in_process_engine().live_blocks();
  const auto it = blocks.find(block);
  return it == blocks.end() ? "<not live>" : it->second;
}

// Replacing a value leaves the blocks a script can see as freeing the old
// entry and making a new one would: one block per entry, each of the size
// its texts need, tagged as entries that a set makes, whatever made the old
// one; values read from the entry being replaced, its key included, survive.
TEST_F(Vtable, ReplacedValuesLeaveTheBlocksOfNewEntries) {
  ASSERT_EQ(vtable_set_utf8(t, "v", "123", 0), 0);
  const std::string set_tag = tag_of(t->head);
  ASSERT_EQ(vtable_add_utf8(t, "a", "999"), 0);
  ASSERT_NE(tag_of(t->tail), set_tag);
  vtable_t *dup = vtable_duplicate(t);
  ASSERT_NE(dup, nullptr);

  struct Step {
    const char *what;
    vtable_t *table;
    std::function<int()> op;
    const char *key;
    u16 value;
  };
  const Step steps[] = {
      {"same size", t, [&] { return vtable_set_utf8(t, "v", "456", 0); }, "v", u"456"},
      {"same size in UCS-2", t, [&] { return vtable_set_ucs16(t, "v", w(u"789")); }, "v", u"789"},
      {"an added entry", t, [&] { return vtable_update_utf8(t, "a", "111", 0); }, "a", u"111"},
      {"its own value", t, [&] { return vtable_set_utf8(t, "v", vtable_get_utf8(t, "v", 0), 0); }, "v", u"789"},
      {"its own wide value", t, [&] { return vtable_update_ucs16(t, "v", vtable_get_ucs16(t, "v", 0), 0); }, "v",
       u"789"},
      {"its own key", t, [&] { return vtable_set_utf8(t, t->head->key, "321", 0); }, "v", u"321"},
      {"a longer value", t, [&] { return vtable_set_utf8(t, "v", "4321", 0); }, "v", u"4321"},
      {"wide in the same room", t, [&] { return vtable_set_utf8(t, "v", "\u20ac", 0); }, "v", u"\u20ac"},
      {"a copied entry", dup, [&] { return vtable_set_utf8(dup, "v", "555", 0); }, "v", u"555"},
  };
  for (const Step &s : steps) {
    const size_t blocks = in_process_engine().live_blocks().size();
    ASSERT_EQ(s.op(), 0) << s.what;
    EXPECT_EQ(in_process_engine().live_blocks().size(), blocks) << s.what;
    const vtable_object_t *e = s.table->head;
    while (e && std::string(e->key) != s.key) e = e->next;
    expect_entry(e, model_of_wide(s.key, s.value), s.what);
    EXPECT_EQ(std::string(e->key), s.key) << s.what;
    EXPECT_EQ(tag_of(e), set_tag) << s.what;
  }
  EXPECT_EQ(listing(t), "v=\u20ac a=111");
  EXPECT_EQ(listing(dup), "v=555 a=999");
  vtable_destroy(dup);
}

// Random sets over a few keys, values of a few lengths in either encoding:
// every entry keeps the texts, layout and block a fresh one would have.
TEST_F(Vtable, RandomSetsKeepEveryEntryAsNew) {
  std::mt19937 rng(1701);
  const char16_t units[] = {'0', '9', 'x', 0x7E, 0x7F, 0xE9, 0x7FF, 0x800, 0x20AC, 0xFFFF};
  const char *keys[] = {"item_value", "item_qty", "k"};
  std::map<std::string, u16> model;
  for (int round = 0; round < 3000; ++round) {
    const char *key = keys[rng() % std::size(keys)];
    u16 value(1 + rng() % 4, u'1');
    for (char16_t &c : value) c = units[rng() % (rng() % 2 ? 3 : std::size(units))];
    std::string utf8;
    for (char16_t c : value) {
      char one[8];
      ASSERT_EQ(utf8_from_codepoint(c, one, sizeof one), 0);
      utf8 += one;
    }
    const bool wide_in = rng() % 2;
    ASSERT_EQ(wide_in ? vtable_set_ucs16(t, key, w(value)) : vtable_set_utf8(t, key, utf8.c_str(), 0), 0);
    model[key] = value;
    for (const vtable_object_t *e = t->head; e; e = e->next) {
      const std::string what = std::string(e->key) + ", round " + std::to_string(round);
      if (wide_in && e->key == std::string(key))
        expect_entry(e, model_of_wide(key, value), what);
      else
        EXPECT_EQ(wide(e->ucs2), model[e->key]) << what;
    }
    if (wide_in) continue;
    const vtable_object_t *e = t->head;
    while (std::string(e->key) != key) e = e->next;
    expect_entry(e, model_of_utf8(key, utf8), std::string(key) + ", round " + std::to_string(round));
    if (HasFailure()) return;
  }
  EXPECT_EQ(vtable_size(t), 3);
}

// Sets through remembered slots land where a search would put them, whatever
// happened to the table in between: random adds, sets (in place or not),
// removals of any instance, clears and tables made anew, each step checked
// against a twin table that is only ever searched.
TEST_F(Vtable, SetsThroughSlotsMatchSearchedSets) {
  std::mt19937 rng(2718);
  const char *keys[] = {"item_value", "item_qty", "jrnl.n", "i"};
  const char *values[] = {"1", "22", "333", "-4444", "\u20ac", "55555555555"};
  vtable_t *twin = vtable_create();
  vtable_slot_t slots[std::size(keys)] = {};
  for (int round = 0; round < 6000; ++round) {
    const int k = static_cast<int>(rng() % std::size(keys));
    const char *key = keys[k];
    const char *value = values[rng() % std::size(values)];
    const size_t key_len = std::strlen(key);
    switch (rng() % 10) {
      case 0:
      case 1:
        ASSERT_EQ(vtable_add_utf8(t, key, value), vtable_add_utf8(twin, key, value));
        break;
      case 2: {
        const int instance = static_cast<int>(rng() % 3) - 1;
        ASSERT_EQ(vtable_remove(t, key, instance), vtable_remove(twin, key, instance));
        break;
      }
      case 3:
        ASSERT_EQ(vtable_set_utf8(t, key, value, 0), vtable_set_utf8(twin, key, value, 0));
        break;
      case 4:
        if (rng() % 8 == 0) {
          vtable_clear(t);
          vtable_clear(twin);
        } else if (rng() % 8 == 0) {  // a new table, maybe where the old one was
          vtable_destroy(t);
          t = vtable_create();
          vtable_append(t, twin);
        }
        break;
      default:
        ASSERT_EQ(vtable_set_utf8n_at(t, &slots[k], key, key_len, value),
                  vtable_set_utf8n(twin, key, key_len, value));
    }
    ASSERT_EQ(listing(t), listing(twin)) << "round " << round;
    ASSERT_EQ(vtable_size(t), vtable_size(twin)) << "round " << round;
    if (round % 16 == 0) {
      ASSERT_EQ(vtable_bytes(t), heap_bytes_of(t)) << "round " << round;
    }
    for (const char *each : keys)
      ASSERT_EQ(wide(vtable_get_ucs16(t, each, 0)), wide(vtable_get_ucs16(twin, each, 0))) << each << ", round " << round;
  }
  vtable_destroy(twin);
}

// The heap of the blocks that files whose tags begin with `file` hold.
size_t heap_bytes_tagged(const char *file) {
  static std::string prefix;
  static size_t bytes;
  prefix = file;
  bytes = 0;
  heap_traverse_blocks(0, [](const heap_block_info_t *info) {
    if (info->ud && std::string_view(static_cast<const char *>(info->ud)).starts_with(prefix)) bytes += info->size;
  });
  return bytes;
}

// A table as a list of pairs, and what each operation does to it, with each
// key's pairs at hand so that a long run stays quick.
struct ListModel {
  using pairs = std::list<std::pair<std::string, std::string>>;
  pairs list;
  std::map<std::string, std::vector<pairs::iterator>> of_key;

  // key's instance-th pair, negative counting back; null for none.
  const pairs::iterator *at(const std::string &key, int instance) const {
    const auto found = of_key.find(key);
    if (found == of_key.end()) return nullptr;
    const auto &all = found->second;
    if (instance < 0) instance += static_cast<int>(all.size());
    return instance >= 0 && instance < static_cast<int>(all.size()) ? &all[instance] : nullptr;
  }
  const char *get(const std::string &key, int instance) const {
    const pairs::iterator *p = at(key, instance);
    return p ? (*p)->second.c_str() : nullptr;
  }
  void add(const std::string &key, const std::string &value) {
    of_key[key].push_back(list.emplace(list.end(), key, value));
  }
  int set(const std::string &key, const std::string &value, int instance, bool append) {
    if (const pairs::iterator *p = at(key, std::max(instance, 0)))
      (*p)->second = value;
    else if (append)
      add(key, value);
    else
      return -1;
    return 0;
  }
  int remove(const std::string &key, int instance) {
    auto found = of_key.find(key);
    if (found == of_key.end()) return -1;
    auto &all = found->second;
    if (instance >= static_cast<int>(all.size())) return -1;
    const size_t from = instance < 0 ? 0 : instance, to = instance < 0 ? all.size() : from + 1;
    for (size_t i = from; i < to; ++i) list.erase(all[i]);
    all.erase(all.begin() + from, all.begin() + to);
    if (all.empty()) of_key.erase(found);
    return 0;
  }
  void clear() {
    list.clear();
    of_key.clear();
  }
  std::string listing() const {
    std::string out;
    for (const auto &[k, v] : list) out += (out.empty() ? "" : " ") + k + "=" + v;
    return out;
  }
};

// Every entry through vtable_next, as listing() gives them by position.
std::string walked_listing(const vtable_t *t) {
  std::string out;
  vtable_entry_t e;
  void *ctx = nullptr;
  while (vtable_next(t, &e, &ctx) == 0) out += (out.empty() ? "" : " ") + std::string(e.key) + "=" + e.utf8;
  return out;
}

// A long table does all a short one does, checked against a list of pairs
// after every step of a random run that grows it to thousands of entries:
// a few keys with many instances among many keys with few, instances
// counted from either end, sets through slots, removals, clears. Once it is
// long, a get, set, update or add costs a few entry steps on the work
// meter, not a walk of the table; the heap it holds is what the heap gives
// its blocks.
TEST_F(Vtable, LongTablesDoAllShortOnesDoWithoutWalkingForAKey) {
  std::mt19937 rng(31337);
  ListModel model;
  vtable_slot_t slots[8] = {};  // one for each key with many instances
  const std::pair<const char *, u16> values[] = {
      {"1", u"1"}, {"22", u"22"}, {"a longer value", u"a longer value"}, {"\u20ac", u"\u20ac"}, {"-4444", u"-4444"}};
  const size_t index_heap_before = heap_bytes_tagged("app/value/vtable_index.cpp");
  uint64_t long_steps = 0;
  int long_operations = 0;
  for (int round = 0; round < 60000; ++round) {
    // Eight keys take most entries; the rest spread over 3000.
    const bool hot = rng() % 4 != 0;
    const int k = hot ? static_cast<int>(rng() % 8) : 8 + static_cast<int>(rng() % 3000);
    const std::string key = (k % 2 ? "jrnl.d" : "item") + std::to_string(k);
    const auto &[value, wide_value] = values[rng() % std::size(values)];
    const int instance = static_cast<int>(rng() % 7) - 2;
    const bool long_table = vtable_size(t) >= 1000;
    const uint64_t units = work_meter_units;
    const char *what = "add";
    const uint32_t dice = rng() % 1000;
    if (dice < 400) {
      ASSERT_EQ(rng() % 4 ? vtable_add_utf8(t, key.c_str(), value) : vtable_add_ucs16(t, key.c_str(), w(wide_value)), 0);
      model.add(key, value);
    } else if (dice < 650) {
      what = "get";
      ASSERT_EQ(text(vtable_get_utf8(t, key.c_str(), instance)), text(model.get(key, instance))) << round;
    } else if (dice < 750) {
      what = "set";
      ASSERT_EQ(vtable_set_utf8(t, key.c_str(), value, instance), model.set(key, value, instance, true)) << round;
    } else if (dice < 820) {
      what = "update";
      ASSERT_EQ(vtable_update_ucs16(t, key.c_str(), w(wide_value), instance), model.set(key, value, instance, false))
          << round;
    } else if (dice < 880) {
      what = "set through a slot";
      const int at = hot ? k : 0;  // a key with few instances: set as the slot's own key is
      const std::string &slot_key = hot ? key : std::string("item0");
      ASSERT_EQ(vtable_set_utf8n_at(t, &slots[at], slot_key.c_str(), slot_key.size(), value),
                model.set(slot_key, value, 0, true))
          << round;
    } else if (dice < 999) {
      what = "remove";
      const int which = dice < 990 || hot ? std::max(instance, 0) : -1;  // every instance of a key with few
      ASSERT_EQ(vtable_remove(t, key.c_str(), which), model.remove(key, which)) << round;
    } else if (rng() % 20 == 0) {
      what = "clear";
      vtable_clear(t);
      model.clear();
    } else {
      what = "remove every instance";
      ASSERT_EQ(vtable_remove(t, key.c_str(), -1), model.remove(key, -1)) << round;
    }
    if (long_table && std::string_view(what).find("remove") == std::string_view::npos && what != std::string_view("clear")) {
      long_steps += (work_meter_units - units) / WORK_ENTRY_STEP;
      ++long_operations;
    }
    ASSERT_EQ(vtable_size(t), static_cast<int>(model.list.size())) << what << ", round " << round;
    if (round % 997 == 0) {
      ASSERT_EQ(walked_listing(t), model.listing()) << what << ", round " << round;
      if (!model.list.empty()) {  // and by position
        const int offset = static_cast<int>(rng() % model.list.size());
        vtable_entry_t e;
        ASSERT_EQ(vtable_fetch(t, &e, offset), 0);
        EXPECT_EQ(std::string(e.key) + "=" + e.utf8,
                  std::next(model.list.begin(), offset)->first + "=" + std::next(model.list.begin(), offset)->second);
      }
      ASSERT_EQ(vtable_bytes(t), heap_bytes_of(t) + heap_bytes_tagged("app/value/vtable_index.cpp") - index_heap_before)
          << what << ", round " << round;
    }
  }
  ASSERT_GT(long_operations, 25000) << "the table was long for most of the run";
  EXPECT_LT(static_cast<double>(long_steps) / long_operations, 12.0) << "entry steps an operation on a long table";
  vtable_clear(t);
  EXPECT_EQ(heap_bytes_tagged("app/value/vtable_index.cpp"), index_heap_before) << "a clear drops the index";
}

// A bounded table refuses what would make an entry past its count or take
// its entries' heap past its bytes, and is left as it was; values replaced
// within the bounds, removals and clears go on as ever.
TEST_F(Vtable, BoundsRefuseWhatWouldPassThemAndNothingElse) {
  for (const char *k : {"a", "b", "c"}) ASSERT_EQ(vtable_add_utf8(t, k, "1"), 0);
  vtable_set_bounds(t, 3, SIZE_MAX);
  struct Step {
    const char *what;
    std::function<int(vtable_t *)> op;
    int result;
    const char *after;
  };
  const Step steps[] = {
      {"add", [](vtable_t *x) { return vtable_add_utf8(x, "d", "1"); }, VTABLE_FULL, "a=1 b=1 c=1"},
      {"add wide", [](vtable_t *x) { return vtable_add_ucs16(x, "d", w(u"1")); }, VTABLE_FULL, "a=1 b=1 c=1"},
      {"add with length", [](vtable_t *x) { return vtable_add_utf8n(x, "d", 1, "1"); }, VTABLE_FULL, "a=1 b=1 c=1"},
      {"set of a new key", [](vtable_t *x) { return vtable_set_utf8(x, "d", "1", 0); }, VTABLE_FULL, "a=1 b=1 c=1"},
      {"set wide of a new key", [](vtable_t *x) { return vtable_set_ucs16(x, "d", w(u"1")); }, VTABLE_FULL,
       "a=1 b=1 c=1"},
      {"set of a missing instance", [](vtable_t *x) { return vtable_set_utf8(x, "a", "2", 1); }, VTABLE_FULL,
       "a=1 b=1 c=1"},
      {"set of a value", [](vtable_t *x) { return vtable_set_utf8(x, "a", "longer", 0); }, 0, "a=longer b=1 c=1"},
      {"update", [](vtable_t *x) { return vtable_update_ucs16(x, "b", w(u"\u20ac"), 0); }, 0, "a=longer b=\u20ac c=1"},
      {"removal", [](vtable_t *x) { return vtable_remove(x, "c", 0); }, 0, "a=longer b=\u20ac"},
      {"add into the room", [](vtable_t *x) { return vtable_add_utf8(x, "d", "1"); }, 0, "a=longer b=\u20ac d=1"},
      {"clear", [](vtable_t *x) { vtable_clear(x); return 0; }, 0, ""},
      {"the bounds outlive a clear",
       [](vtable_t *x) {
         for (const char *k : {"a", "b", "c"}) vtable_add_utf8(x, k, "1");
         return vtable_add_utf8(x, "d", "1");
       },
       VTABLE_FULL, "a=1 b=1 c=1"},
  };
  for (const Step &step : steps) {
    EXPECT_EQ(step.op(t), step.result) << step.what;
    EXPECT_EQ(listing(t), step.after) << step.what;
  }
  vtable_t *copy = vtable_duplicate(t);
  EXPECT_EQ(vtable_add_utf8(copy, "d", "1"), 0) << "a copy has no bounds";
  vtable_destroy(copy);

  // The heap: room for exactly two entries of one-byte values.
  vtable_clear(t);
  vtable_set_bounds(t, INT_MAX, SIZE_MAX);
  ASSERT_EQ(vtable_add_utf8(t, "a", "1"), 0);
  const size_t one = vtable_bytes(t) - sizeof(vtable_t);
  vtable_set_bounds(t, INT_MAX, 2 * one);
  EXPECT_EQ(vtable_add_utf8(t, "b", "1"), 0);
  EXPECT_EQ(vtable_add_utf8(t, "c", "1"), VTABLE_FULL);
  EXPECT_EQ(vtable_set_utf8(t, "a", "a longer value", 0), VTABLE_FULL);
  EXPECT_EQ(vtable_set_utf8(t, "b", "2", 0), 0) << "the same size goes in place";
  EXPECT_EQ(listing(t), "a=1 b=2");
  EXPECT_EQ(vtable_bytes(t), heap_bytes_of(t));
}

// Every walk counts each entry it passes on the work meter, once it ends.
TEST_F(Vtable, WalksCountTheEntriesTheyPass) {
  for (const char *k : {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k3"})
    ASSERT_EQ(vtable_add_utf8(t, k, "v"), 0);
  struct Case {
    const char *what;
    std::function<void()> walk;
    uint64_t steps;
  };
  vtable_entry_t e;
  const Case cases[] = {
      {"a missing key: every entry", [&] { vtable_get_utf8(t, "zz", 0); }, 11},
      {"the first entry", [&] { vtable_get_utf8(t, "k0", 0); }, 1},
      {"the sixth entry", [&] { vtable_get_ucs16(t, "k5", 0); }, 6},
      {"a second instance", [&] { vtable_get_utf8(t, "k3", 1); }, 11},
      {"the last instance: counted, then found", [&] { vtable_get_utf8(t, "k3", -1); }, 22},
      {"the entry at offset 4", [&] { vtable_fetch(t, &e, 4); }, 4},
      {"past the end", [&] { vtable_fetch(t, &e, 40); }, 11},
  };
  for (const Case &c : cases) {
    const uint64_t before = work_meter_units;
    c.walk();
    EXPECT_EQ(work_meter_units - before, c.steps * WORK_ENTRY_STEP) << c.what;
  }
}

TEST_F(Vtable, DuplicateAndAppendCopyEveryEntry) {
  vtable_t *src = table_of({{"a", "1"}, {"b", "\u20ac"}, {"a", "2"}});
  vtable_t *dup = vtable_duplicate(src);
  ASSERT_NE(dup, nullptr);
  vtable_clear(src);  // the copy owns its texts
  EXPECT_EQ(listing(dup), "a=1 b=\u20ac a=2");
  EXPECT_EQ(dup->size, 3);
  EXPECT_EQ(wide(vtable_get_ucs16(dup, "b", 0)), u"\u20ac");
  EXPECT_EQ(vtable_update_utf8(dup, "a", "x", 1), 0);
  EXPECT_EQ(text(vtable_get_utf8(dup, "a", -1)), "x");

  ASSERT_EQ(vtable_add_utf8(t, "z", "0"), 0);
  EXPECT_EQ(vtable_append(t, dup), 0);
  EXPECT_EQ(listing(t), "z=0 a=1 b=\u20ac a=x");
  EXPECT_EQ(vtable_append(t, t), -1);
  EXPECT_EQ(vtable_append(nullptr, dup), -1);
  EXPECT_EQ(vtable_append(t, nullptr), -1);

  vtable_t *empty = vtable_duplicate(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(vtable_size(empty), 0);
  for (vtable_t *x : {src, dup, empty}) vtable_destroy(x);
}

TEST_F(Vtable, PathsBuildNestedMapsAndArrays) {
  struct Case {
    std::vector<std::pair<const char *, const char *>> entries;
    const char *tree;
  };
  const Case cases[] = {
      {{{"items[0].code", "12"}}, R"({items:[{code:"12"}]})"},
      {{{"list[]", "a"}, {"list[]", "b"}, {"list[]", "c"}}, R"({list:["a","b","c"]})"},
      {{{"a.b", "1"}, {"a.c", "2"}, {"a.d.e", "3"}}, R"({a:{b:"1",c:"2",d:{e:"3"}}})"},
      {{{"a", "x"}, {"a.b", "y"}}, R"({a:"x"})"},        // a holds a string: a.b has nowhere to go
      {{{"a[]", "x"}, {"a.b", "y"}}, R"({a:["x"]})"},    // an array is not a map
      {{{"a.b", "x"}, {"a[]", "y"}}, R"({a:{b:"x"}})"},  // and a map is not an array
      {{{"k", "1"}, {"k", "2"}}, R"({k:"2"})"},          // a map keeps one value a key
      {{{"a[2]", "z"}}, R"({a:[null,null,"z"]})"},
      {{{"m[0][1]", "v"}}, R"({m:[[null,"v"]]})"},
      {{{"t[1].x", "1"}, {"t[0].x", "0"}}, R"({t:[{x:"0"},{x:"1"}]})"},
      {{{".lead", "v"}}, R"({.lead:"v"})"},  // a leading dot is part of the key
      {{{"a[65534]", "v"}}, nullptr},      // the last slot an array has: checked below
  };
  for (const Case &c : cases) {
    vtable_t *table = vtable_create();
    for (const auto &[k, v] : c.entries) ASSERT_EQ(vtable_add_utf8(table, k, v), 0);
    object_t *obj = vtable_to_object(table);
    if (c.tree)
      EXPECT_EQ(tree(obj), c.tree) << c.entries[0].first;
    else
      EXPECT_EQ(object_array_size(object_map_get(obj, "a")), 65535);
    object_destroy(obj);
    vtable_destroy(table);
  }
}

TEST_F(Vtable, PathsThatCannotBeFollowedStoreNothing) {
  const char *refused[] = {
      "x]",         // ']' without '['
      "a.b]",
      "a[70000]",   // would wrap to 4464 as a 16-bit number
      "a[65535]",   // one past the last slot
      "a[99999999999]",
      "a[000001]",  // more digits than any index has
      "a[-1]", "a[1x]", "a[ 1]", "a[0x1]",
      "a[].b",      // an append is only for the last element
      "a[1].b]",
  };
  for (const char *path : refused) {
    object_t *root = object_new_map();
    add_to_object(root, path, "v");
    EXPECT_EQ(tree(root), "{}") << path;
    EXPECT_EQ(get_parent(root, path, 'M'), nullptr) << path;
    EXPECT_EQ(tree(root), "{}") << path;
    object_destroy(root);
  }
}

TEST_F(Vtable, GetParentFindsOrMakesTheNamedContainer) {
  object_t *root = object_new_map();
  EXPECT_EQ(get_parent(root, "", 'M'), root);
  EXPECT_EQ(get_parent(root, nullptr, 'A'), root);
  EXPECT_EQ(get_parent(root, "x", 'Q'), nullptr);
  object_t *made = get_parent(root, "a.b[1]", 'A');
  EXPECT_EQ(object_get_type(made), OBJ_TYPE_ARRAY);
  EXPECT_EQ(get_parent(root, "a.b[1]", 'M'), made) << "found, not made again";
  object_t *c = get_parent(root, ".c", 'M');  // a leading dot: a name of the root
  EXPECT_EQ(c, object_map_get(root, "c"));
  EXPECT_EQ(tree(root), "{a:{b:[null,[]]},c:{}}");
  object_destroy(root);
}

TEST_F(Vtable, PathsAreReadNeverWritten) {
  // Literals live in read-only memory: a write into one would crash here.
  object_t *root = object_new_map();
  add_to_object(root, "items[0].code", "12");
  add_to_object(root, "list[]", "a");
  EXPECT_NE(get_parent(root, "items[1].x.y", 'M'), nullptr);
  char path[] = "p.q[0]";
  add_to_object(root, path, "v");
  EXPECT_STREQ(path, "p.q[0]");
  EXPECT_EQ(tree(root), R"({items:[{code:"12"},{x:{y:{}}}],list:["a"],p:{q:["v"]}})");
  object_destroy(root);
}

// "n.n.n...": count names joined by dots.
std::string dotted(int count) {
  std::string path = "n";
  for (int i = 1; i < count; ++i) path += ".n";
  return path;
}

TEST_F(Vtable, PathsStopAtTheDepthTheBinaryFormCarries) {
  // The root and 63 maps below it hold the deepest string.
  std::string deepest = dotted(VTABLE_MAX_DEPTH);
  std::string too_deep = dotted(VTABLE_MAX_DEPTH + 1);
  for (const auto &[path, stored] : {std::pair{deepest, true}, {too_deep, false}, {dotted(5000), false},
                                     {[] {
                                       std::string p = "n";
                                       for (int i = 0; i < 5000; ++i) p += "[0]";
                                       return p;
                                     }(),
                                     false}}) {
    vtable_t *table = table_of({{path.c_str(), "v"}});
    object_t *obj = vtable_to_object(table);
    EXPECT_EQ(tree(obj) != "{}", stored) << path.size();
    object_t *decoded = through_binary(obj);
    ASSERT_NE(decoded, nullptr) << path.size();
    vtable_t *back = vtable_from_object(decoded);
    // Keys longer than the flattening buffer come back cut.
    if (stored) {
      EXPECT_EQ(listing(back), path.substr(0, VTABLE_FLAT_TEXT_SIZE - 1) + "=v");
    }
    for (object_t *o : {obj, decoded}) object_destroy(o);
    vtable_destroy(table);
    vtable_destroy(back);
  }
}

TEST_F(Vtable, FlatteningDropsWhatLiesBeyondTheDepthLimit) {
  // 100 maps, each holding the field "f" and the next map under "m".
  object_t *root = object_new_map();
  object_t *at = root;
  for (int i = 0; i < 100; ++i) {
    object_map_add_string(at, "f", std::to_string(i).c_str());
    object_t *next = object_new_map();
    object_map_add(at, "m", next);
    at = next;
  }
  vtable_destroy(t);
  t = vtable_from_object(root);
  ASSERT_EQ(vtable_size(t), VTABLE_MAX_DEPTH);  // fields of the maps at levels 0 to 63
  vtable_entry_t e;
  ASSERT_EQ(vtable_fetch(t, &e, VTABLE_MAX_DEPTH - 1), 0);
  EXPECT_STREQ(e.utf8, "63");
  object_destroy(root);
}

TEST_F(Vtable, FlatteningWritesEachFieldAsText) {
  const uint8_t blob[] = {1, 2};
  std::string long_text(200, 's');
  struct Case {
    object_t *value;
    const char *listing;
  };
  const Case cases[] = {
      {object_new_boolean(1), "value=1"},
      {object_new_boolean(0), "value=0"},
      {object_new_integer(-5), "value=-5"},
      {object_new_long(0x100000005LL), "value=5"},  // its low 32 bits
      {object_new_long(-1), "value=-1"},
      {object_new_string("\u20ac"), "value=\u20ac"},
      {object_new_string(long_text.c_str()), nullptr},
      {object_new_string(""), ""},
      {object_new_double(1.5), ""},
      {object_new_null(), ""},
      {object_new_timestamp(1700000000), ""},
      {object_new_blob(blob, sizeof blob), ""},
  };
  for (const Case &c : cases) {
    vtable_t *table = vtable_from_object(c.value);
    if (c.listing)
      EXPECT_EQ(listing(table), c.listing) << object_get_type(c.value);
    else
      EXPECT_EQ(listing(table), "value=" + long_text.substr(0, VTABLE_FLAT_TEXT_SIZE - 1));
    vtable_destroy(table);
    object_destroy(c.value);
  }
  EXPECT_EQ(vtable_from_object(nullptr), nullptr);
}

TEST_F(Vtable, TreesRoundTripThroughTables) {
  object_t *c = object_new_array();
  object_array_add(c, object_new_integer(5));
  object_array_add(c, object_new_string("y"));
  object_array_add(c, object_new_double(2.5));
  object_t *a = object_new_map_builder(OBJ_BUILD_FLAGS_NONE, {obj_field_string("b", "x")});
  object_t *root = object_new_map_builder(OBJ_BUILD_FLAGS_NONE,
                                          {obj_field_map("a", a), obj_field_array("c", c), obj_field_double("d", 1.0)});
  object_destroy(a);  // the builder took references of its own
  object_destroy(c);
  vtable_destroy(t);
  t = vtable_from_object(root);
  EXPECT_EQ(listing(t), "a.b=x c[0]=5 c[1]=y");
  object_destroy(root);

  // A tree of strings only comes back the same, through the binary form too.
  const char *shape = R"({order:{id:"7",lines:[{sku:"A1",qty:"2"},{sku:"€",qty:"1",tags:["x","y"]}]},)"
                      R"(grid:[["1","2"],["3"]],note:"n"})";
  vtable_t *flat = table_of({{"order.id", "7"},
                             {"order.lines[0].sku", "A1"},
                             {"order.lines[0].qty", "2"},
                             {"order.lines[1].sku", "\u20ac"},
                             {"order.lines[1].qty", "1"},
                             {"order.lines[1].tags[]", "x"},
                             {"order.lines[1].tags[]", "y"},
                             {"grid[0][0]", "1"},
                             {"grid[0][1]", "2"},
                             {"grid[1][0]", "3"},
                             {"note", "n"}});
  object_t *obj = vtable_to_object(flat);
  EXPECT_EQ(tree(obj), shape);
  object_t *decoded = through_binary(obj);
  ASSERT_NE(decoded, nullptr);
  vtable_t *again = vtable_from_object(decoded);
  object_t *obj2 = vtable_to_object(again);
  EXPECT_EQ(tree(obj2), shape);
  EXPECT_EQ(listing(again), "order.id=7 order.lines[0].sku=A1 order.lines[0].qty=2 order.lines[1].sku=\u20ac "
                            "order.lines[1].qty=1 order.lines[1].tags[0]=x order.lines[1].tags[1]=y "
                            "grid[0][0]=1 grid[0][1]=2 grid[1][0]=3 note=n");
  for (object_t *o : {obj, decoded, obj2}) object_destroy(o);
  for (vtable_t *x : {flat, again}) vtable_destroy(x);

  vtable_t *one = table_of({{"k", "v"}});
  object_t *arr = object_new_array();
  object_array_add(arr, object_new_string("p"));
  object_array_add(arr, object_new_array());
  object_array_add(object_array_get(arr, 1), object_new_integer(3));
  copy_array_to_table(one, arr, "pre");
  EXPECT_EQ(listing(one), "k=v pre[0]=p pre[1][0]=3");
  object_destroy(arr);
  vtable_destroy(one);
}

TEST_F(Vtable, RandomPathsAndValuesNeverBreakIt) {
  std::mt19937 rng(0x5EED0175);
  const char alphabet[] = "ab.[]0129\xc3\xa9\xe2";
  // Keys start with a letter: a name of the root left empty ("..x") does not come back.
  auto random_text = [&](int max) {
    std::string s(1 + rng() % max, 'a');
    for (char &ch : s) ch = alphabet[rng() % (sizeof alphabet - 1)];
    s[0] = static_cast<char>('a' + rng() % 2);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    vtable_t *table = vtable_create();
    for (int i = 0; i < 20; ++i) {
      std::string key = random_text(16), value = random_text(8);
      switch (rng() % 4) {
        case 0: vtable_add_utf8(table, key.c_str(), value.c_str()); break;
        case 1: vtable_set_utf8(table, key.c_str(), value.c_str(), static_cast<int>(rng() % 5) - 2); break;
        case 2: vtable_remove(table, key.c_str(), static_cast<int>(rng() % 3) - 1); break;
        default: vtable_add_utf8(table, key.substr(0, 2).c_str(), value.c_str());
      }
    }
    object_t *obj = vtable_to_object(table);
    object_t *decoded = through_binary(obj);
    ASSERT_NE(decoded, nullptr) << "round " << round;
    vtable_t *flat = vtable_from_object(decoded);
    object_t *again = vtable_to_object(flat);
    EXPECT_EQ(tree(again), tree(obj)) << "round " << round;
    vtable_t *dup = vtable_duplicate(table);
    EXPECT_EQ(listing(dup), listing(table));
    for (object_t *o : {obj, decoded, again}) object_destroy(o);
    for (vtable_t *x : {table, flat, dup}) vtable_destroy(x);
  }
}

}  // namespace
