#include "app/receipt/trandata.h"

#include "app/util/utf8.h"
#include "bsp/heap.h"
#include "bsp/slavemain.h"
#include "bsp/xprint.h"

namespace {

// "-2147483648" and its NUL.
constexpr int NUMBER_TEXT_SIZE = 12;
constexpr int FIRST_INSTANCE = -1;
constexpr uint16_t SMALL_NAME_SIZE = 64;  // "set" with -1 replaces instance 0

vtable_t *trantable;
vtable_t *printtable;
vtable_t *persistent;
int script_status;

vtable_t *table_of(bool from_receipt) { return from_receipt ? printtable : trantable; }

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

void put_wide(vtable_t *t, const char *name, const xwchar_t *ptr, bool multi) {
  if (multi)
    vtable_add_ucs16(t, name, ptr);
  else
    vtable_set_ucs16(t, name, ptr);
}

// The same for a name whose length is known: the table need not measure it.
void put_wide(vtable_t *t, const char *name, size_t len, const xwchar_t *ptr, bool multi) {
  if (multi)
    vtable_add_ucs16n(t, name, len, ptr);
  else
    vtable_set_ucs16n(t, name, len, ptr);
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

}  // namespace

void trandata_init() {
  if (!trantable) trantable = vtable_create();
  if (!printtable) printtable = vtable_create();
  if (!persistent) persistent = vtable_create();
  trandata_clear();
}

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

void trandata_put_wchar_wchar(const xwchar_t *name, const xwchar_t *ptr, bool from_receipt, bool multi) {
  // Field names are short: most need no heap copy.
  char small[SMALL_NAME_SIZE];
  if (name && utf8_get_len(name, SMALL_NAME_SIZE) < SMALL_NAME_SIZE) {
    const size_t len = utf8_from_ucs2_len(name, SMALL_NAME_SIZE, small, SMALL_NAME_SIZE);
    put_wide(table_of(from_receipt), small, len, ptr, multi);
    return;
  }
  char *key = utf8_name(name);
  if (key) put_wide(table_of(from_receipt), key, ptr, multi);
  free_name(key);
}

void trandata_put_utf8_wchar(const char *name, const xwchar_t *ptr, bool from_receipt, bool multi) {
  if (!ptr)
    vtable_remove(table_of(from_receipt), name, 0);
  else
    put_wide(table_of(from_receipt), name, ptr, multi);
}

void trandata_put_utf8n_wchar(const char *name, size_t name_len, const xwchar_t *ptr, bool from_receipt, bool multi) {
  put_wide(table_of(from_receipt), name, name_len, ptr, multi);
}

void trandata_put_utf8n_utf8(const char *name, size_t name_len, const char *ptr, bool from_receipt, bool multi) {
  vtable_t *t = table_of(from_receipt);
  if (multi)
    vtable_add_utf8n(t, name, name_len, ptr);
  else
    vtable_set_utf8n(t, name, name_len, ptr);
}

void trandata_set_receipt_utf8n(vtable_slot_t *slot, const char *name, size_t name_len, const char *ptr) {
  vtable_set_utf8n_at(printtable, slot, name, name_len, ptr);
}

void trandata_put_wchar_utf8(const xwchar_t *name, const char *ptr, bool from_receipt, bool multi) {
  char *key = utf8_name(name);
  if (key) trandata_put_utf8_utf8(key, ptr, from_receipt, multi, ptr ? FIRST_INSTANCE : 0);
  free_name(key);
}

void trandata_put_utf8_utf8(const char *name, const char *ptr, bool from_receipt, bool multi, int index) {
  vtable_t *t = table_of(from_receipt);
  if (!ptr)
    vtable_remove(t, name, index);
  else if (multi && index == FIRST_INSTANCE)
    vtable_add_utf8(t, name, ptr);
  else
    vtable_set_utf8(t, name, ptr, index);
}

void trandata_put_persistent_utf8_utf8(const char *name, const char *ptr) {
  if (!name) return;
  if (ptr)
    vtable_set_utf8(persistent, name, ptr, FIRST_INSTANCE);
  else
    vtable_remove(persistent, name, 0);
  slave_set_persistent(name, ptr);
}

const char *trandata_get_persistent_utf8(const char *name, int instance) {
  if (!name) return nullptr;
  if (const char *v = vtable_get_utf8(persistent, name, instance)) return v;
  char buf[TRANDATA_PERSISTENT_SIZE];
  slave_get_persistent(name, buf, sizeof buf);  // terminated within buf, even when the host fills it
  if (!buf[0]) return nullptr;  // the host has none: ask again next time
  vtable_set_utf8(persistent, name, buf, FIRST_INSTANCE);
  return vtable_get_utf8(persistent, name, instance);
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
