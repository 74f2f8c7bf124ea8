#include "app/util/ring.h"

#include <cstring>

void ring_setup(ring_t *ring, uint8_t *ptr, uint16_t size) { *ring = ring_t{0, 0, 0, size, ptr}; }

void ring_load(ring_t *ring, uint8_t byte) {
  if (ring->len == 0) return;
  ring->ptr[ring->load] = byte;
  if (++ring->load >= ring->len) ring->load = 0;
  if (ring->cnt < ring->len) {
    ++ring->cnt;
  } else {
    // Full: the byte just written replaced the oldest one.
    ring->unload = ring->load;
  }
}

uint16_t ring_unload(ring_t *ring) {
  if (ring->cnt == 0) return RING_EMPTY;
  uint8_t byte = ring->ptr[ring->unload];
  if (++ring->unload >= ring->len) ring->unload = 0;
  --ring->cnt;
  return byte;
}

bool ring_full(const ring_t *ring) { return ring->cnt >= ring->len; }
bool ring_empty(const ring_t *ring) { return ring->cnt == 0; }
uint16_t ring_used(const ring_t *ring) { return ring->cnt; }
uint16_t ring_free(const ring_t *ring) { return static_cast<uint16_t>(ring->len - ring->cnt); }
uint16_t ring_max(const ring_t *ring) { return ring->len; }

// At most two pieces: up to the end of the storage, then from its start.
uint16_t ring_load_block(ring_t *ring, const uint8_t *from, uint16_t n) {
  const uint16_t room = static_cast<uint16_t>(ring->len - ring->cnt);
  if (n > room) n = room;
  if (n == 0) return 0;
  const uint16_t to_end = static_cast<uint16_t>(ring->len - ring->load);
  if (n < to_end) {
    std::memcpy(ring->ptr + ring->load, from, n);
    ring->load = static_cast<uint16_t>(ring->load + n);
  } else {
    std::memcpy(ring->ptr + ring->load, from, to_end);
    if (n > to_end) std::memcpy(ring->ptr, from + to_end, n - to_end);
    ring->load = static_cast<uint16_t>(n - to_end);
  }
  ring->cnt = static_cast<uint16_t>(ring->cnt + n);
  return n;
}

uint16_t ring_front(const ring_t *ring, const uint8_t **run) {
  *run = ring->ptr + ring->unload;
  const uint16_t to_end = static_cast<uint16_t>(ring->len - ring->unload);
  return ring->cnt < to_end ? ring->cnt : to_end;
}

void ring_drop(ring_t *ring, uint16_t n) {
  if (n > ring->cnt) n = ring->cnt;
  ring->unload = static_cast<uint16_t>(ring->unload + n);
  if (ring->unload >= ring->len) ring->unload = static_cast<uint16_t>(ring->unload - ring->len);
  ring->cnt = static_cast<uint16_t>(ring->cnt - n);
}
