// The tagged heap: every allocation carries a text naming where it was made,
// which travels to the host's memtrack callback. Each live block keeps its
// tag and size, and heap_traverse_blocks lists the live blocks in the order
// they were made (heap dumps); no statistics are kept.
#pragma once

#include <cstdint>

#define HEAP_STRINGIFY_(x) #x
#define HEAP_STRINGIFY(x) HEAP_STRINGIFY_(x)
// "net/net.cpp:222": the source path relative to the project and the line.
#define HEAP_TAG (__FILE__ ":" HEAP_STRINGIFY(__LINE__))

struct heap_stats_t {
  uint32_t max;
  uint32_t used;
  uint32_t allocs;
  uint32_t frees;
};

struct heap_block_info_t {
  void *ptr;
  int used;
  uint32_t size;
  void *ud;
};

using heap_tracer_f = void (*)(const heap_block_info_t *info);

void heap_init();
// Gives the blocks kept for reuse back to the system (at the engine's stop).
void heap_trim();
void *heap_alloc(uint32_t size, const void *ud);
void *heap_realloc(void *ptr, uint32_t size, const void *ud);
void heap_free(void *ptr, const void *ud);
int heap_check(const void *ud);
int heap_set_tracer(heap_tracer_f tracer);
void heap_get_stats(heap_stats_t *stats);
void *heap_get_ud(void *ptr);
void heap_traverse_blocks(int flags, heap_tracer_f callback);
