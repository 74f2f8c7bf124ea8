// A byte ring over caller storage that, once full, overwrites its oldest byte.
#pragma once

#include <cstdint>

constexpr uint16_t RING_EMPTY = 0xFFFF;  // what ring_unload gives with nothing held

struct ring_t {
  uint16_t load;    // next write index
  uint16_t unload;  // next read index
  uint16_t cnt;
  uint16_t len;
  uint8_t *ptr;
};

void ring_setup(ring_t *ring, uint8_t *ptr, uint16_t size);
void ring_load(ring_t *ring, uint8_t byte);
uint16_t ring_unload(ring_t *ring);  // 0-255, or RING_EMPTY
bool ring_full(const ring_t *ring);
bool ring_empty(const ring_t *ring);
uint16_t ring_used(const ring_t *ring);
uint16_t ring_free(const ring_t *ring);
uint16_t ring_max(const ring_t *ring);

// Spans, for callers that move runs: as ring_load and ring_unload would do
// byte by byte, but never overwriting.
uint16_t ring_load_block(ring_t *ring, const uint8_t *from, uint16_t n);  // bytes loaded, up to full
// The oldest bytes that lie in one piece of the storage: how many, and where.
uint16_t ring_front(const ring_t *ring, const uint8_t **run);
void ring_drop(ring_t *ring, uint16_t n);  // forget the n oldest (at most all)
