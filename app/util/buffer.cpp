#include "app/util/buffer.h"

#include <cstring>

#include "bsp/heap.h"

namespace {

// The tags the host's memtrack shows for growable buffers.
constexpr const char *XBUFFER_TAG = "xbuffer";
constexpr const char *XBUFFER_CLEAR_TAG = "xbufferclr";

template <class T>
void put_back(T *ptr, uint16_t &cnt, const T *src, uint16_t n) {
  // Most additions on the print road are single bytes: no library call for those.
  if (n == 1)
    ptr[cnt] = *src;
  else
    std::memcpy(ptr + cnt, src, n * sizeof(T));
  cnt = static_cast<uint16_t>(cnt + n);
}

void put_front(uint8_t *ptr, uint16_t &cnt, const void *src, uint16_t n) {
  std::memmove(ptr + n, ptr, cnt);
  std::memcpy(ptr, src, n);
  cnt = static_cast<uint16_t>(cnt + n);
}

bool holds(const uint8_t *ptr, uint16_t cnt, const void *data, uint16_t n) {
  if (n == 0) return true;
  if (cnt < n || !data) return false;
  for (uint32_t at = 0; at + n <= cnt; ++at)
    if (std::memcmp(ptr + at, data, n) == 0) return true;
  return false;
}

template <class B, class T>
void setup(B *buffer, T *ptr, uint16_t size) {
  buffer->cnt = 0;
  // Without storage there is no room even for the NUL.
  buffer->len = size ? static_cast<uint16_t>(size - 1) : 0;
  buffer->ptr = size ? ptr : nullptr;
}

template <class B, class T>
bool add(B *buffer, T item) {
  if (buffer->cnt >= buffer->len) return false;
  buffer->ptr[buffer->cnt++] = item;
  return true;
}

template <class B, class T>
bool add_block(B *buffer, const T *ptr, uint16_t n) {
  if (n == 0) return true;
  if (!ptr || uint32_t{buffer->cnt} + n > buffer->len) return false;
  put_back(buffer->ptr, buffer->cnt, ptr, n);
  return true;
}

// Room for everything an xbuffer_t may hold after adding n bytes; the count
// stays below 65535 so cnt + 1 never wraps.
static_assert(XBUFFER_MAX_SIZE < 0xFFFF, "what is allocated always leaves the count room");
bool xbuffer_make_room(xbuffer_t *buffer, uint32_t n) {
  uint32_t need = uint32_t{buffer->cnt} + n;
  return need < 0xFFFF && xbuffer_realloc(buffer, need);
}

}  // namespace

void buffer_setup(buffer_t *buffer, uint8_t *ptr, uint16_t size) { setup(buffer, ptr, size); }
bool buffer_add(buffer_t *buffer, uint8_t byte) { return add(buffer, byte); }
bool buffer_add_block(buffer_t *buffer, const void *ptr, uint16_t n) {
  return add_block(buffer, static_cast<const uint8_t *>(ptr), n);
}

bool buffer_prepend_block(buffer_t *buffer, const void *ptr, uint16_t n) {
  if (n == 0) return true;
  if (!ptr || uint32_t{buffer->cnt} + n > buffer->len) return false;
  put_front(buffer->ptr, buffer->cnt, ptr, n);
  return true;
}

bool buffer_null_terminate(buffer_t *buffer) {
  if (!buffer->ptr) return false;
  buffer->ptr[buffer->cnt] = 0;
  return true;
}

bool buffer_contains(const buffer_t *buffer, const void *data, uint16_t n) {
  return holds(buffer->ptr, buffer->cnt, data, n);
}

void xbuffer_setup(xbuffer_t *buffer) { *buffer = xbuffer_t{}; }

void xbuffer_clear(xbuffer_t *buffer) {
  heap_free(buffer->ptr, XBUFFER_CLEAR_TAG);
  *buffer = xbuffer_t{};
}

void xbuffer_empty(xbuffer_t *buffer, uint32_t keep) {
  if (buffer->len > keep)
    xbuffer_clear(buffer);
  else
    buffer->cnt = 0;
}

bool xbuffer_realloc(xbuffer_t *buffer, uint32_t n) {
  if (n <= buffer->len) return true;
  // The next whole KiB above n.
  uint32_t size = (n + XBUFFER_GRANULE) & ~(XBUFFER_GRANULE - 1);
  if (size > XBUFFER_MAX_SIZE) return false;
  void *mem = buffer->ptr ? heap_realloc(buffer->ptr, size, XBUFFER_TAG) : heap_alloc(size, XBUFFER_TAG);
  if (!mem) return false;
  buffer->ptr = static_cast<uint8_t *>(mem);
  buffer->len = static_cast<uint16_t>(size);
  return true;
}

bool xbuffer_add(xbuffer_t *buffer, uint8_t byte) {
  if (!xbuffer_make_room(buffer, 1)) return false;
  buffer->ptr[buffer->cnt++] = byte;
  return true;
}

bool xbuffer_add_block(xbuffer_t *buffer, const void *ptr, uint16_t n) {
  if (n == 0) return true;
  if (!ptr) return false;
  // Mostly the block fits what is allocated (which stays below the count's
  // limit): only then is growing looked at.
  if (uint32_t{buffer->cnt} + n > buffer->len && !xbuffer_make_room(buffer, n)) return false;
  put_back(buffer->ptr, buffer->cnt, static_cast<const uint8_t *>(ptr), n);
  return true;
}

bool xbuffer_prepend_block(xbuffer_t *buffer, const void *ptr, uint16_t n) {
  if (n == 0) return true;
  if (!ptr || !xbuffer_make_room(buffer, n)) return false;
  put_front(buffer->ptr, buffer->cnt, ptr, n);
  return true;
}

bool xbuffer_null_terminate(xbuffer_t *buffer) {
  if (!xbuffer_realloc(buffer, uint32_t{buffer->cnt} + 1)) return false;
  buffer->ptr[buffer->cnt] = 0;
  return true;
}

bool xbuffer_contains(const xbuffer_t *buffer, const void *data, uint16_t n) {
  return buffer->ptr && holds(buffer->ptr, buffer->cnt, data, n);
}

void wbuffer_setup(wbuffer_t *buffer, xwchar_t *ptr, uint16_t size) { setup(buffer, ptr, size); }
bool wbuffer_add(wbuffer_t *buffer, xwchar_t wide) { return add(buffer, wide); }
bool wbuffer_add_block(wbuffer_t *buffer, const xwchar_t *ptr, uint16_t n) { return add_block(buffer, ptr, n); }

bool wbuffer_null_terminate(wbuffer_t *buffer) {
  if (buffer && buffer->ptr) buffer->ptr[buffer->cnt] = 0;
  return true;
}
