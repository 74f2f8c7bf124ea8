#include "bsp/heap.h"

#include <cstdlib>

#include "bsp/slavemain.h"

void heap_init() {}

void *heap_alloc(uint32_t size, const void *ud) {
  void *p = std::malloc(size);
  slave_alloc(p, size, ud);
  return p;
}

void *heap_realloc(void *ptr, uint32_t size, const void *ud) {
  void *p = std::realloc(ptr, size);
  // The old block is reported by its address only; nothing reads through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
  slave_realloc(p, ptr, size, ud);
#pragma GCC diagnostic pop
  return p;
}

void heap_free(void *ptr, const void *ud) {
  if (!ptr) return;  // nothing to report or free
  slave_free(ptr, ud);
  std::free(ptr);
}

int heap_check(const void *) { return 0; }
int heap_set_tracer(heap_tracer_f) { return 0; }
void heap_get_stats(heap_stats_t *stats) { *stats = heap_stats_t{}; }
void *heap_get_ud(void *) { return nullptr; }
void heap_traverse_blocks(int, heap_tracer_f) {}
