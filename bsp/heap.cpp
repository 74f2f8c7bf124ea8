#include "bsp/heap.h"

#include <cstddef>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bsp/cpu_ceiling.h"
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
  uint32_t bytes;  // what it takes, head included: its class in the cache
};

block_head ring{&ring, &ring, nullptr, 0, 0};  // the anchor; never a block itself

void link_last(block_head *b) {
  b->prev = ring.prev;
  b->next = &ring;
  ring.prev->next = b;
  ring.prev = b;
}

block_head *head_of(void *ptr) { return static_cast<block_head *>(ptr) - 1; }

// Freed blocks wait in a small cache for the next request of their size
// class. The road makes and drops the same few blocks on every line (line
// buffers of 1 KiB, products, fields, values), and libc's malloc merges its
// small free chunks before every request of 1 KiB or more: that alone cost
// more than the road's own work. Every block is made with its class's whole
// footprint, so any block of a class serves any request of it. The cache
// holds at most CACHE_BYTES, in classes up to CACHED_MAX, and nothing under
// AddressSanitizer, which must see every free to find a use after it.
constexpr size_t GRANULE = 16;
constexpr size_t CACHED_MAX = 2048 + sizeof(block_head);
constexpr size_t CLASSES = CACHED_MAX / GRANULE + 1;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t CACHE_BYTES = 0;
#else
constexpr size_t CACHE_BYTES = 128 * 1024;
#endif

struct cached_block {
  cached_block *next;
};

cached_block *cache[CLASSES];
size_t cached_bytes;

// The bytes a block of `size` takes, head included, rounded to the granule.
size_t footprint(uint32_t size) { return (sizeof(block_head) + size + GRANULE - 1) & ~(GRANULE - 1); }

// A kept block of the class of `bytes`, or nullptr when there is none.
block_head *take_cached(size_t bytes) {
  if (bytes > CACHED_MAX) return nullptr;
  cached_block *c = cache[bytes / GRANULE];
  if (!c) return nullptr;
  cache[bytes / GRANULE] = c->next;
  cached_bytes -= bytes;
  return reinterpret_cast<block_head *>(c);
}

// Tags and links a new block of `bytes` (if there is one) and reports it to
// the host.
void *made(block_head *b, size_t bytes, uint32_t size, const void *ud) {
  void *p = nullptr;
  if (b) {
    b->tag = ud;
    b->size = size;
    b->bytes = static_cast<uint32_t>(bytes);
    link_last(b);
    p = b + 1;
  }
  slave_alloc(p, size, ud);
  return p;
}

// Kept out of line: the cached path then saves no registers for malloc.
[[gnu::noinline]] void *alloc_from_system(uint32_t size, const void *ud) {
  const size_t bytes = footprint(size);
  return made(static_cast<block_head *>(std::malloc(bytes)), bytes, size, ud);
}

void drop_block(block_head *b) {
  const size_t bytes = b->bytes;
  if (bytes > CACHED_MAX || cached_bytes + bytes > CACHE_BYTES) {
    std::free(b);
    return;
  }
  auto *c = reinterpret_cast<cached_block *>(b);
  c->next = cache[bytes / GRANULE];
  cache[bytes / GRANULE] = c;
  cached_bytes += bytes;
}

}  // namespace

// Scripts make texts block by block, each a little longer than the one
// before (a text grown piece by piece). By default glibc serves every block
// of 128 KiB or more with fresh pages of the system and gives them back when
// it is freed, and it raises that size to the last block freed, which the
// next, longer text passes again: a page fault every 4 KiB of every such
// text, more than a second of CPU here for 4,000 appends to a 200 KB text.
// Blocks up to LARGE_BLOCKS_FROM_HEAP come from the heap and stay there for
// the next, as does that much freed memory at its top: the scripts' heap
// is bounded far below it.
constexpr int LARGE_BLOCKS_FROM_HEAP = 16 << 20;

void heap_init() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, LARGE_BLOCKS_FROM_HEAP);
  mallopt(M_TRIM_THRESHOLD, LARGE_BLOCKS_FROM_HEAP);
#endif
}

void heap_trim() {
  for (cached_block *&head : cache) {
    while (cached_block *c = head) {
      head = c->next;
      std::free(c);
    }
  }
  cached_bytes = 0;
}

void *heap_alloc(uint32_t size, const void *ud) {
  const size_t bytes = footprint(size);
  block_head *b = take_cached(bytes);
  if (!b) return alloc_from_system(size, ud);
  return made(b, bytes, size, ud);
}

void *heap_realloc(void *ptr, uint32_t size, const void *ud) {
  block_head *old = ptr ? head_of(ptr) : nullptr;
  const size_t bytes = footprint(size);
  auto *b = static_cast<block_head *>(std::realloc(old, bytes));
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
    b->bytes = static_cast<uint32_t>(bytes);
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
  drop_block(b);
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
    // A script's heap dump ends with its run: the scripts' own blocks alone
    // may be millions.
    if (was_last || cpu_ceiling_passed()) break;
  }
}
