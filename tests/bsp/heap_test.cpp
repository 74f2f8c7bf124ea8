// The tagged heap reports every call to the host's memtrack, tag included,
// and lists its live blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "bsp/heap.h"
#include "common/in_process_engine.h"

namespace {

struct Listed {
  void *ptr;
  uint32_t size;
  std::string tag;
  bool operator==(const Listed &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Listed &b) {
  return os << "{" << b.ptr << " " << b.size << " " << b.tag << "}";
}

std::vector<Listed> listing() {
  static std::vector<Listed> *out;
  std::vector<Listed> blocks;
  out = &blocks;
  heap_traverse_blocks(0, [](const heap_block_info_t *b) {
    EXPECT_EQ(b->used, 1);
    out->push_back({b->ptr, b->size, b->ud ? static_cast<const char *>(b->ud) : "(none)"});
  });
  return blocks;
}

TEST(Heap, ReportsAllocReallocAndFreeWithTheirTags) {
  enginehost::EngineHost &host = in_process_engine();
  size_t before = host.memtrack_calls().size();

  void *p = heap_alloc(16, "test:alloc");
  ASSERT_NE(p, nullptr);
  void *q = heap_realloc(p, 4096, "test:realloc");
  ASSERT_NE(q, nullptr);
  heap_free(q, "test:free");

  const auto &calls = host.memtrack_calls();
  ASSERT_EQ(calls.size(), before + 3);
  EXPECT_EQ(calls[before].action, "ALLOC");
  EXPECT_EQ(calls[before].p1, p);
  EXPECT_EQ(calls[before].p2, nullptr);
  EXPECT_EQ(calls[before].tag, "test:alloc");
  EXPECT_EQ(calls[before].size, 16);

  EXPECT_EQ(calls[before + 1].action, "REALLOC");
  EXPECT_EQ(calls[before + 1].p1, p);  // the old block first, then the new one
  EXPECT_EQ(calls[before + 1].p2, q);
  EXPECT_EQ(calls[before + 1].size, 4096);

  EXPECT_EQ(calls[before + 2].action, "FREE");
  EXPECT_EQ(calls[before + 2].p1, q);
  EXPECT_EQ(calls[before + 2].size, 0);
  EXPECT_EQ(host.live_blocks().count(q), 0u);

  // The tag macro names the file from the project's root.
  void *tagged = heap_alloc(1, HEAP_TAG);
  EXPECT_EQ(host.memtrack_calls().back().tag.rfind("tests/bsp/heap_test.cpp:", 0), 0u);
  heap_free(tagged, HEAP_TAG);

  heap_stats_t stats{1, 2, 3, 4};
  heap_get_stats(&stats);
  EXPECT_EQ(stats.max + stats.used + stats.allocs + stats.frees, 0u);
  EXPECT_EQ(heap_check(HEAP_TAG), 0);
}

// The heap's own list: oldest first, a resized block in its place with its
// new size and tag, a freed one gone; the same blocks and tags as memtrack saw.
TEST(Heap, ListsItsLiveBlocksInTheOrderMadeAsMemtrackSawThem) {
  enginehost::EngineHost &host = in_process_engine();
  const std::vector<Listed> before = listing();
  void *a = heap_alloc(16, "test:a");
  void *b = heap_alloc(32, "test:b");
  void *c = heap_alloc(0, "test:c");
  void *grown = heap_realloc(b, 100000, "test:grown");  // c follows b: it moves
  heap_free(a, "test:free");
  void *fresh = heap_realloc(nullptr, 8, "test:fresh");
  ASSERT_TRUE(c && grown && fresh);
  static_cast<char *>(grown)[99999] = 1;  // the whole size is the caller's

  std::vector<Listed> now = listing();
  ASSERT_EQ(now.size(), before.size() + 3);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin())) << "older blocks stay first";
  const std::vector<Listed> made(now.begin() + static_cast<std::ptrdiff_t>(before.size()), now.end());
  EXPECT_EQ(made, (std::vector<Listed>{{grown, 100000, "test:grown"}, {c, 0, "test:c"}, {fresh, 8, "test:fresh"}}));

  ASSERT_EQ(host.live_blocks().size(), now.size());
  for (const Listed &l : now) {
    auto seen = host.live_blocks().find(l.ptr);
    ASSERT_NE(seen, host.live_blocks().end()) << l;
    EXPECT_EQ(seen->second, l.tag);
  }

  for (void *p : {grown, c, fresh}) heap_free(p, "test:free");
  EXPECT_EQ(listing(), before);
}

// Freed blocks are kept for reuse; one made again from them is a new block
// to memtrack and the listing, whichever class, and trimming frees only kept ones.
TEST(Heap, ABlockMadeAgainAfterAFreeIsANewBlock) {
  enginehost::EngineHost &host = in_process_engine();
  const std::vector<Listed> before = listing();
  for (uint32_t size : {0u, 1u, 17u, 1024u, 2048u, 5000u}) {
    SCOPED_TRACE(size);
    void *first = heap_alloc(size, "test:first");
    void *keep = heap_alloc(size, "test:keep");
    heap_free(first, "test:free");
    auto *again = static_cast<unsigned char *>(heap_alloc(size, "test:again"));
    ASSERT_NE(again, nullptr);
    std::fill(again, again + size, 0xA5);  // the whole size is the caller's
    EXPECT_EQ(host.memtrack_calls().back().action, "ALLOC");
    EXPECT_EQ(host.memtrack_calls().back().p1, again);
    EXPECT_EQ(host.memtrack_calls().back().size, static_cast<int>(size));
    std::vector<Listed> now = listing();
    ASSERT_EQ(now.size(), before.size() + 2);
    EXPECT_EQ(now.back(), (Listed{again, size, "test:again"}));
    heap_free(keep, "test:free");
    heap_trim();
    EXPECT_EQ(listing().back(), (Listed{again, size, "test:again"}));
    auto *grown = static_cast<unsigned char *>(heap_realloc(again, size + 3000, "test:grown"));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[size ? size - 1 : 0], size ? 0xA5 : grown[0]);
    heap_free(grown, "test:free");
  }
  EXPECT_EQ(listing(), before);
}

}  // namespace
