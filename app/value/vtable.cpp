#include "app/value/vtable.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "app/util/utf8.h"
#include "app/value/vtable_index.h"
#include "bsp/heap.h"
#include "bsp/work_meter.h"
#include "bsp/xprint.h"

namespace {

constexpr const char *ROOT_SCALAR_KEY = "value";
constexpr int INDEX_MAX_DIGITS = 5;
constexpr char TYPE_ARRAY = 'A';
constexpr char TYPE_MAP = 'M';

uint64_t last_epoch;  // the newest epoch given to any table

uint64_t new_epoch() { return ++last_epoch; }

// Length of s, or VTABLE_MAX_TEXT + 1 for anything longer: never reads past
// the first byte beyond the limit.
size_t text_len(const char *s) { return strnlen(s, static_cast<size_t>(VTABLE_MAX_TEXT) + 1); }

// A value's length, as text_len counts it, and its largest unit: a value all
// ASCII needs no coder either way.
struct measure {
  size_t len;
  uint32_t top;
};

template <class Unit>
measure measure_of(const Unit *s) {
  measure m{0, 0};
  for (; m.len <= static_cast<size_t>(VTABLE_MAX_TEXT) && s[m.len]; ++m.len) {
    const uint32_t u = static_cast<std::make_unsigned_t<Unit>>(s[m.len]);
    if (u > m.top) m.top = u;
  }
  return m;
}

bool usable_len(size_t n) { return n > 0 && n <= static_cast<size_t>(VTABLE_MAX_TEXT); }

size_t even(size_t n) { return (n + 1) & ~static_cast<size_t>(1); }

// An ASCII value of size units with its 0, given in one form (the other
// null), written in both in a single pass: each unit is its own byte.
// Through locals, so that the byte stores do not make the compiler reload
// the destinations on every step; inline, as a call costs about what a short
// value's copy does.
[[gnu::always_inline]] inline void copy_ascii(const char *utf8, const xwchar_t *ucs2, char *to_utf8, xwchar_t *to_ucs2,
                                              size_t size) {
  if (utf8) {
    for (size_t i = 0; i < size; ++i) {
      const char c = utf8[i];
      to_utf8[i] = c;
      to_ucs2[i] = static_cast<uint8_t>(c);
    }
  } else {
    for (size_t i = 0; i < size; ++i) {
      const xwchar_t c = ucs2[i];
      to_ucs2[i] = c;
      to_utf8[i] = static_cast<char>(c);
    }
  }
}

size_t block_size(const vtable_object_t *e);
bool takes_in_place(const vtable_object_t *old, size_t total, const void *value);

// One block: the record, the key, the UTF-8 value, then (on an even offset)
// the UCS-2 value. Exactly one of utf8 and ucs2 is given; the other form is
// made from it. Null for an empty or overlong key or value.
// key_len: text_len(key), which a caller may know already.
// FromStore: made by store, with its tag; replacing: the entry of this key
// that store is to replace, if any. When that can take the value in place it
// is the entry returned, keeping its key and place in the list. (A template,
// so that the plain adds carry none of this; inline in each, as a second
// call per value cost more than its copies.)
template <bool FromStore = false>
[[gnu::always_inline]] inline vtable_object_t *make_entry(const char *key, size_t key_len, const char *utf8, const xwchar_t *ucs2,
                            const void *tag, vtable_object_t *replacing = nullptr) {
  if (!usable_len(key_len)) return nullptr;
  const size_t key_size = key_len + 1;
  size_t utf8_size = 0;
  size_t ucs2_size = 0;
  bool ascii = false;  // every unit of the value one byte in UTF-8, counted so by the estimate as well
  if (utf8) {
    const measure m = measure_of(utf8);
    if (!usable_len(m.len)) return nullptr;
    utf8_size = m.len + 1;
    ascii = m.top < 0x80;
    ucs2_size = (ascii ? m.len : utf8_get_ucs2_len(utf8, static_cast<uint16_t>(m.len))) + 1u;
  } else {
    const measure m = measure_of(ucs2);
    if (!usable_len(m.len)) return nullptr;
    ucs2_size = m.len + 1;
    // An upper bound of the UTF-8 form: room enough, its real length set below.
    ascii = m.top < 0x7F;
    size_t bytes = ascii ? m.len : utf8_get_len(ucs2, static_cast<uint16_t>(m.len));
    if (!usable_len(bytes)) return nullptr;
    utf8_size = bytes + 1;
  }
  if (ucs2_size < 2) return nullptr;

  size_t key_at = sizeof(vtable_object_t);
  size_t utf8_at = key_at + key_size;
  size_t ucs2_at = even(utf8_at + utf8_size);
  size_t total = ucs2_at + ucs2_size * sizeof(xwchar_t);  // under 300 KiB by the limits above
  const bool in_place = FromStore && replacing && takes_in_place(replacing, total, utf8 ? static_cast<const void *>(utf8) : ucs2);
  void *mem = in_place ? replacing : heap_alloc(static_cast<uint32_t>(total), tag);
  if (!mem) return nullptr;
  auto *base = static_cast<char *>(mem);
  // Read before the new record is made over the old one.
  vtable_object_t *const next = in_place ? replacing->next : nullptr;
  auto *e = new (mem) vtable_object_t{next,
                                      base + key_at,
                                      base + utf8_at,
                                      reinterpret_cast<xwchar_t *>(base + ucs2_at),
                                      static_cast<int>(key_size),
                                      static_cast<int>(utf8_size),
                                      static_cast<int>(ucs2_size),
                                      FromStore};
  if (!in_place) std::memcpy(e->key, key, key_size);  // else it holds the key already
  if (ascii) {
    copy_ascii(utf8, ucs2, e->utf8, e->ucs2, ucs2_size);
  } else if (utf8) {
    std::memcpy(e->utf8, utf8, utf8_size);
    utf8_to_ucs2(e->utf8, static_cast<uint16_t>(utf8_size - 1), e->ucs2, static_cast<uint16_t>(ucs2_size));
  } else {
    std::memcpy(e->ucs2, ucs2, ucs2_size * sizeof(xwchar_t));
    utf8_from_ucs2(e->ucs2, static_cast<uint16_t>(ucs2_size - 1), e->utf8, static_cast<uint16_t>(utf8_size));
    e->utf8_len = static_cast<int>(std::strlen(e->utf8) + 1);
  }
  return e;
}

size_t block_size(const vtable_object_t *e) {
  return static_cast<size_t>(reinterpret_cast<const char *>(e->ucs2) - reinterpret_cast<const char *>(e)) +
         static_cast<size_t>(e->ucs2_len) * sizeof(xwchar_t);
}

vtable_object_t *copy_entry(const vtable_object_t *e) {
  size_t size = block_size(e);
  void *mem = heap_alloc(static_cast<uint32_t>(size), HEAP_TAG);
  if (!mem) return nullptr;
  std::memcpy(mem, e, size);
  auto *c = static_cast<vtable_object_t *>(mem);
  auto *base = static_cast<char *>(mem);
  const auto *old = reinterpret_cast<const char *>(e);
  c->next = nullptr;
  c->from_store = false;  // the copy's block has its own tag
  c->key = base + (e->key - old);
  c->utf8 = base + (e->utf8 - old);
  c->ucs2 = reinterpret_cast<xwchar_t *>(base + (reinterpret_cast<const char *>(e->ucs2) - old));
  return c;
}

void free_entry(vtable_object_t *e) { heap_free(e, HEAP_TAG); }

// Steps walked are counted once a walk ends: one addition a call.
void count_steps(uint32_t steps) { work_meter_add(static_cast<uint64_t>(steps) * WORK_ENTRY_STEP); }

// A search's walk: its steps count towards the index as well.
void count_walk(const vtable_t *t, uint32_t steps) {
  count_steps(steps);
  t->walked += steps;
}

// The table's index, made once searches have walked VTABLE_WALKS_TO_INDEX
// times the entries the table holds. Null while it has not paid, and while
// there is no memory for it.
vtable_index_t *index_of(const vtable_t *t) {
  if (!t->index && t->size >= VTABLE_INDEXED_FROM &&
      t->walked >= static_cast<uint64_t>(t->size) * VTABLE_WALKS_TO_INDEX)
    t->index = vtable_index_create(t->head, t->size);
  return t->index;
}

void drop_index(const vtable_t *t) {
  vtable_index_destroy(t->index);
  t->index = nullptr;
  t->walked = 0;
}

// e joins the tail. An index that has no room for it is dropped: the
// table is searched by walks until one pays again. Out of line, so that
// the adds of a table without one stay as short as they were.
[[gnu::noinline]] void index_tail(vtable_t *t, vtable_object_t *e) {
  const int ticket = vtable_index_reserve(t->index, e->key);
  if (ticket >= 0)
    vtable_index_append(t->index, ticket, e, t->tail);
  else
    drop_index(t);
}

// e's block is `size` bytes.
void link_tail(vtable_t *t, vtable_object_t *e, size_t size) {
  if (t->index) index_tail(t, e);
  (t->tail ? t->tail->next : t->head) = e;
  t->tail = e;
  ++t->size;
  t->bytes += size;
}

// An entry made for a table that cannot take it: off the road, out of line.
[[gnu::cold, gnu::noinline]] int refuse_entry(vtable_object_t *e) {
  free_entry(e);
  return VTABLE_FULL;
}

// Inline in each add, as the entry's making is.
[[gnu::always_inline]] inline int add_entry(vtable_t *t, vtable_object_t *e) {
  if (!e) return -1;
  const size_t size = block_size(e);
  if (t->size >= t->max_entries || t->bytes + size > t->max_bytes) [[unlikely]]
    return refuse_entry(e);
  link_tail(t, e, size);
  return 0;
}

// An entry and the one before it (null at the head).
struct position {
  vtable_object_t *prev;
  vtable_object_t *node;
};

// Keys mostly differ in their first byte: no call for those.
bool same_key(const vtable_object_t *e, const char *key) { return e->key[0] == key[0] && std::strcmp(e->key, key) == 0; }

int count_of(const vtable_t *t, const char *key) {
  if (const vtable_index_t *index = index_of(t)) return vtable_index_count(index, key);
  int n = 0;
  for (const vtable_object_t *e = t->head; e; e = e->next)
    if (same_key(e, key)) ++n;
  count_walk(t, static_cast<uint32_t>(t->size));
  return n;
}

// The entry of a non-negative instance.
bool find(const vtable_t *t, const char *key, int instance, position *at) {
  if (const vtable_index_t *index = index_of(t)) {
    vtable_object_t *e = vtable_index_instance(index, key, instance);
    if (e) *at = {vtable_index_before(index, e), e};
    return e != nullptr;
  }
  vtable_object_t *prev = nullptr;
  uint32_t steps = 0;
  for (vtable_object_t *e = t->head; e; prev = e, e = e->next) {
    ++steps;
    if (!same_key(e, key)) continue;
    if (instance-- == 0) {
      *at = {prev, e};
      count_walk(t, steps);
      return true;
    }
  }
  count_walk(t, steps);
  return false;
}

const vtable_object_t *instance_of(const vtable_t *t, const char *key, int instance) {
  if (!t || !key) return nullptr;
  if (const vtable_index_t *index = index_of(t)) return vtable_index_instance(index, key, instance);
  if (instance < 0) instance += count_of(t, key);
  position at;
  return instance >= 0 && find(t, key, instance, &at) ? at.node : nullptr;
}

// at.node is its key's instance-th instance.
void unlink(vtable_t *t, const position &at, int instance) {
  if (t->index) vtable_index_remove(t->index, at.node, instance);
  t->epoch = new_epoch();
  (at.prev ? at.prev->next : t->head) = at.node->next;
  if (t->tail == at.node) t->tail = at.prev;
  --t->size;
  t->bytes -= block_size(at.node);
  free_entry(at.node);
}

// growth: fresh's block size less the old one's (wrapping when smaller);
// at.node is its key's instance-th instance.
void replace(vtable_t *t, const position &at, int instance, vtable_object_t *fresh, size_t growth) {
  if (t->index) vtable_index_replace(t->index, at.node, instance, fresh);
  t->epoch = new_epoch();
  fresh->next = at.node->next;
  (at.prev ? at.prev->next : t->head) = fresh;
  if (t->tail == at.node) t->tail = fresh;
  t->bytes += growth;
  free_entry(at.node);
}

// A block that store made may take a new value in place when the new entry
// would have its very size: a script sees the same block, tag and size as
// after freeing it and making another. Not when the value is read from the
// block itself.
bool takes_in_place(const vtable_object_t *old, size_t total, const void *value) {
  if (!old->from_store || block_size(old) != total) return false;
  const auto at = reinterpret_cast<uintptr_t>(value);
  const auto begin = reinterpret_cast<uintptr_t>(old);
  return at < begin || at >= begin + total;
}

// Whether slot still names the first instance of its key in t: nothing has
// left t since, and entries only join at the tail.
bool slot_holds(const vtable_slot_t *slot, const vtable_t *t) {
  return slot && slot->table == t && slot->epoch == t->epoch;
}

// update, or set when append is true: the new entry is made only once the
// target is known, so a refused value changes nothing. Every entry made here
// has the one tag, and is marked so. slot (instance 0 only) may spare the
// search, and learns where the value went.
int store(vtable_t *t, const char *key, size_t key_len, const char *utf8, const xwchar_t *ucs2, int instance,
          bool append, vtable_slot_t *slot = nullptr) {
  if (!t || !key) return -1;
  if (instance < 0) instance = 0;
  position at{nullptr, nullptr};
  bool found;
  if (instance == 0 && slot_holds(slot, t)) {
    at = {slot->prev, slot->node};
    found = true;
  } else {
    found = find(t, key, instance, &at);
  }
  if (!found && !append) return -1;
  vtable_object_t *fresh = make_entry<true>(key, key_len, utf8, ucs2, HEAP_TAG, at.node);
  if (!fresh) return -1;
  if (fresh == at.node) {
    // the old entry took the value: its size, its place
  } else if (found) {
    const size_t old_size = block_size(at.node);
    const size_t size = block_size(fresh);
    if (size > old_size && t->bytes - old_size + size > t->max_bytes) [[unlikely]]
      return refuse_entry(fresh);
    replace(t, at, instance, fresh, size - old_size);
  } else {
    const size_t size = block_size(fresh);
    if (t->size >= t->max_entries || t->bytes + size > t->max_bytes) [[unlikely]]
      return refuse_entry(fresh);
    at.prev = t->tail;
    link_tail(t, fresh, size);
  }
  if (slot) *slot = {t, t->epoch, at.prev, fresh};
  return 0;
}

// ---- paths into value trees. Helpers below work on a private copy of the
// path, which they cut up in place.

char *copy_path(const char *path) {
  size_t n = text_len(path);
  if (n > static_cast<size_t>(VTABLE_MAX_TEXT)) return nullptr;
  auto *copy = static_cast<char *>(heap_alloc(static_cast<uint32_t>(n + 1), HEAP_TAG));
  if (copy) std::memcpy(copy, path, n + 1);
  return copy;
}

// Decimal digits only, within the slots an array can hold.
bool parse_index(const char *text, uint16_t *idx) {
  uint32_t v = 0;
  int digits = 0;
  for (; text[digits]; ++digits) {
    char c = text[digits];
    if (c < '0' || c > '9' || digits == INDEX_MAX_DIGITS) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (digits == 0 || v > VTABLE_MAX_INDEX) return false;
  *idx = static_cast<uint16_t>(v);
  return true;
}

object_t *new_container(char type) { return type == TYPE_ARRAY ? object_new_array() : object_new_map(); }

// "name[index]" split at its last '['; false when the path has no '['.
bool split_indexed(char *path, char **index_text) {
  size_t len = std::strlen(path);
  char *open = std::strrchr(path, '[');
  if (!open) return false;
  path[len - 1] = '\0';
  *open = '\0';
  *index_text = open + 1;
  return true;
}

bool is_indexed(const char *path) {
  size_t len = std::strlen(path);
  return len > 0 && path[len - 1] == ']';
}

// The container a path names, creating what is missing. budget: how many
// more containers may lie below the root, so a tree stays within the depth
// that the binary form carries.
object_t *parent_in(object_t *root, char *path, char type, int budget) {
  if (!*path) return root;
  if (budget <= 0) return nullptr;
  object_t *found = nullptr;
  if (is_indexed(path)) {
    char *index_text;
    uint16_t idx;
    if (!split_indexed(path, &index_text) || !parse_index(index_text, &idx)) return nullptr;
    object_t *arr = parent_in(root, path, TYPE_ARRAY, budget - 1);
    if (!object_is_type(arr, OBJ_TYPE_ARRAY)) return nullptr;
    if ((found = object_array_get(arr, idx))) return found;
    found = new_container(type);
    if (found && object_array_put(arr, idx, found) == 0) return found;
  } else {
    char *dot = std::strrchr(path, '.');
    const char *name = path;
    object_t *map = root;
    if (dot) {
      *dot = '\0';
      name = dot + 1;
      map = parent_in(root, path, TYPE_MAP, budget - 1);
    }
    if (!object_is_type(map, OBJ_TYPE_MAP)) return nullptr;
    if ((found = object_map_get(map, name))) return found;
    found = new_container(type);
    if (found && object_map_add(map, name, found) == 0) return found;
  }
  object_destroy(found);
  return nullptr;
}

// Containers a path may create below the root: the root itself is one level.
constexpr int PATH_BUDGET = VTABLE_MAX_DEPTH - 1;

void add_in(object_t *root, char *path, const char *value) {
  object_t *str = nullptr;
  if (is_indexed(path)) {
    char *index_text;
    if (!split_indexed(path, &index_text)) return;
    // A bad index makes nothing, not even the array.
    uint16_t idx = 0;
    bool append = !*index_text;
    if (!append && !parse_index(index_text, &idx)) return;
    object_t *arr = parent_in(root, path, TYPE_ARRAY, PATH_BUDGET);
    if (!object_is_type(arr, OBJ_TYPE_ARRAY) || !(str = object_new_string(value))) return;
    if ((append ? object_array_add(arr, str) : object_array_put(arr, idx, str)) != 0) object_destroy(str);
    return;
  }
  // A leading dot belongs to the key.
  char *dot = std::strrchr(path, '.');
  const char *name = path;
  object_t *map = root;
  if (dot && dot != path) {
    *dot = '\0';
    name = dot + 1;
    map = parent_in(root, path, TYPE_MAP, PATH_BUDGET);
  }
  if (object_is_type(map, OBJ_TYPE_MAP)) object_map_add_string(map, name, value);
}

// false only when the path could not be copied.
bool add_at(object_t *root, const char *path, const char *value) {
  char *copy = copy_path(path);
  if (!copy) return false;
  add_in(root, copy, value);
  heap_free(copy, HEAP_TAG);
  return true;
}

// ---- flattening

void flatten(vtable_t *table, const object_t *value, const char *key, int depth);

void flatten_map(vtable_t *table, const object_t *map, const char *prefix, int depth) {
  object_entry_t entry;
  void *ctx = nullptr;
  char key[VTABLE_FLAT_TEXT_SIZE];
  while (object_map_next(map, &entry, &ctx) == 0) {
    if (*prefix)
      xprint_snf(key, sizeof key, "%s.%s", prefix, entry.k);
    else
      xprint_snf(key, sizeof key, "%s", entry.k);
    flatten(table, entry.v, key, depth + 1);
  }
}

void flatten_array(vtable_t *table, const object_t *arr, const char *prefix, int depth) {
  char key[VTABLE_FLAT_TEXT_SIZE];
  uint16_t n = object_array_size(arr);
  for (uint16_t i = 0; i < n; ++i) {
    xprint_snf(key, sizeof key, "%s[%d]", prefix, i);
    flatten(table, object_array_get(arr, i), key, depth + 1);
  }
}

// depth: the level of value, the root's being 0; containers as deep as the
// binary form allows are walked, deeper ones left out.
void flatten(vtable_t *table, const object_t *value, const char *key, int depth) {
  switch (object_get_type(value)) {
    case OBJ_TYPE_MAP:
      if (depth < VTABLE_MAX_DEPTH) flatten_map(table, value, key, depth);
      break;
    case OBJ_TYPE_ARRAY:
      if (depth < VTABLE_MAX_DEPTH) flatten_array(table, value, key, depth);
      break;
    default: copy_field_to_table(table, value, key);
  }
}

}  // namespace

vtable_t *vtable_create() {
  void *mem = heap_alloc(sizeof(vtable_t), HEAP_TAG);
  return mem ? new (mem) vtable_t{nullptr, nullptr, 0, new_epoch()} : nullptr;
}

void vtable_destroy(vtable_t *table) {
  if (!table) return;
  vtable_clear(table);
  heap_free(table, HEAP_TAG);
}

void vtable_clear(vtable_t *table) {
  if (!table) return;
  for (vtable_object_t *e = table->head; e;) {
    vtable_object_t *next = e->next;
    free_entry(e);
    e = next;
  }
  count_steps(static_cast<uint32_t>(table->size));
  drop_index(table);
  *table = vtable_t{nullptr, nullptr, 0, new_epoch(), 0, table->max_entries, table->max_bytes};
}

int vtable_size(const vtable_t *table) { return table ? table->size : 0; }

size_t vtable_bytes(const vtable_t *table) {
  return table ? sizeof(vtable_t) + table->bytes + vtable_index_bytes(table->index) : 0;
}

void vtable_set_bounds(vtable_t *table, int max_entries, size_t max_bytes) {
  if (!table) return;
  table->max_entries = max_entries;
  table->max_bytes = max_bytes;
}

int vtable_add_utf8(vtable_t *table, const char *key, const char *value) {
  return vtable_add_utf8x(table, key, value, HEAP_TAG);
}

int vtable_add_utf8x(vtable_t *table, const char *key, const char *value, const void *tag) {
  if (!table || !key || !value) return -1;
  return add_entry(table, make_entry(key, text_len(key), value, nullptr, tag));
}

int vtable_add_utf8n(vtable_t *table, const char *key, size_t key_len, const char *value) {
  if (!table || !key || !value) return -1;
  return add_entry(table, make_entry(key, key_len, value, nullptr, HEAP_TAG));
}

int vtable_set_utf8n(vtable_t *table, const char *key, size_t key_len, const char *value) {
  return value ? store(table, key, key_len, value, nullptr, 0, true) : -1;
}

int vtable_set_utf8n_at(vtable_t *table, vtable_slot_t *slot, const char *key, size_t key_len, const char *value) {
  return value ? store(table, key, key_len, value, nullptr, 0, true, slot) : -1;
}

int vtable_add_ucs16(vtable_t *table, const char *key, const xwchar_t *value) {
  return key ? vtable_add_ucs16n(table, key, text_len(key), value) : -1;
}

int vtable_add_ucs16n(vtable_t *table, const char *key, size_t key_len, const xwchar_t *value) {
  if (!table || !key || !value) return -1;
  return add_entry(table, make_entry(key, key_len, nullptr, value, HEAP_TAG));
}

const char *vtable_get_utf8(const vtable_t *table, const char *key, int instance) {
  const vtable_object_t *e = instance_of(table, key, instance);
  return e ? e->utf8 : nullptr;
}

const xwchar_t *vtable_get_ucs16(const vtable_t *table, const char *key, int instance) {
  const vtable_object_t *e = instance_of(table, key, instance);
  return e ? e->ucs2 : nullptr;
}

int vtable_update_utf8(vtable_t *table, const char *key, const char *value, int instance) {
  return value && key ? store(table, key, text_len(key), value, nullptr, instance, false) : -1;
}

int vtable_update_ucs16(vtable_t *table, const char *key, const xwchar_t *value, int instance) {
  return value && key ? store(table, key, text_len(key), nullptr, value, instance, false) : -1;
}

int vtable_set_utf8(vtable_t *table, const char *key, const char *value, int instance) {
  return value && key ? store(table, key, text_len(key), value, nullptr, instance, true) : -1;
}

int vtable_set_ucs16(vtable_t *table, const char *key, const xwchar_t *value) {
  return key ? vtable_set_ucs16n(table, key, text_len(key), value) : -1;
}

int vtable_set_ucs16n(vtable_t *table, const char *key, size_t key_len, const xwchar_t *value) {
  return value ? store(table, key, key_len, nullptr, value, 0, true) : -1;
}

int vtable_remove(vtable_t *table, const char *key, int instance) {
  if (!table || !key) return -1;
  position at;
  if (instance >= 0) {
    if (!find(table, key, instance, &at)) return -1;
    unlink(table, at, instance);
    return 0;
  }
  int removed = 0;
  if (const vtable_index_t *index = index_of(table)) {
    // The last first: no later instance is moved in the index.
    for (int i = vtable_index_count(index, key) - 1; i >= 0 && find(table, key, i, &at); --i, ++removed)
      unlink(table, at, i);
  } else {
    for (; find(table, key, 0, &at); ++removed) unlink(table, at, 0);  // each find counts its steps
  }
  return removed > 0 ? 0 : -1;
}

int vtable_fetch(const vtable_t *table, vtable_entry_t *entry, int offset) {
  if (!table || !entry || offset < 0) return -1;
  const vtable_object_t *e = table->head;
  uint32_t steps = 0;
  for (; e && offset > 0; --offset, ++steps) e = e->next;
  count_steps(steps);
  if (!e) return -1;
  *entry = {e->key, e->utf8, e->ucs2};
  return 0;
}

int vtable_next(const vtable_t *table, vtable_entry_t *entry, void **ctx) {
  if (!table || !entry || !ctx) return -1;
  const vtable_object_t *e = *ctx ? static_cast<const vtable_object_t *>(*ctx)->next : table->head;
  if (!e) return -1;
  count_steps(1);
  *ctx = const_cast<vtable_object_t *>(e);
  *entry = {e->key, e->utf8, e->ucs2};
  return 0;
}

vtable_t *vtable_duplicate(const vtable_t *table) {
  vtable_t *copy = vtable_create();
  if (!copy || !table) return copy;
  count_steps(static_cast<uint32_t>(table->size));
  for (const vtable_object_t *e = table->head; e; e = e->next) {
    vtable_object_t *c = copy_entry(e);
    if (!c) {
      vtable_destroy(copy);
      return nullptr;
    }
    link_tail(copy, c, block_size(c));
  }
  return copy;
}

// Goes on past an entry that cannot be appended, and then reports -1.
int vtable_append(vtable_t *dest, const vtable_t *source) {
  if (!dest || !source || dest == source) return -1;
  int result = 0;
  count_steps(static_cast<uint32_t>(source->size));
  for (const vtable_object_t *e = source->head; e; e = e->next)
    if (vtable_add_utf8(dest, e->key, e->utf8) != 0) result = -1;
  return result;
}

object_t *vtable_to_object(const vtable_t *table) {
  object_t *map = object_new_map();
  if (!map || !table) return map;
  count_steps(static_cast<uint32_t>(table->size));
  for (const vtable_object_t *e = table->head; e; e = e->next)
    if (!add_at(map, e->key, e->utf8)) break;
  return map;
}

vtable_t *vtable_from_object(const object_t *value) {
  if (!value) return nullptr;
  vtable_t *table = vtable_create();
  if (!table) return nullptr;
  switch (object_get_type(value)) {
    case OBJ_TYPE_MAP: flatten_map(table, value, "", 0); break;
    case OBJ_TYPE_ARRAY: flatten_array(table, value, "", 0); break;
    default: copy_field_to_table(table, value, ROOT_SCALAR_KEY);
  }
  return table;
}

object_t *get_parent(object_t *root, const char *path, char type) {
  if (!root || (type != TYPE_ARRAY && type != TYPE_MAP)) return nullptr;
  if (!path || !*path) return root;
  char *copy = copy_path(path);
  if (!copy) return nullptr;
  object_t *found = parent_in(root, copy, type, PATH_BUDGET);
  heap_free(copy, HEAP_TAG);
  return found;
}

void add_to_object(object_t *root, const char *path, const char *value) {
  if (root && path && *path && value) add_at(root, path, value);
}

void copy_field_to_table(vtable_t *table, const object_t *value, const char *prefix) {
  if (!table || !prefix) return;
  char text[VTABLE_FLAT_TEXT_SIZE] = "";
  switch (object_get_type(value)) {
    case OBJ_TYPE_BOOLEAN: xprint_snf(text, sizeof text, "%d", object_get_boolean(value) ? 1 : 0); break;
    case OBJ_TYPE_INTEGER: xprint_snf(text, sizeof text, "%ld", object_get_integer(value)); break;
    case OBJ_TYPE_LONG: xprint_snf(text, sizeof text, "%ld", static_cast<uint32_t>(object_get_long(value))); break;
    case OBJ_TYPE_STRING: xprint_snf(text, sizeof text, "%s", object_get_string(value)); break;
    default: return;  // no text: the table would refuse it
  }
  vtable_add_utf8(table, prefix, text);
}

void copy_array_to_table(vtable_t *table, const object_t *value, const char *prefix) {
  if (table && prefix && object_is_type(value, OBJ_TYPE_ARRAY)) flatten_array(table, value, prefix, 0);
}
