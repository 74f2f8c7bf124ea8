#include "app/value/vtable_index.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "app/value/vtable.h"
#include "bsp/heap.h"
#include "bsp/work_meter.h"

namespace {

// A new index's slots in each hash table; a table doubles once three
// quarters of its slots are used, so that a probe passes few slots.
constexpr uint32_t FIRST_SLOTS = 64;
// A key's array of instances when it gets its second one; doubled when full.
constexpr uint32_t FIRST_INSTANCES = 4;
// Pointers moved within a key's array for one entry step.
constexpr uint32_t MOVES_PER_STEP = 8;

// A key and its instances in list order: the only one held in the slot,
// more in an array of their own. The key's text is its first entry's.
struct key_slot {
  union {
    vtable_object_t *one;    // while cap is 0
    vtable_object_t **many;  // cap pointers, once the key has had two instances
  };
  uint32_t hash;
  uint32_t count;  // 0: the slot is free
  uint32_t cap;
};

// An entry and the one before it in the list.
struct link_slot {
  const vtable_object_t *node;  // null: the slot is free
  vtable_object_t *prev;
};

// Open addressing with linear probing over a power of two of slots.
template <class Slot>
struct slots_t {
  Slot *at;
  uint32_t mask;
  uint32_t used;
};

// A table is at least three eighths used once past its first slots; a key
// of two or more instances shares its slot and has up to two pointers an
// instance in its array.
static_assert((sizeof(link_slot) + sizeof(key_slot)) * 8 / 3 <= VTABLE_INDEX_MOST_PER_ENTRY);
static_assert(sizeof(link_slot) * 8 / 3 + sizeof(key_slot) * 8 / 3 / 2 + 2 * sizeof(vtable_object_t *) <=
              VTABLE_INDEX_MOST_PER_ENTRY);

}  // namespace

struct vtable_index_t {
  slots_t<key_slot> keys;
  slots_t<link_slot> links;
  uint32_t seed;
  size_t bytes;
};

namespace {

void count_steps(uint32_t steps) { work_meter_add(uint64_t{steps} * WORK_ENTRY_STEP); }

uint32_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

// FNV-1a from a seed that no script can know (where the index lies), so
// that no script can pick keys that pile up in one run of slots.
uint32_t key_hash(const vtable_index_t *ix, const char *key) {
  uint32_t h = 2166136261u ^ ix->seed;
  for (auto *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) h = (h ^ *p) * 16777619u;
  return mix(h);
}

uint32_t node_hash(const vtable_object_t *e) { return mix(reinterpret_cast<uintptr_t>(e)); }

bool is_free(const key_slot &s) { return s.count == 0; }
bool is_free(const link_slot &s) { return s.node == nullptr; }
uint32_t home_hash(const key_slot &s) { return s.hash; }
uint32_t home_hash(const link_slot &s) { return node_hash(s.node); }

vtable_object_t *const *instances_of(const key_slot &s) { return s.cap ? s.many : &s.one; }
vtable_object_t **instances_of(key_slot &s) { return s.cap ? s.many : &s.one; }

template <class Slot>
Slot *new_slots(vtable_index_t *ix, uint32_t count) {
  const size_t size = size_t{count} * sizeof(Slot);
  if (size > UINT32_MAX) return nullptr;
  auto *at = static_cast<Slot *>(heap_alloc(static_cast<uint32_t>(size), HEAP_TAG));
  if (!at) return nullptr;
  std::fill_n(at, count, Slot{});
  ix->bytes += size;
  return at;
}

template <class Slot>
void free_slots(vtable_index_t *ix, slots_t<Slot> &t) {
  if (!t.at) return;
  ix->bytes -= (size_t{t.mask} + 1) * sizeof(Slot);
  heap_free(t.at, HEAP_TAG);
  t.at = nullptr;
}

// The first free slot from a hash's home on.
template <class Slot>
uint32_t free_slot(const slots_t<Slot> &t, uint32_t hash) {
  uint32_t at = hash & t.mask;
  while (!is_free(t.at[at])) at = (at + 1) & t.mask;
  return at;
}

// Room for one more used slot; moving every slot into a table twice the
// size is a walk of the old one.
template <class Slot>
bool room(vtable_index_t *ix, slots_t<Slot> &t) {
  const uint32_t size = t.mask + 1;
  if (t.used + 1 <= size / 4 * 3) return true;
  if (size > UINT32_MAX / 2) return false;
  Slot *grown = new_slots<Slot>(ix, size * 2);
  if (!grown) return false;
  slots_t<Slot> next{grown, size * 2 - 1, t.used};
  for (uint32_t i = 0; i < size; ++i)
    if (!is_free(t.at[i])) next.at[free_slot(next, home_hash(t.at[i]))] = t.at[i];
  count_steps(size);
  free_slots(ix, t);
  t = next;
  return true;
}

// Frees a slot, moving back each later slot of its run that may fill the
// hole (its home not after the hole), so that no probe stops short.
template <class Slot>
void erase(slots_t<Slot> &t, uint32_t hole) {
  uint32_t steps = 1;
  for (uint32_t next = (hole + 1) & t.mask; !is_free(t.at[next]); next = (next + 1) & t.mask, ++steps) {
    const uint32_t home = home_hash(t.at[next]) & t.mask;
    if (((next - home) & t.mask) >= ((next - hole) & t.mask)) {
      t.at[hole] = t.at[next];
      hole = next;
    }
  }
  t.at[hole] = Slot{};
  --t.used;
  count_steps(steps);
}

// The slot of key, or the free one where it would go.
uint32_t key_slot_at(const vtable_index_t *ix, const char *key, uint32_t hash) {
  const slots_t<key_slot> &t = ix->keys;
  uint32_t at = hash & t.mask;
  uint32_t steps = 1;
  for (; !is_free(t.at[at]); at = (at + 1) & t.mask, ++steps)
    if (t.at[at].hash == hash && std::strcmp(instances_of(t.at[at])[0]->key, key) == 0) break;
  count_steps(steps);
  return at;
}

const key_slot *find_key(const vtable_index_t *ix, const char *key) {
  const key_slot &s = ix->keys.at[key_slot_at(ix, key, key_hash(ix, key))];
  return is_free(s) ? nullptr : &s;
}

// The slot of an entry that is in the list.
uint32_t link_slot_at(const slots_t<link_slot> &t, const vtable_object_t *e) {
  uint32_t at = node_hash(e) & t.mask;
  uint32_t steps = 1;
  for (; t.at[at].node != e; at = (at + 1) & t.mask) ++steps;
  count_steps(steps);
  return at;
}

bool room_for_instance(vtable_index_t *ix, key_slot &s) {
  if (s.count < s.cap || s.count == 0) return true;
  const uint32_t cap = s.cap ? s.cap * 2 : FIRST_INSTANCES;
  const size_t size = size_t{cap} * sizeof(vtable_object_t *);
  if (size > UINT32_MAX) return false;
  auto **grown =
      static_cast<vtable_object_t **>(heap_realloc(s.cap ? s.many : nullptr, static_cast<uint32_t>(size), HEAP_TAG));
  if (!grown) return false;
  if (!s.cap) grown[0] = s.one;
  ix->bytes += size - size_t{s.cap} * sizeof(vtable_object_t *);
  s.many = grown;
  s.cap = cap;
  return true;
}

// old leaves the list, fresh (when there is one) taking its place.
void relink(vtable_index_t *ix, const vtable_object_t *old, vtable_object_t *fresh) {
  slots_t<link_slot> &t = ix->links;
  const uint32_t at = link_slot_at(t, old);
  vtable_object_t *const prev = t.at[at].prev;
  erase(t, at);
  if (fresh) {
    t.at[free_slot(t, node_hash(fresh))] = {fresh, prev};
    ++t.used;
  }
  if (old->next) t.at[link_slot_at(t, old->next)].prev = fresh ? fresh : prev;
}

}  // namespace

vtable_index_t *vtable_index_create(vtable_object_t *head, int entries) {
  void *mem = heap_alloc(sizeof(vtable_index_t), HEAP_TAG);
  if (!mem) return nullptr;
  // Every entry has a link: made at once no more than three quarters used.
  const auto n = static_cast<uint32_t>(std::max(entries, 0));
  const uint32_t links = std::max(FIRST_SLOTS, std::bit_ceil(n + n / 3 + 2));
  auto *ix = new (mem) vtable_index_t{{nullptr, FIRST_SLOTS - 1, 0}, {nullptr, links - 1, 0},
                                      mix(reinterpret_cast<uintptr_t>(mem)), sizeof(vtable_index_t)};
  ix->keys.at = new_slots<key_slot>(ix, FIRST_SLOTS);
  ix->links.at = new_slots<link_slot>(ix, links);
  bool made = ix->keys.at && ix->links.at;
  for (vtable_object_t *prev = nullptr, *e = head; made && e; prev = e, e = e->next) {
    const int ticket = vtable_index_reserve(ix, e->key);
    made = ticket >= 0;
    if (made) vtable_index_append(ix, ticket, e, prev);
  }
  if (made) return ix;
  vtable_index_destroy(ix);
  return nullptr;
}

void vtable_index_destroy(vtable_index_t *ix) {
  if (!ix) return;
  if (ix->keys.at)
    for (uint32_t i = 0; i <= ix->keys.mask; ++i)
      if (ix->keys.at[i].cap) heap_free(ix->keys.at[i].many, HEAP_TAG);
  free_slots(ix, ix->keys);
  free_slots(ix, ix->links);
  heap_free(ix, HEAP_TAG);
}

size_t vtable_index_bytes(const vtable_index_t *ix) { return ix ? ix->bytes : 0; }

int vtable_index_count(const vtable_index_t *ix, const char *key) {
  const key_slot *s = find_key(ix, key);
  return s ? static_cast<int>(s->count) : 0;
}

vtable_object_t *vtable_index_instance(const vtable_index_t *ix, const char *key, int instance) {
  const key_slot *s = find_key(ix, key);
  if (!s) return nullptr;
  const int64_t at = instance < 0 ? int64_t{instance} + s->count : instance;
  return at >= 0 && at < s->count ? instances_of(*s)[at] : nullptr;
}

vtable_object_t *vtable_index_before(const vtable_index_t *ix, const vtable_object_t *e) {
  return ix->links.at[link_slot_at(ix->links, e)].prev;
}

int vtable_index_reserve(vtable_index_t *ix, const char *key) {
  if (!room(ix, ix->links) || !room(ix, ix->keys)) return -1;
  const uint32_t hash = key_hash(ix, key);
  const uint32_t at = key_slot_at(ix, key, hash);
  key_slot &s = ix->keys.at[at];
  if (is_free(s))
    s.hash = hash;  // free until the entry is appended
  else if (!room_for_instance(ix, s))
    return -1;
  return static_cast<int>(at);
}

void vtable_index_append(vtable_index_t *ix, int ticket, vtable_object_t *e, vtable_object_t *prev) {
  key_slot &s = ix->keys.at[ticket];
  if (is_free(s)) {
    s.one = e;
    s.count = 1;
    ++ix->keys.used;
  } else {
    instances_of(s)[s.count++] = e;
  }
  ix->links.at[free_slot(ix->links, node_hash(e))] = {e, prev};
  ++ix->links.used;
}

void vtable_index_replace(vtable_index_t *ix, const vtable_object_t *old, int instance, vtable_object_t *fresh) {
  key_slot &s = ix->keys.at[key_slot_at(ix, old->key, key_hash(ix, old->key))];
  instances_of(s)[instance] = fresh;
  relink(ix, old, fresh);
}

void vtable_index_remove(vtable_index_t *ix, const vtable_object_t *e, int instance) {
  const uint32_t at = key_slot_at(ix, e->key, key_hash(ix, e->key));
  key_slot &s = ix->keys.at[at];
  if (s.count == 1) {
    if (s.cap) {
      heap_free(s.many, HEAP_TAG);
      ix->bytes -= size_t{s.cap} * sizeof(vtable_object_t *);
    }
    erase(ix->keys, at);
  } else {
    vtable_object_t **instances = instances_of(s);
    const uint32_t after = s.count - static_cast<uint32_t>(instance) - 1;
    std::memmove(instances + instance, instances + instance + 1, after * sizeof *instances);
    --s.count;
    count_steps(after / MOVES_PER_STEP);
  }
  relink(ix, e, nullptr);
}
