// Ordered tables of named text values. A key may occur several times; its
// occurrences are its instances, counted from 0 in list order. Every value is
// kept in UTF-8 and in UCS-2 so that neither reader converts. Tables convert
// to and from dynamic values, dotted and indexed keys ("items[0].code")
// becoming nested maps and arrays.
//
// Every operation takes a null table or key quietly: -1, null or 0.
//
// A short table (a job's parameters) finds a key by walking the list. A
// long one that is searched gets an index (vtable_index.h), after which a
// get, set, update or add of a key costs the same whatever the table's
// length; a removal moves the key's later instances in it. Each walk and
// each probe of the index counts its steps on the work meter
// (bsp/work_meter.h).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "app/util/xwchar.h"
#include "support/object.h"

// Longest key or value in bytes (UTF-8) or characters (UCS-2), without the
// terminator, so that each length with it fits the 16-bit text routines.
constexpr int VTABLE_MAX_TEXT = 65534;
// Keys made when flattening a value tree, and the text of each field, are
// built in buffers of this size; longer ones are cut.
constexpr int VTABLE_FLAT_TEXT_SIZE = 128;
// Deepest nesting that path conversion builds or flattening walks.
constexpr int VTABLE_MAX_DEPTH = OBJECT_MAX_DEPTH;
// Highest array index a path may name: the last slot a dynamic array holds.
constexpr uint32_t VTABLE_MAX_INDEX = OBJECT_MAX_TEXT - 1;
// Entries from which a table may be indexed: below, a walk costs less than
// keeping an index up to date on every add.
constexpr int VTABLE_INDEXED_FROM = 32;
// Full walks of a table that searches make before it is indexed: an entry
// walked costs some 5 instructions, an entry indexed and each later add
// some 300, so the index costs no more than the walks before it.
constexpr int VTABLE_WALKS_TO_INDEX = 64;

struct vtable_index_t;

// One entry: the record and its three texts are one heap block.
struct vtable_object_t {
  vtable_object_t *next;
  char *key;
  char *utf8;
  xwchar_t *ucs2;
  int key_len;   // bytes with the NUL
  int utf8_len;  // bytes with the NUL
  int ucs2_len;  // characters with the 0
  bool from_store;  // made by a set or update (with their tag); in what was padding
};
static_assert(sizeof(vtable_object_t) == 4 * sizeof(void *) + 4 * sizeof(int), "entry blocks keep their sizes");

struct vtable_t {
  vtable_object_t *head;
  vtable_object_t *tail;
  int size;
  uint64_t epoch;  // new whenever an entry leaves; no two tables ever share one
  size_t bytes = 0;  // the heap the entries' blocks hold
  // Bounds of the entries and of their heap, for a table whose writers are
  // not all trusted (vtable_set_bounds); none by default.
  int max_entries = INT_MAX;
  size_t max_bytes = SIZE_MAX;
  // Made by a search once searches have walked the table
  // VTABLE_WALKS_TO_INDEX times over, then kept up to date by every write;
  // dropped by a clear, or when there is no memory to grow it. Reads make
  // it: a cache.
  mutable vtable_index_t *index = nullptr;
  mutable uint64_t walked = 0;  // entries searches walked while there was none
};

// Where a key's first instance was last set, so that the next set of the
// same key goes there without a search while no entry has left the table.
// A slot serves one key; zero-initialized it knows nothing.
struct vtable_slot_t {
  const vtable_t *table;
  uint64_t epoch;
  vtable_object_t *prev;
  vtable_object_t *node;
};

// Valid until the entry is replaced or removed or the table cleared.
struct vtable_entry_t {
  const char *key;
  const char *utf8;
  const xwchar_t *ucs16;
};

// What a write gives when it would take the table past one of its bounds:
// nothing is changed.
constexpr int VTABLE_FULL = -2;

vtable_t *vtable_create();
void vtable_destroy(vtable_t *table);
// Removes every entry; the bounds stay.
void vtable_clear(vtable_t *table);
int vtable_size(const vtable_t *table);
// The heap the table holds: its record, every entry's block and its index.
size_t vtable_bytes(const vtable_t *table);
// From now on a write that would make a new entry past max_entries, or make
// the entries' blocks hold more than max_bytes, gives VTABLE_FULL; replacing
// a value within them goes on. Entries already there stay. The index is
// bounded by the count: VTABLE_INDEX_MOST_PER_ENTRY bytes an entry at most.
void vtable_set_bounds(vtable_t *table, int max_entries, size_t max_bytes);

// Appends a new instance; -1 for an empty key or value or one too long (or
// no memory), VTABLE_FULL past a bound.
int vtable_add_utf8(vtable_t *table, const char *key, const char *value);
int vtable_add_utf8x(vtable_t *table, const char *key, const char *value, const void *tag);
int vtable_add_ucs16(vtable_t *table, const char *key, const xwchar_t *value);
// As vtable_add_ucs16 and vtable_set_ucs16 for a key whose length without
// the NUL the caller knows; it must be the key's own.
int vtable_add_ucs16n(vtable_t *table, const char *key, size_t key_len, const xwchar_t *value);
int vtable_set_ucs16n(vtable_t *table, const char *key, size_t key_len, const xwchar_t *value);
// As vtable_add_utf8 and vtable_set_utf8 (instance 0) for such a key.
int vtable_add_utf8n(vtable_t *table, const char *key, size_t key_len, const char *value);
int vtable_set_utf8n(vtable_t *table, const char *key, size_t key_len, const char *value);
// As vtable_set_utf8n, through and into slot.
int vtable_set_utf8n_at(vtable_t *table, vtable_slot_t *slot, const char *key, size_t key_len, const char *value);

// A negative instance counts back from the last (-1 is the last).
const char *vtable_get_utf8(const vtable_t *table, const char *key, int instance);
const xwchar_t *vtable_get_ucs16(const vtable_t *table, const char *key, int instance);

// Replaces an existing instance in place (a negative one means instance 0);
// on failure the old value stays.
int vtable_update_utf8(vtable_t *table, const char *key, const char *value, int instance);
int vtable_update_ucs16(vtable_t *table, const char *key, const xwchar_t *value, int instance);
// Update, or append when there is no such instance.
int vtable_set_utf8(vtable_t *table, const char *key, const char *value, int instance);
int vtable_set_ucs16(vtable_t *table, const char *key, const xwchar_t *value);

// One instance, or with a negative instance every instance of the key.
int vtable_remove(vtable_t *table, const char *key, int instance);

// The entry at list position offset, walked to from the head.
int vtable_fetch(const vtable_t *table, vtable_entry_t *entry, int offset);
// Every entry in list order: the one after the entry *ctx names (a null
// *ctx: the first), with *ctx moved on to it; -1 past the last. No entry may
// leave the table during the walk.
int vtable_next(const vtable_t *table, vtable_entry_t *entry, void **ctx);
vtable_t *vtable_duplicate(const vtable_t *table);
int vtable_append(vtable_t *dest, const vtable_t *source);

// A new map holding each entry's value as a string at the path its key
// names; stops at the first entry it cannot store for want of memory.
object_t *vtable_to_object(const vtable_t *table);
// A new table flattening the value: map entries as "prefix.name", array
// elements as "prefix[i]", a lone scalar as "value". Fields that have no text
// (null, double, timestamp, blob) are left out.
vtable_t *vtable_from_object(const object_t *value);

// The container that path names under root ('A' array or 'M' map for what
// has to be created), or null when a path element holds the other kind. The
// path is read, never written.
object_t *get_parent(object_t *root, const char *path, char type);
// Stores value as a string at path: "list[]" appends, "list[3]" puts, "a.b"
// adds b to map a. Nothing is stored when the path cannot be followed.
void add_to_object(object_t *root, const char *path, const char *value);
void copy_field_to_table(vtable_t *table, const object_t *value, const char *prefix);
void copy_array_to_table(vtable_t *table, const object_t *value, const char *prefix);
