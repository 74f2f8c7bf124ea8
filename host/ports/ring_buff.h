// A byte ring of fixed size between one producer and one consumer: the
// producer moves the head, the consumer the tail, so the two sides may run on
// different threads without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

struct ring_buff {
  static constexpr int32_t kPlaces = 10240;
  static constexpr int32_t kCapacity = kPlaces - 1;  // full when head + 1 meets tail

  std::atomic<int32_t> head{0};
  std::atomic<int32_t> tail{0};
  std::array<uint8_t, kPlaces> data{};
};

inline int32_t ring_buff_count(const ring_buff &ring) {
  const int32_t head = ring.head.load(std::memory_order_acquire);
  const int32_t tail = ring.tail.load(std::memory_order_acquire);
  return (head + ring_buff::kPlaces - tail) % ring_buff::kPlaces;
}

inline int32_t ring_buff_free(const ring_buff &ring) { return ring_buff::kCapacity - ring_buff_count(ring); }

// Producer side: false when the ring is full.
inline bool ring_buff_put(ring_buff &ring, uint8_t c) {
  const int32_t head = ring.head.load(std::memory_order_relaxed);
  const int32_t next = (head + 1) % ring_buff::kPlaces;
  if (next == ring.tail.load(std::memory_order_acquire)) return false;
  ring.data[static_cast<std::size_t>(head)] = c;
  ring.head.store(next, std::memory_order_release);
  return true;
}

// Consumer side: false when the ring is empty.
inline bool ring_buff_get(ring_buff &ring, uint8_t &c) {
  const int32_t tail = ring.tail.load(std::memory_order_relaxed);
  if (tail == ring.head.load(std::memory_order_acquire)) return false;
  c = ring.data[static_cast<std::size_t>(tail)];
  ring.tail.store((tail + 1) % ring_buff::kPlaces, std::memory_order_release);
  return true;
}
