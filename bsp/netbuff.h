// The two stream buffers that carry the host's byte streams: netbuff0 is
// stream 0 (the POS side), netbuff1 stream 1 (the printer side). Each has a
// receive ring (host to engine) and a transmit ring (engine to host).
#pragma once

#include "bsp/device.h"

constexpr uint16_t NETBUFF0_RX_SIZE = 2048;
constexpr uint16_t NETBUFF0_TX_SIZE = 64;
constexpr uint16_t NETBUFF1_RX_SIZE = 1500;
constexpr uint16_t NETBUFF1_TX_SIZE = 4500;

#define NETBUFF_DECLARE(n)                                        \
  void netbuff##n##_init();                                       \
  int netbuff##n##_ioctl(int type, ...);                          \
  int netbuff##n##_query(int type);                               \
  uint8_t netbuff##n##_tx_data(uint8_t byte);                     \
  uint32_t netbuff##n##_tx_block(const uint8_t *block, uint32_t len); \
  uint8_t netbuff##n##_rx_data(uint8_t *byte);                    \
  uint8_t netbuff##n##_rx_put(uint8_t byte);                      \
  uint8_t netbuff##n##_tx_get(uint8_t *byte);                     \
  uint8_t netbuff##n##_tx_peek(uint8_t *byte);                    \
  uint16_t netbuff##n##_rx_front(const uint8_t **p);              \
  void netbuff##n##_rx_drop(uint16_t count);                      \
  uint16_t netbuff##n##_tx_front(const uint8_t **p);              \
  void netbuff##n##_tx_drop(uint16_t count);                      \
  extern const device_info_t netbuff##n##_device;

// query is ioctl without the variable arguments, for callers that ask every
// pass. Besides the byte operations, spans: rx_front and rx_drop show the oldest
// received bytes that lie in one piece and take some of them, tx_front shows
// the oldest queued output that lies in one piece and tx_drop forgets what
// the host took.
NETBUFF_DECLARE(0)
NETBUFF_DECLARE(1)
#undef NETBUFF_DECLARE
