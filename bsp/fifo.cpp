#include "bsp/fifo.h"

#include <cstring>

void fifo_init() {}

void fifo_create(fifo_t *f, uint8_t *buf, uint16_t size) {
  f->size = size;
  f->buf = buf;
  fifo_clear(f);
}

void fifo_clear(fifo_t *f) {
  f->unload = 0;
  f->load = 0;
  f->count = 0;
}

uint8_t fifo_load(fifo_t *f, uint8_t b) {
  if (f->count >= f->size) return 0;
  f->buf[f->load] = b;
  if (++f->load >= f->size) f->load = 0;
  ++f->count;
  return 1;
}

uint8_t fifo_unload(fifo_t *f, uint8_t *b) {
  if (f->count == 0) return 0;
  *b = f->buf[f->unload];
  if (++f->unload >= f->size) f->unload = 0;
  --f->count;
  return 1;
}

uint8_t fifo_peek(const fifo_t *f, uint8_t *b) {
  if (f->count == 0) return 0;
  *b = f->buf[f->unload];
  return 1;
}

uint16_t fifo_count(const fifo_t *f) { return f->count; }
uint16_t fifo_max(const fifo_t *f) { return f->size; }
uint8_t fifo_is_empty(const fifo_t *f) { return f->count == 0; }
uint8_t fifo_is_full(const fifo_t *f) { return f->count >= f->size; }

// The span operations copy at most two pieces: up to the end of the buffer,
// then, when the span wraps, from its start.
uint16_t fifo_load_block(fifo_t *f, const uint8_t *src, uint16_t len) {
  uint16_t room = static_cast<uint16_t>(f->size - f->count);
  uint16_t n = len < room ? len : room;
  if (n == 0) return 0;
  uint16_t first = static_cast<uint16_t>(f->size - f->load);
  if (first > n) first = n;
  std::memcpy(f->buf + f->load, src, first);
  if (n > first) std::memcpy(f->buf, src + first, n - first);
  f->load = static_cast<uint16_t>(f->load + n);
  if (f->load >= f->size) f->load = static_cast<uint16_t>(f->load - f->size);
  f->count = static_cast<uint16_t>(f->count + n);
  return n;
}

uint16_t fifo_unload_block(fifo_t *f, uint8_t *dst, uint16_t max) {
  uint16_t n = max < f->count ? max : f->count;
  if (n == 0) return 0;
  uint16_t first = static_cast<uint16_t>(f->size - f->unload);
  if (first > n) first = n;
  std::memcpy(dst, f->buf + f->unload, first);
  if (n > first) std::memcpy(dst + first, f->buf, n - first);
  fifo_drop(f, n);
  return n;
}

uint16_t fifo_front(const fifo_t *f, const uint8_t **p) {
  *p = f->buf + f->unload;
  uint16_t first = static_cast<uint16_t>(f->size - f->unload);
  return f->count < first ? f->count : first;
}

void fifo_drop(fifo_t *f, uint16_t n) {
  if (n > f->count) n = f->count;
  f->unload = static_cast<uint16_t>(f->unload + n);
  if (f->unload >= f->size) f->unload = static_cast<uint16_t>(f->unload - f->size);
  f->count = static_cast<uint16_t>(f->count - n);
}
