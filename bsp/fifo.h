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
