// The index of a long value table (vtable.h): each key's instances in list
// order, and each entry's predecessor in the list, in two hash tables. With
// it an instance is found, and an entry replaced or unlinked, without a walk
// of the list, whatever the table's length. Its blocks are its own; the
// entries stay the table's.
//
// Every probe of either hash table counts as an entry step on the work
// meter, as an entry a walk passes does.
#pragma once

#include <cstddef>

// The most heap the index takes for each entry of its table (a link, and a
// key of its own), once past its first few kilobytes.
constexpr size_t VTABLE_INDEX_MOST_PER_ENTRY = 112;

struct vtable_object_t;
struct vtable_index_t;

// An index of the list from head on, of `entries` entries; null when there
// is no memory for it.
vtable_index_t *vtable_index_create(vtable_object_t *head, int entries);
void vtable_index_destroy(vtable_index_t *index);
// The heap the index's blocks hold.
size_t vtable_index_bytes(const vtable_index_t *index);

int vtable_index_count(const vtable_index_t *index, const char *key);
// key's instance-th instance, a negative one counting back from the last;
// null when there is none.
vtable_object_t *vtable_index_instance(const vtable_index_t *index, const char *key, int instance);
// The entry before e in the list; null for the head.
vtable_object_t *vtable_index_before(const vtable_index_t *index, const vtable_object_t *e);

// Room for one more entry of key: a ticket for vtable_index_append, which
// then cannot fail, or -1 with nothing changed when there is no memory.
// Valid until the index next changes.
int vtable_index_reserve(vtable_index_t *index, const char *key);
// e has joined the list at its tail, after prev.
void vtable_index_append(vtable_index_t *index, int ticket, vtable_object_t *e, vtable_object_t *prev);
// Called while old is still in the list (its next is read): fresh takes its
// place there and as the instance-th instance of its key.
void vtable_index_replace(vtable_index_t *index, const vtable_object_t *old, int instance, vtable_object_t *fresh);
// Called while e is still in the list: e, the instance-th instance of its
// key, leaves it.
void vtable_index_remove(vtable_index_t *index, const vtable_object_t *e, int instance);
