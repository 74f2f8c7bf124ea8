// Fixed, growing and wide buffers and the overwriting byte ring.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/util/buffer.h"
#include "app/util/ring.h"
#include "common/in_process_engine.h"

namespace {

std::string held(const uint8_t *ptr, uint16_t cnt) { return std::string(reinterpret_cast<const char *>(ptr), cnt); }

TEST(Buffer, KeepsOneByteForTheNulAndFailedAddsChangeNothing) {
  uint8_t storage[17];
  storage[16] = 0xEE;  // past the buffer's storage
  buffer_t b;
  buffer_setup(&b, storage, 16);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(buffer_add(&b, static_cast<uint8_t>('a' + i)));
  EXPECT_FALSE(buffer_add(&b, 'z'));
  EXPECT_FALSE(buffer_add_block(&b, "z", 1));
  EXPECT_FALSE(buffer_prepend_block(&b, "z", 1));
  EXPECT_TRUE(buffer_add_block(&b, nullptr, 0));
  EXPECT_TRUE(buffer_null_terminate(&b));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(storage)), "abcdefghijklmno");
  EXPECT_EQ(storage[16], 0xEE);
}

TEST(Buffer, BlocksGoInWholeAtEitherEnd) {
  uint8_t storage[8];
  buffer_t b;
  buffer_setup(&b, storage, sizeof storage);
  ASSERT_TRUE(buffer_add_block(&b, "cd", 2));
  ASSERT_TRUE(buffer_prepend_block(&b, "ab", 2));
  ASSERT_TRUE(buffer_add(&b, 'e'));
  EXPECT_FALSE(buffer_add_block(&b, "fgh", 3));     // 6 + 3 > 7
  EXPECT_FALSE(buffer_prepend_block(&b, "xyz", 3));
  EXPECT_EQ(held(b.ptr, b.cnt), "abcde");
  ASSERT_TRUE(buffer_prepend_block(&b, "01", 2));  // exactly full
  EXPECT_EQ(held(b.ptr, b.cnt), "01abcde");
}

struct ContainsCase {
  std::string content;
  std::string data;
  bool found;
};

const ContainsCase contains_cases[] = {
    {"XAB", "AB", true},   {"XABY", "AB", true}, {"AB", "AB", true},  {"ABX", "AB", true},
    {"AAB", "AB", true},   {"XA", "AB", false},  {"A", "AB", false},  {"", "A", false},
    {"", "", true},        {"XY", "", true},     {"ABA", "BB", false}, {"XYZ", "XYZ", true},
};

TEST(Buffer, ContainsFindsTheDataAnywhereInTheContent) {
  for (const ContainsCase &c : contains_cases) {
    std::vector<uint8_t> storage(c.content.size() + 1);
    buffer_t b;
    buffer_setup(&b, storage.data(), static_cast<uint16_t>(storage.size()));
    ASSERT_TRUE(buffer_add_block(&b, c.content.data(), static_cast<uint16_t>(c.content.size())));
    EXPECT_EQ(buffer_contains(&b, c.data.data(), static_cast<uint16_t>(c.data.size())), c.found)
        << c.content << " / " << c.data;
  }
}

class Xbuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    xbuffer_setup(&b);
  }
  void TearDown() override { xbuffer_clear(&b); }
  xbuffer_t b;
};

TEST_F(Xbuffer, ContainsAsTheFixedFormOnceItHasStorage) {
  EXPECT_FALSE(xbuffer_contains(&b, "", 0));
  for (const ContainsCase &c : contains_cases) {
    xbuffer_clear(&b);
    ASSERT_TRUE(xbuffer_null_terminate(&b));  // storage even for empty content
    ASSERT_TRUE(xbuffer_add_block(&b, c.content.data(), static_cast<uint16_t>(c.content.size())));
    EXPECT_EQ(xbuffer_contains(&b, c.data.data(), static_cast<uint16_t>(c.data.size())), c.found)
        << c.content << " / " << c.data;
  }
}

TEST_F(Xbuffer, GrowsInWholeKibAboveWhatItHolds) {
  struct Case {
    uint16_t bytes;
    uint16_t storage;
  };
  const Case cases[] = {{1, 1024}, {1023, 1024}, {1024, 1024}, {1025, 2048}, {3000, 3072}, {64511, 64512}, {64512, 64512}};
  for (const Case &c : cases) {
    xbuffer_clear(&b);
    for (uint16_t i = 0; i < c.bytes; ++i) ASSERT_TRUE(xbuffer_add(&b, static_cast<uint8_t>(i)));
    EXPECT_EQ(b.cnt, c.bytes);
    EXPECT_EQ(b.len, c.storage) << c.bytes;
  }
  // Full at the largest size: the next byte would need 65536.
  EXPECT_FALSE(xbuffer_add(&b, 0));
  EXPECT_FALSE(xbuffer_add_block(&b, "x", 1));
  EXPECT_FALSE(xbuffer_prepend_block(&b, "x", 1));
  EXPECT_FALSE(xbuffer_null_terminate(&b));
  EXPECT_FALSE(xbuffer_realloc(&b, 64513));
  EXPECT_TRUE(xbuffer_realloc(&b, 100));
  EXPECT_EQ(b.cnt, 64512);
  EXPECT_EQ(b.len, 64512);
  EXPECT_EQ(b.ptr[64511], static_cast<uint8_t>(64511));
}

TEST_F(Xbuffer, OversizedBlockFailsWithoutTouchingTheContent) {
  ASSERT_TRUE(xbuffer_add_block(&b, "abc", 3));
  std::vector<uint8_t> big(65533);
  EXPECT_FALSE(xbuffer_add_block(&b, big.data(), static_cast<uint16_t>(big.size())));  // 3 + 65533 wraps in 16 bits
  EXPECT_FALSE(xbuffer_prepend_block(&b, big.data(), 64510));                        // needs 65536
  EXPECT_EQ(held(b.ptr, b.cnt), "abc");
  EXPECT_EQ(b.len, 1024);
  EXPECT_FALSE(xbuffer_prepend_block(&b, big.data(), 64509));  // 64512 held needs 65536 too
  ASSERT_TRUE(xbuffer_prepend_block(&b, big.data(), 64508));
  EXPECT_EQ(b.len, 64512);
  EXPECT_EQ(held(b.ptr + 64508, 3), "abc");
}

TEST_F(Xbuffer, NulGoesAfterTheContentGrowingOnlyWhenFull) {
  ASSERT_TRUE(xbuffer_null_terminate(&b));
  EXPECT_EQ(b.cnt, 0);
  EXPECT_EQ(b.len, 1024);
  std::string text(1024, 'q');
  ASSERT_TRUE(xbuffer_add_block(&b, text.data(), 1023));
  ASSERT_TRUE(xbuffer_prepend_block(&b, "<", 1));
  EXPECT_EQ(b.len, 1024);
  ASSERT_TRUE(xbuffer_null_terminate(&b));
  EXPECT_EQ(b.cnt, 1024);
  EXPECT_EQ(b.len, 2048);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b.ptr)), std::string("<").append(text, 1));
}

TEST_F(Xbuffer, StorageIsTrackedUnderItsTags) {
  enginehost::EngineHost &host = in_process_engine();
  size_t before = host.memtrack_calls().size();
  ASSERT_TRUE(xbuffer_add(&b, 1));
  ASSERT_TRUE(xbuffer_realloc(&b, 5000));
  const uint8_t *ptr = b.ptr;
  EXPECT_EQ(host.live_blocks().at(ptr), "xbuffer");
  xbuffer_clear(&b);
  EXPECT_EQ(b.ptr, nullptr);
  EXPECT_EQ(b.cnt + b.len, 0);
  EXPECT_EQ(host.live_blocks().count(ptr), 0u);

  const auto &calls = host.memtrack_calls();
  ASSERT_EQ(calls.size(), before + 3);
  EXPECT_EQ(calls[before].action, "ALLOC");
  EXPECT_EQ(calls[before].size, 1024);
  EXPECT_EQ(calls[before + 1].action, "REALLOC");
  EXPECT_EQ(calls[before + 1].size, 5120);
  EXPECT_EQ(calls[before + 2].action, "FREE");
  EXPECT_EQ(calls[before + 2].tag, "xbufferclr");
  xbuffer_clear(&b);  // nothing left to free
  EXPECT_EQ(calls.size(), before + 3);
}

TEST_F(Xbuffer, EmptyingKeepsMemoryUpToItsBound) {
  enginehost::EngineHost &host = in_process_engine();
  struct Case {
    uint16_t bytes;
    uint32_t keep;
    bool kept;
  };
  const Case cases[] = {{0, 2048, true},     {10, 2048, true},     {1500, 2048, true}, {2048, 2048, true},
                        {2049, 2048, false}, {10, 1023, false}, {10, 0, false}};
  for (const Case &c : cases) {
    xbuffer_clear(&b);
    for (uint16_t i = 0; i < c.bytes; ++i) ASSERT_TRUE(xbuffer_add(&b, 'x'));
    const uint8_t *ptr = b.ptr;
    const uint16_t len = b.len;
    xbuffer_empty(&b, c.keep);
    EXPECT_EQ(b.cnt, 0) << c.bytes << " in, " << c.keep << " kept";
    if (c.kept) {
      EXPECT_EQ(b.ptr, ptr) << c.bytes << " in, " << c.keep << " kept";
      EXPECT_EQ(b.len, len) << c.bytes << " in, " << c.keep << " kept";
    } else {
      EXPECT_EQ(b.ptr, nullptr) << c.bytes << " in, " << c.keep << " kept";
      EXPECT_EQ(b.len, 0) << c.bytes << " in, " << c.keep << " kept";
      if (ptr) {
        EXPECT_EQ(host.live_blocks().count(ptr), 0u);
      }
    }
    // Emptied, it takes bytes again from the start.
    ASSERT_TRUE(xbuffer_add_block(&b, "ab", 2));
    EXPECT_EQ(held(b.ptr, b.cnt), "ab");
  }
}

TEST(Wbuffer, HoldsOneLessThanItsStorageAndAddsBlocksWhole) {
  xwchar_t storage[5];
  storage[4] = 0xEEEE;
  wbuffer_t w;
  wbuffer_setup(&w, storage, 4);
  const xwchar_t block[] = {0x20AC, 0xFFFF};
  ASSERT_TRUE(wbuffer_add(&w, 'A'));
  ASSERT_TRUE(wbuffer_add_block(&w, block, 2));
  EXPECT_FALSE(wbuffer_add(&w, 'B'));
  EXPECT_FALSE(wbuffer_add_block(&w, block, 1));
  EXPECT_TRUE(wbuffer_null_terminate(&w));
  EXPECT_EQ(std::vector<xwchar_t>(storage, storage + 5), (std::vector<xwchar_t>{'A', 0x20AC, 0xFFFF, 0, 0xEEEE}));

  wbuffer_setup(&w, storage, 4);
  EXPECT_FALSE(wbuffer_add_block(&w, block, 4));
  EXPECT_EQ(w.cnt, 0);
  wbuffer_t bare{};
  EXPECT_TRUE(wbuffer_null_terminate(&bare));
  EXPECT_TRUE(wbuffer_null_terminate(nullptr));
}

std::string drain(ring_t *r) {
  std::string out;
  for (uint16_t v; (v = ring_unload(r)) != RING_EMPTY;) out += std::to_string(v) + " ";
  return out;
}

TEST(Ring, FullRingDropsItsOldestByte) {
  uint8_t storage[4];
  ring_t r;
  ring_setup(&r, storage, sizeof storage);
  EXPECT_TRUE(ring_empty(&r));
  EXPECT_EQ(ring_unload(&r), RING_EMPTY);
  for (uint8_t v = 1; v <= 4; ++v) ring_load(&r, v);
  EXPECT_TRUE(ring_full(&r));
  ring_load(&r, 5);
  EXPECT_EQ(ring_used(&r), 4);
  EXPECT_EQ(drain(&r), "2 3 4 5 ");

  // Overwriting past the end several times keeps the newest four in order.
  for (int v = 250; v <= 255; ++v) ring_load(&r, static_cast<uint8_t>(v));
  EXPECT_EQ(drain(&r), "252 253 254 255 ");
  ring_load(&r, 0);
  EXPECT_EQ(ring_used(&r), 1);
  EXPECT_EQ(ring_free(&r), 3);
  EXPECT_EQ(ring_max(&r), 4);
  EXPECT_EQ(drain(&r), "0 ");
  EXPECT_FALSE(ring_full(&r));
}

// The span operations against the byte ones over random sizes, fill levels
// and wrap points: loading a block is ring_load up to full, taking the front
// and dropping it is ring_unload.
TEST(Ring, SpansDoWhatTheByteOperationsDo) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const auto size = static_cast<uint16_t>(1 + rng() % 12);
    uint8_t block_storage[12], byte_storage[12];
    ring_t block, bytes;
    ring_setup(&block, block_storage, size);
    ring_setup(&bytes, byte_storage, size);
    uint8_t next = 0;
    for (int step = 0; step < 8; ++step) {
      uint8_t data[16];
      const auto n = static_cast<uint16_t>(rng() % 16);
      for (uint16_t i = 0; i < n; ++i) data[i] = next++;
      const uint16_t loaded = ring_load_block(&block, data, n);
      uint16_t expected = 0;
      while (expected < n && !ring_full(&bytes)) ring_load(&bytes, data[expected++]);
      ASSERT_EQ(loaded, expected) << "round " << round << " step " << step;

      auto take = static_cast<uint16_t>(rng() % (size + 1));
      while (take > 0) {
        const uint8_t *run = nullptr;
        const uint16_t in_one = ring_front(&block, &run);
        if (in_one == 0) break;
        const uint16_t k = in_one < take ? in_one : take;
        for (uint16_t i = 0; i < k; ++i) ASSERT_EQ(run[i], ring_unload(&bytes)) << "round " << round;
        ring_drop(&block, k);
        take = static_cast<uint16_t>(take - k);
      }
      ASSERT_EQ(ring_used(&block), ring_used(&bytes));
    }
    ASSERT_EQ(drain(&block), drain(&bytes)) << "round " << round;
  }
}

}  // namespace
