// Byte buffers over caller storage (one byte kept for a NUL), byte buffers
// that grow on the engine heap in whole KiB, and wide buffers over caller
// storage. Every add is all or nothing: a failed one changes nothing.
#pragma once

#include <cstdint>

#include "app/util/xwchar.h"

struct buffer_t {
  uint16_t cnt;  // bytes held
  uint16_t len;  // capacity, one less than the storage
  uint8_t *ptr;
};

struct xbuffer_t {
  uint16_t cnt;  // bytes held
  uint16_t len;  // bytes allocated, none kept back
  uint8_t *ptr;  // heap memory, none until the first byte
};

struct wbuffer_t {
  uint16_t cnt;  // characters held
  uint16_t len;  // capacity, one less than the storage
  xwchar_t *ptr;
};

constexpr uint32_t XBUFFER_GRANULE = 1024;
constexpr uint32_t XBUFFER_MAX_SIZE = 65536 - XBUFFER_GRANULE;

void buffer_setup(buffer_t *buffer, uint8_t *ptr, uint16_t size);
bool buffer_add(buffer_t *buffer, uint8_t byte);
bool buffer_add_block(buffer_t *buffer, const void *ptr, uint16_t n);
bool buffer_prepend_block(buffer_t *buffer, const void *ptr, uint16_t n);
bool buffer_null_terminate(buffer_t *buffer);
bool buffer_contains(const buffer_t *buffer, const void *data, uint16_t n);

void xbuffer_setup(xbuffer_t *buffer);
void xbuffer_clear(xbuffer_t *buffer);
// Empties the buffer for its next use; memory above `keep` bytes goes back to the heap.
void xbuffer_empty(xbuffer_t *buffer, uint32_t keep);
bool xbuffer_realloc(xbuffer_t *buffer, uint32_t n);  // room for n bytes in all
bool xbuffer_add(xbuffer_t *buffer, uint8_t byte);
bool xbuffer_add_block(xbuffer_t *buffer, const void *ptr, uint16_t n);
bool xbuffer_prepend_block(xbuffer_t *buffer, const void *ptr, uint16_t n);
bool xbuffer_null_terminate(xbuffer_t *buffer);
bool xbuffer_contains(const xbuffer_t *buffer, const void *data, uint16_t n);

void wbuffer_setup(wbuffer_t *buffer, xwchar_t *ptr, uint16_t size);
bool wbuffer_add(wbuffer_t *buffer, xwchar_t wide);
bool wbuffer_add_block(wbuffer_t *buffer, const xwchar_t *ptr, uint16_t n);
bool wbuffer_null_terminate(wbuffer_t *buffer);
