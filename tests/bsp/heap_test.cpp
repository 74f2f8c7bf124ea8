// The tagged heap reports every call to the host's memtrack, tag included.
#include <gtest/gtest.h>

#include "bsp/heap.h"
#include "common/in_process_engine.h"

namespace {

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

}  // namespace
