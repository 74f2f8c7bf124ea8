// The byte rings and the stream-buffer, null and debug drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bsp/byte_path.h"
#include "bsp/fifo.h"
#include "bsp/netbuff.h"
#include "bsp/null.h"

namespace {

TEST(Fifo, HoldsExactlyItsSizeAndKeepsOrderAcrossTheEnd) {
  uint8_t storage[5];
  fifo_t f;
  fifo_create(&f, storage, sizeof storage);
  for (uint8_t b = 1; b <= 5; ++b) ASSERT_EQ(fifo_load(&f, b), 1);
  EXPECT_TRUE(fifo_is_full(&f));
  EXPECT_EQ(fifo_load(&f, 99), 0);
  EXPECT_EQ(fifo_count(&f), 5);

  // Take three, add three: the indices wrap and the order holds.
  uint8_t b;
  std::string out;
  for (int i = 0; i < 3; ++i) {
    fifo_unload(&f, &b);
    out += static_cast<char>('0' + b);
  }
  for (uint8_t v = 6; v <= 8; ++v) ASSERT_EQ(fifo_load(&f, v), 1);
  ASSERT_EQ(fifo_peek(&f, &b), 1);
  EXPECT_EQ(b, 4);
  while (fifo_unload(&f, &b)) out += static_cast<char>('0' + b);
  EXPECT_EQ(out, "12345678");
  EXPECT_TRUE(fifo_is_empty(&f));
  EXPECT_EQ(fifo_peek(&f, &b), 0);
  EXPECT_EQ(f.load, (f.unload + f.count) % f.size);
}

struct BufferSizes {
  int (*ioctl)(int, ...);
  void (*init)();
  uint8_t (*tx_data)(uint8_t);
  uint8_t (*rx_put)(uint8_t);
  int rx_size, tx_size;
};

// Spans must leave a ring exactly as the same bytes one at a time would, at
// every position of the wrap and when the ring fills.
TEST(Fifo, SpansDoWhatTheirBytesDo) {
  std::mt19937 rng(1207);
  for (uint16_t size : {1, 2, 7, 64}) {
    for (int start = 0; start < size; ++start) {
      std::vector<uint8_t> store_a(size), store_b(size);
      fifo_t a, b;
      fifo_create(&a, store_a.data(), size);
      fifo_create(&b, store_b.data(), size);
      for (int i = 0; i < start; ++i) {  // move both rings' indices to `start`
        uint8_t x;
        fifo_load(&a, 0), fifo_unload(&a, &x);
        fifo_load(&b, 0), fifo_unload(&b, &x);
      }
      uint8_t next = 0;
      for (int op = 0; op < 200; ++op) {
        const uint16_t n = static_cast<uint16_t>(rng() % (size + 3));
        if (rng() % 2) {
          std::vector<uint8_t> in(n);
          for (uint8_t &x : in) x = next++;
          uint16_t by_bytes = 0;
          while (by_bytes < n && fifo_load(&a, in[by_bytes])) ++by_bytes;
          ASSERT_EQ(fifo_load_block(&b, in.data(), n), by_bytes);
        } else if (rng() % 2) {
          std::vector<uint8_t> out_a, out_b(n);
          uint8_t x;
          while (out_a.size() < n && fifo_unload(&a, &x)) out_a.push_back(x);
          out_b.resize(fifo_unload_block(&b, out_b.data(), n));
          ASSERT_EQ(out_a, out_b);
        } else {
          const uint8_t *run;
          uint16_t front = fifo_front(&b, &run);
          ASSERT_LE(front, fifo_count(&b));
          ASSERT_TRUE(front > 0 || fifo_is_empty(&b));
          uint8_t x;
          for (uint16_t i = 0; i < front && i < n; ++i) {
            ASSERT_TRUE(fifo_unload(&a, &x));
            ASSERT_EQ(run[i], x);
          }
          fifo_drop(&b, front < n ? front : n);
        }
        ASSERT_EQ(std::vector<uint16_t>({a.unload, a.load, a.count}), std::vector<uint16_t>({b.unload, b.load, b.count}))
            << "size " << size << " start " << start << " op " << op;
      }
    }
  }
}

TEST(Netbuff, RingSizesOfBothStreams) {
  const BufferSizes buffers[] = {
      {netbuff0_ioctl, netbuff0_init, netbuff0_tx_data, netbuff0_rx_put, 2048, 64},
      {netbuff1_ioctl, netbuff1_init, netbuff1_tx_data, netbuff1_rx_put, 1500, 4500},
  };
  for (const BufferSizes &s : buffers) {
    s.init();
    EXPECT_EQ(s.ioctl(RX_FREE), s.rx_size);
    EXPECT_EQ(s.ioctl(TX_FREE), s.tx_size);
    for (int i = 0; i < s.tx_size; ++i) ASSERT_EQ(s.tx_data(static_cast<uint8_t>(i)), 1);
    EXPECT_EQ(s.tx_data(0), 0);
    EXPECT_EQ(s.ioctl(TX_FULL), 1);
    EXPECT_EQ(s.ioctl(TX_COUNT), s.tx_size);
    for (int i = 0; i < s.rx_size; ++i) ASSERT_EQ(s.rx_put(1), 1);
    EXPECT_EQ(s.rx_put(1), 0);
    EXPECT_EQ(s.ioctl(RX_EMPTY), 0);
    EXPECT_EQ(s.ioctl(RX_FLUSH), 0);
    EXPECT_EQ(s.ioctl(RX_EMPTY), 1);
    EXPECT_EQ(s.ioctl(SET_BAUD), -1);
  }
}

// query answers the pump's frequent requests on a shortcut: every request
// must still get what ioctl gives, with the rings empty, partly used and full.
TEST(Netbuff, QueryAnswersEveryRequestAsIoctlDoes) {
  struct Stream {
    int (*ioctl)(int, ...);
    int (*query)(int);
    void (*init)();
    uint8_t (*tx_data)(uint8_t);
    uint8_t (*rx_put)(uint8_t);
    int tx_size, rx_size;
  };
  const Stream streams[] = {
      {netbuff0_ioctl, netbuff0_query, netbuff0_init, netbuff0_tx_data, netbuff0_rx_put, 64, 2048},
      {netbuff1_ioctl, netbuff1_query, netbuff1_init, netbuff1_tx_data, netbuff1_rx_put, 4500, 1500},
  };
  for (const Stream &s : streams) {
    // The input ring holds other counts than the output ring: an answer
    // taken from the wrong ring shows.
    for (int filled : {0, 1, 63, 64, 1500, 4500}) {
      s.init();
      for (int i = 0; i < filled; ++i) s.tx_data(1);
      for (int i = 0; i < (filled + 7) % 1400; ++i) s.rx_put(2);
      for (int type = RX_COUNT; type <= SET_MODE; ++type) {
        if (type == RX_FLUSH || type == TX_FLUSH) continue;  // would empty the ring for the next
        EXPECT_EQ(s.query(type), s.ioctl(type)) << "request " << type << " with " << filled << " bytes";
      }
      EXPECT_EQ(s.query(TX_EMPTY), filled == 0 ? 1 : 0);
      EXPECT_EQ(s.query(TX_FREE), s.tx_size - std::min(filled, s.tx_size));
    }
  }
}

TEST(Netbuff, BlockWriteTakesWhatFits) {
  for (bool bytes : {true, false}) {
    byte_path_set(bytes);
    netbuff0_init();
    const uint8_t block[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(netbuff0_tx_block(block, 0), 0u);
    for (int i = 0; i < NETBUFF0_TX_SIZE - 3; ++i) netbuff0_tx_data(0xAA);
    EXPECT_EQ(netbuff0_tx_block(block, 10), 3u);
    EXPECT_EQ(netbuff0_tx_block(block, 10), 0u);

    uint8_t b;
    for (int i = 0; i < NETBUFF0_TX_SIZE - 3; ++i) netbuff0_tx_get(&b);
    std::string rest;
    while (netbuff0_tx_get(&b)) rest += static_cast<char>('0' + b);
    EXPECT_EQ(rest, "012") << bytes;
  }
  byte_path_set(false);
}

TEST(NullDevice, TakesEverythingYieldsNothing) {
  const uint8_t block[10] = {};
  uint8_t b = 7;
  EXPECT_EQ(null_device.tx_block(block, 10), 10u);
  EXPECT_EQ(null_device.tx_data(1), 1);
  EXPECT_EQ(null_device.rx_data(&b), 0);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(null_device.ioctl(RX_EMPTY), 1);
  EXPECT_EQ(null_device.ioctl(TX_COUNT), 0);
  EXPECT_EQ(null_device.ioctl(RX_FREE), -1);
}

}  // namespace
