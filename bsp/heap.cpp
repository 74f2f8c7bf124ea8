#include "bsp/heap.h"

#include <cstddef>
#include <cstdlib>

#include "bsp/slavemain.h"

namespace {

// Each block carries this head before the caller's bytes: the live blocks
// form a ring in the order they were made, so that a heap dump can list
// them with their tags. Two pointer writes per call keep it cheap.
struct alignas(alignof(std::max_align_t)) block_head {
  block_head *prev;
  block_head *next;
  const void *tag;
  uint32_t size;
};

block_head ring{&ring, &ring, nullptr, 0};  // the anchor; never a block itself

void link_last(block_head *b) {
  b->prev = ring.prev;
  b->next = &ring;
  ring.prev->next = b;
  ring.prev = b;
}

block_head *head_of(void *ptr) { return static_cast<block_head *>(ptr) - 1; }

}  // namespace

void heap_init() {}

void *heap_alloc(uint32_t size, const void *ud) {
  auto *b = static_cast<block_head *>(std::malloc(sizeof(block_head) + size));
  void *p = nullptr;
  if (b) {
    b->tag = ud;
    b->size = size;
    link_last(b);
    p = b + 1;
  }
  slave_alloc(p, size, ud);
  return p;
}

void *heap_realloc(void *ptr, uint32_t size, const void *ud) {
  block_head *old = ptr ? head_of(ptr) : nullptr;
  auto *b = static_cast<block_head *>(std::realloc(old, sizeof(block_head) + size));
  void *p = nullptr;
  if (b) {
    if (old) {
      // Moved or not, the block keeps its place in the ring: its neighbours
      // are pointed at the head's new address.
      b->prev->next = b;
      b->next->prev = b;
    } else {
      link_last(b);
    }
    b->tag = ud;
    b->size = size;
    p = b + 1;
  }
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
  block_head *b = head_of(ptr);
  b->prev->next = b->next;
  b->next->prev = b->prev;
  std::free(b);
}

int heap_check(const void *) { return 0; }
int heap_set_tracer(heap_tracer_f) { return 0; }
void heap_get_stats(heap_stats_t *stats) { *stats = heap_stats_t{}; }
void *heap_get_ud(void *) { return nullptr; }

// Blocks made while the walk runs are not visited; the callback may free the
// block it is given, but no other.
void heap_traverse_blocks(int, heap_tracer_f callback) {
  if (!callback || ring.next == &ring) return;
  const block_head *last = ring.prev;
  for (block_head *b = ring.next, *next; ; b = next) {
    next = b->next;
    const bool was_last = b == last;
    const heap_block_info_t info{b + 1, 1, b->size, const_cast<void *>(b->tag)};
    callback(&info);
    if (was_last) break;
  }
}
