// A byte ring over storage that its owner provides. A full ring holds exactly
// `size` bytes: no slot is kept free.
#pragma once

#include <cstdint>

struct fifo_t {
  uint16_t size;
  uint16_t unload;  // index of the oldest byte
  uint16_t load;    // index where the next byte goes
  uint16_t count;
  uint8_t *buf;
};

void fifo_init();
void fifo_create(fifo_t *f, uint8_t *buf, uint16_t size);
void fifo_clear(fifo_t *f);
uint8_t fifo_load(fifo_t *f, uint8_t b);
uint8_t fifo_unload(fifo_t *f, uint8_t *b);
uint8_t fifo_peek(const fifo_t *f, uint8_t *b);
uint16_t fifo_count(const fifo_t *f);
uint16_t fifo_max(const fifo_t *f);
uint8_t fifo_is_empty(const fifo_t *f);
uint8_t fifo_is_full(const fifo_t *f);

// Spans: the same rules as the byte operations, applied to a run at once.
uint16_t fifo_load_block(fifo_t *f, const uint8_t *src, uint16_t len);  // bytes loaded, up to full
uint16_t fifo_unload_block(fifo_t *f, uint8_t *dst, uint16_t max);     // bytes taken, oldest first
// The oldest bytes that lie in one piece of the buffer: how many, and where.
uint16_t fifo_front(const fifo_t *f, const uint8_t **p);
void fifo_drop(fifo_t *f, uint16_t n);  // forget the n oldest (at most count)
