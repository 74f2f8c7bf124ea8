// What the dynamic value asks of the tagged heap, as the host's memtrack sees it.
#include <gtest/gtest.h>

#include <string>

#include "common/in_process_engine.h"
#include "support/object.h"

namespace {

TEST(ObjectHeap, OneBlockPerValueSlotTablesInStepsOfEightAndAllReturned) {
  enginehost::EngineHost &host = in_process_engine();
  const auto &calls = host.memtrack_calls();
  const auto live_before = host.live_blocks();
  auto calls_since = [&](size_t mark) { return calls.size() - mark; };

  size_t mark = calls.size();
  object_new_null();
  object_destroy(object_new_boolean(1));
  object_destroy(object_new_boolean(0));
  EXPECT_EQ(calls_since(mark), 0u) << "the shared values cost nothing";

  mark = calls.size();
  object_t *text = object_new_string("abc");
  uint8_t bytes[3] = {1, 2, 3};
  object_t *blob = object_new_blob(bytes, sizeof bytes);
  ASSERT_EQ(calls_since(mark), 2u) << "text and blob each share their head's block";
  for (size_t i = mark; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].action, "ALLOC");
    EXPECT_EQ(calls[i].tag.rfind("support/object.cpp:", 0), 0u) << calls[i].tag;
  }

  object_t *map = object_new_map();
  mark = calls.size();
  object_map_add(map, "text", text);
  object_map_add(map, "blob", blob);
  EXPECT_EQ(calls_since(mark), 2u) << "a field and its key are one block";

  object_t *arr = object_new_array();
  mark = calls.size();
  object_array_put(arr, 10, object_new_null());
  ASSERT_EQ(calls_since(mark), 1u);
  EXPECT_EQ(calls.back().size, static_cast<int>(16 * sizeof(object_t *)));
  for (int i = 0; i < 5; ++i) object_array_add(arr, object_new_null());
  EXPECT_EQ(calls_since(mark), 1u) << "slots 11..15 were already there";
  object_array_add(arr, object_new_null());
  ASSERT_EQ(calls_since(mark), 2u);
  EXPECT_EQ(calls.back().action, "REALLOC");
  EXPECT_EQ(calls.back().size, static_cast<int>(24 * sizeof(object_t *)));
  object_map_add(map, "list", arr);

  // A decode that fails half-way gives back all it took.
  uint32_t len = 0;
  ASSERT_EQ(object_serialize(map, nullptr, &len), 0);
  std::string wire(len, '\0');
  auto *buf = reinterpret_cast<uint8_t *>(wire.data());
  ASSERT_EQ(object_serialize(map, buf, &len), 0);
  object_t *back = nullptr;
  uint32_t cut = len - 1;
  EXPECT_EQ(object_deserialize(&back, buf, &cut), -1);
  uint32_t whole = len;
  ASSERT_EQ(object_deserialize(&back, buf, &whole), 0);

  object_destroy(back);
  object_destroy(map);
  EXPECT_EQ(host.live_blocks(), live_before);
}

}  // namespace
