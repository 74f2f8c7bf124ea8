#include "bsp/fifo.h"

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
