#include "app/receipt/trandata.h"

#include <cstring>

#include "app/util/utf8.h"
#include "bsp/heap.h"
#include "bsp/slavemain.h"
#include "bsp/xprint.h"

namespace {

// "-2147483648" and its NUL.
constexpr int NUMBER_TEXT_SIZE = 12;
constexpr int FIRST_INSTANCE = -1;
constexpr uint16_t SMALL_NAME_SIZE = 64;  // "set" with -1 replaces instance 0

// "the printed receipt holds 400000 fields (at most 400000)" and the like.
constexpr int REFUSAL_SIZE = 128;

vtable_t *trantable;
vtable_t *printtable;
vtable_t *persistent;
int script_status;
char refusal[REFUSAL_SIZE];
uint32_t full_refusals;

vtable_t *table_of(bool from_receipt) { return from_receipt ? printtable : trantable; }

const char *name_of(const vtable_t *t) { return t == printtable ? "the printed receipt" : "the transaction"; }

template <class... A>
trandata_result refuse(trandata_result status, const char *fmt, const A &...args) {
  xprint_snf(refusal, sizeof refusal, fmt, args...);
  if (status == TRANDATA_FULL) ++full_refusals;
  return status;
}

// Why a text was not taken by a table, measured only once it was not.
template <class Unit>
trandata_result unfit(const char *what, const Unit *text) {
  if (!text || !text[0]) return refuse(TRANDATA_UNFIT, "the %s is empty", what);
  size_t n = 0;
  while (n <= static_cast<size_t>(VTABLE_MAX_TEXT) && text[n]) ++n;
  if (n > static_cast<size_t>(VTABLE_MAX_TEXT))
    return refuse(TRANDATA_UNFIT, "the %s is longer than %ld units (at most %ld)", what, VTABLE_MAX_TEXT,
                  VTABLE_MAX_TEXT);
  return refuse(TRANDATA_UNFIT, "no memory for the %s", what);
}

// Why a table did not take a write: off the road, out of line.
template <class Unit>
[[gnu::cold, gnu::noinline]] trandata_result explain(int result, const vtable_t *t, const char *name,
                                                     const Unit *value) {
  if (result == VTABLE_FULL) {
    if (vtable_size(t) >= t->max_entries)
      return refuse(TRANDATA_FULL, "%s holds %ld fields (at most %ld)", name_of(t), vtable_size(t), t->max_entries);
    return refuse(TRANDATA_FULL, "%s's fields take %lu bytes, no room for this value (at most %lu)", name_of(t),
                  t->bytes, t->max_bytes);
  }
  if (!name || !name[0] || std::strlen(name) > static_cast<size_t>(VTABLE_MAX_TEXT)) return unfit("name", name);
  return unfit("value", value);
}

// A table's result as the writers give it: name and value are only read
// when the write was not done.
template <class Unit>
[[gnu::always_inline]] inline trandata_result outcome(int result, const vtable_t *t, const char *name,
                                                      const Unit *value) {
  return result >= 0 ? TRANDATA_DONE : explain(result, t, name, value);
}

// Removing what is not there is no refusal.
trandata_result removed(int) { return TRANDATA_DONE; }

// A heap copy of a UTF-16 name in UTF-8, or null.
char *utf8_name(const xwchar_t *name) {
  if (!name) return nullptr;
  uint32_t bytes = utf8_get_len(name, VTABLE_MAX_TEXT + 1);  // one more: a longer name is refused, not cut
  if (bytes > static_cast<uint32_t>(VTABLE_MAX_TEXT)) return nullptr;
  auto *out = static_cast<char *>(heap_alloc(bytes + 1, HEAP_TAG));
  if (out) utf8_from_ucs2(name, VTABLE_MAX_TEXT, out, static_cast<uint16_t>(bytes + 1));
  return out;
}

void free_name(char *name) { heap_free(name, HEAP_TAG); }

trandata_result put_wide(vtable_t *t, const char *name, const xwchar_t *ptr, bool multi) {
  return outcome(multi ? vtable_add_ucs16(t, name, ptr) : vtable_set_ucs16(t, name, ptr), t, name, ptr);
}

// The same for a name whose length is known: the table need not measure it.
// Inline: it is each printed product field's way in.
[[gnu::always_inline]] inline trandata_result put_wide(vtable_t *t, const char *name, size_t len, const xwchar_t *ptr,
                                                       bool multi) {
  return outcome(multi ? vtable_add_ucs16n(t, name, len, ptr) : vtable_set_ucs16n(t, name, len, ptr), t, name, ptr);
}

const char *get_utf8(const char *name, int instance) {
  const char *v = vtable_get_utf8(trantable, name, instance);
  return v ? v : vtable_get_utf8(printtable, name, instance);
}

const xwchar_t *get_wide(const char *name, int instance) {
  const xwchar_t *v = vtable_get_ucs16(trantable, name, instance);
  return v ? v : vtable_get_ucs16(printtable, name, instance);
}

template <class T>
const T *by_wide_name(const xwchar_t *name, int instance, const T *(*get)(const char *, int)) {
  char *key = utf8_name(name);
  const T *v = key ? get(key, instance) : nullptr;
  free_name(key);
  return v;
}

void set_number(const char *key, int32_t value) {
  char text[NUMBER_TEXT_SIZE];
  xprint_snf(text, sizeof text, "%ld", value);
  vtable_set_utf8(printtable, key, text, FIRST_INSTANCE);
}

vtable_t *bounded_table(vtable_t *t, int max_entries, size_t max_bytes) {
  if (!t) t = vtable_create();
  vtable_set_bounds(t, max_entries, max_bytes);
  return t;
}

// What a host's file name can be; the host refuses the rest on its own.
bool persistent_name_fits(const char *name) {
  return strnlen(name, TRANDATA_PERSISTENT_NAME_MAX + 1) <= TRANDATA_PERSISTENT_NAME_MAX;
}

// Keeps a persistent value, the oldest name kept making room for a new one.
// false when there is no memory for it: the name is then not kept at all,
// so that no older value of it is read.
bool keep_persistent(const char *name, const char *value) {
  if (vtable_size(persistent) >= TRANDATA_PERSISTENT_CACHED && !vtable_get_utf8(persistent, name, 0)) {
    vtable_entry_t oldest;
    void *at = nullptr;
    if (vtable_next(persistent, &oldest, &at) == 0) vtable_remove(persistent, oldest.key, 0);
  }
  if (vtable_set_utf8(persistent, name, value, FIRST_INSTANCE) == 0) return true;
  vtable_remove(persistent, name, 0);
  return false;
}

}  // namespace

void trandata_init() {
  trantable = bounded_table(trantable, TRANDATA_MAX_FIELDS, TRANDATA_MAX_BYTES);
  printtable = bounded_table(printtable, TRANDATA_MAX_FIELDS, TRANDATA_MAX_BYTES);
  // Unbounded: keep_persistent keeps its names few, and names and values are short.
  if (!persistent) persistent = vtable_create();
  trandata_clear();
}

const char *trandata_refusal() { return refusal; }
uint32_t trandata_full_refusals() { return full_refusals; }

void trandata_terminate() {
  for (vtable_t **t : {&trantable, &printtable, &persistent}) {
    vtable_destroy(*t);
    *t = nullptr;
  }
}

void trandata_clear() {
  vtable_clear(trantable);
  vtable_clear(printtable);
}

void trandata_clear_receipt() { vtable_clear(printtable); }

trandata_result trandata_put_wchar_wchar(const xwchar_t *name, const xwchar_t *ptr, bool from_receipt, bool multi) {
  // Field names are short: most need no heap copy.
  char small[SMALL_NAME_SIZE];
  if (name && utf8_get_len(name, SMALL_NAME_SIZE) < SMALL_NAME_SIZE) {
    const size_t len = utf8_from_ucs2_len(name, SMALL_NAME_SIZE, small, SMALL_NAME_SIZE);
    return put_wide(table_of(from_receipt), small, len, ptr, multi);
  }
  char *key = utf8_name(name);
  const trandata_result status = key ? put_wide(table_of(from_receipt), key, ptr, multi) : unfit("name", name);
  free_name(key);
  return status;
}

trandata_result trandata_put_utf8_wchar(const char *name, const xwchar_t *ptr, bool from_receipt, bool multi) {
  if (!ptr) return removed(vtable_remove(table_of(from_receipt), name, 0));
  return put_wide(table_of(from_receipt), name, ptr, multi);
}

trandata_result trandata_put_utf8n_wchar(const char *name, size_t name_len, const xwchar_t *ptr, bool from_receipt,
                                         bool multi) {
  return put_wide(table_of(from_receipt), name, name_len, ptr, multi);
}

trandata_result trandata_put_utf8n_utf8(const char *name, size_t name_len, const char *ptr, bool from_receipt,
                                        bool multi) {
  vtable_t *t = table_of(from_receipt);
  return outcome(multi ? vtable_add_utf8n(t, name, name_len, ptr) : vtable_set_utf8n(t, name, name_len, ptr), t, name,
                 ptr);
}

trandata_result trandata_set_receipt_utf8n(vtable_slot_t *slot, const char *name, size_t name_len, const char *ptr) {
  return outcome(vtable_set_utf8n_at(printtable, slot, name, name_len, ptr), printtable, name, ptr);
}

trandata_result trandata_put_wchar_utf8(const xwchar_t *name, const char *ptr, bool from_receipt, bool multi) {
  char *key = utf8_name(name);
  const trandata_result status =
      key ? trandata_put_utf8_utf8(key, ptr, from_receipt, multi, ptr ? FIRST_INSTANCE : 0) : unfit("name", name);
  free_name(key);
  return status;
}

trandata_result trandata_put_utf8_utf8(const char *name, const char *ptr, bool from_receipt, bool multi, int index) {
  vtable_t *t = table_of(from_receipt);
  if (!ptr) return removed(vtable_remove(t, name, index));
  if (multi && index == FIRST_INSTANCE) return outcome(vtable_add_utf8(t, name, ptr), t, name, ptr);
  return outcome(vtable_set_utf8(t, name, ptr, index), t, name, ptr);
}

// The host is told even when no memory is left to keep the value here.
trandata_result trandata_put_persistent_utf8_utf8(const char *name, const char *ptr) {
  if (!name || !name[0]) return unfit("name", name);
  if (!persistent_name_fits(name))
    return refuse(TRANDATA_FULL, "the name is longer than %lu bytes (at most %lu)", TRANDATA_PERSISTENT_NAME_MAX,
                  TRANDATA_PERSISTENT_NAME_MAX);
  if (ptr && !ptr[0]) return unfit("value", ptr);
  if (ptr && strnlen(ptr, TRANDATA_PERSISTENT_VALUE_MAX + 1) > TRANDATA_PERSISTENT_VALUE_MAX)
    return refuse(TRANDATA_FULL, "the value is longer than %lu bytes, more than the host gives back (at most %lu)",
                  TRANDATA_PERSISTENT_VALUE_MAX, TRANDATA_PERSISTENT_VALUE_MAX);
  if (ptr)
    keep_persistent(name, ptr);
  else
    vtable_remove(persistent, name, 0);
  slave_set_persistent(name, ptr);
  return TRANDATA_DONE;
}

const char *trandata_get_persistent_utf8(const char *name, int instance) {
  if (!name || !persistent_name_fits(name)) return nullptr;
  if (const char *v = vtable_get_utf8(persistent, name, instance)) return v;
  // The host's answer, held here when there is no memory to keep it.
  static char answer[TRANDATA_PERSISTENT_SIZE];
  char buf[TRANDATA_PERSISTENT_SIZE];
  slave_get_persistent(name, buf, sizeof buf);  // terminated within buf, even when the host fills it
  if (!buf[0]) return nullptr;  // the host has none: ask again next time
  if (keep_persistent(name, buf)) return vtable_get_utf8(persistent, name, instance);
  if (instance != 0 && instance != -1) return nullptr;
  std::memcpy(answer, buf, sizeof answer);
  return answer;
}

const char *trandata_utf8_get_utf8(const char *name, int instance) { return get_utf8(name, instance); }

const char *trandata_wchar_get_utf8(const xwchar_t *name, int instance) {
  return by_wide_name(name, instance, get_utf8);
}

const xwchar_t *trandata_utf8_get_wchar(const char *name, int instance) { return get_wide(name, instance); }

const xwchar_t *trandata_wchar_get_wchar(const xwchar_t *name, int instance) {
  return by_wide_name(name, instance, get_wide);
}

void trandata_put_fields(int a_qty, int32_t a_value, int a_contrib) {
  set_number("trig_qty", a_qty);
  set_number("trig_contrib", a_contrib);
  set_number("trig_value", a_value);
}

vtable_t *trandata_printed_fields() { return printtable; }
vtable_t *trandata_asynch_fields() { return trantable; }

void trandata_set_status(int status) { script_status = status; }
int trandata_status() { return script_status; }
