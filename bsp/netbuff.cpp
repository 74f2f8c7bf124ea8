#include "bsp/netbuff.h"

#include "bsp/byte_path.h"
#include "bsp/fifo.h"

#include <cstdint>

namespace {

struct stream_buffer {
  fifo_t tx;
  fifo_t rx;
};

uint8_t rx0_storage[NETBUFF0_RX_SIZE];
uint8_t tx0_storage[NETBUFF0_TX_SIZE];
uint8_t rx1_storage[NETBUFF1_RX_SIZE];
uint8_t tx1_storage[NETBUFF1_TX_SIZE];
stream_buffer buffers[2];

int buffer_ioctl(stream_buffer &b, int type) {
  switch (type) {
    case RX_COUNT: return fifo_count(&b.rx);
    case RX_FLUSH: fifo_clear(&b.rx); return 0;
    case RX_FULL: return fifo_is_full(&b.rx);
    case RX_EMPTY: return fifo_is_empty(&b.rx);
    case RX_FREE: return fifo_max(&b.rx) - fifo_count(&b.rx);
    case TX_COUNT: return fifo_count(&b.tx);
    case TX_FLUSH: fifo_clear(&b.tx); return 0;
    case TX_FULL: return fifo_is_full(&b.tx);
    case TX_EMPTY: return fifo_is_empty(&b.tx);
    case TX_FREE: return fifo_max(&b.tx) - fifo_count(&b.tx);
    default: return -1;
  }
}

// The pump asks every pass whether output waits and how much room it has:
// those two are answered before the table of every request.
int buffer_query(stream_buffer &b, int type) {
  if (type == TX_EMPTY) return fifo_is_empty(&b.tx);
  if (type == TX_FREE) return fifo_max(&b.tx) - fifo_count(&b.tx);
  return buffer_ioctl(b, type);
}

uint32_t buffer_tx_block(stream_buffer &b, const uint8_t *block, uint32_t len) {
  if (!byte_path_only()) {
    // A ring never holds more than 65535 bytes, so the clamp takes nothing away.
    return fifo_load_block(&b.tx, block, static_cast<uint16_t>(len > UINT16_MAX ? UINT16_MAX : len));
  }
  uint32_t taken = 0;
  while (taken < len && fifo_load(&b.tx, block[taken])) ++taken;
  return taken;
}

uint8_t buffer_rx_data(stream_buffer &b, uint8_t *byte) { return fifo_unload(&b.rx, byte); }

}  // namespace

// The two buffers are one driver; only their rings and stream differ.
#define NETBUFF_DEFINE(n)                                                                              \
  void netbuff##n##_init() {                                                                           \
    fifo_create(&buffers[n].tx, tx##n##_storage, NETBUFF##n##_TX_SIZE);                                \
    fifo_create(&buffers[n].rx, rx##n##_storage, NETBUFF##n##_RX_SIZE);                                \
  }                                                                                                    \
  int netbuff##n##_ioctl(int type, ...) { return buffer_ioctl(buffers[n], type); }                     \
  int netbuff##n##_query(int type) { return buffer_query(buffers[n], type); }                          \
  uint8_t netbuff##n##_tx_data(uint8_t byte) { return fifo_load(&buffers[n].tx, byte); }               \
  uint32_t netbuff##n##_tx_block(const uint8_t *block, uint32_t len) {                                 \
    return buffer_tx_block(buffers[n], block, len);                                                    \
  }                                                                                                    \
  uint8_t netbuff##n##_rx_data(uint8_t *byte) { return buffer_rx_data(buffers[n], byte); }             \
  uint8_t netbuff##n##_rx_put(uint8_t byte) { return fifo_load(&buffers[n].rx, byte); }                \
  uint8_t netbuff##n##_tx_get(uint8_t *byte) { return fifo_unload(&buffers[n].tx, byte); }             \
  uint8_t netbuff##n##_tx_peek(uint8_t *byte) { return fifo_peek(&buffers[n].tx, byte); }              \
  uint16_t netbuff##n##_rx_front(const uint8_t **p) { return fifo_front(&buffers[n].rx, p); }          \
  void netbuff##n##_rx_drop(uint16_t count) { fifo_drop(&buffers[n].rx, count); }                      \
  uint16_t netbuff##n##_tx_front(const uint8_t **p) { return fifo_front(&buffers[n].tx, p); }          \
  void netbuff##n##_tx_drop(uint16_t count) { fifo_drop(&buffers[n].tx, count); }                      \
  const device_info_t netbuff##n##_device = {netbuff##n##_ioctl, netbuff##n##_tx_data,                 \
                                             netbuff##n##_tx_block, netbuff##n##_rx_data};

NETBUFF_DEFINE(0)
NETBUFF_DEFINE(1)
#undef NETBUFF_DEFINE
