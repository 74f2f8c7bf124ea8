// What every byte-stream driver offers the logical ports: request codes and
// the table of operations.
#pragma once

#include <cstdint>

enum ioctl_type_t {
  RX_COUNT = 0,
  RX_FLUSH,
  RX_FULL,
  RX_EMPTY,
  RX_METRICS,
  RX_FREE,
  SET_RX_THROTTLE,
  GET_RX_THROTTLE,
  GET_RX_FLOW,
  TX_COUNT,
  TX_FLUSH,
  TX_FULL,
  TX_EMPTY,
  TX_METRICS,
  TX_FREE,
  SET_TX_FORCE,
  GET_TX_FORCE,
  GET_TX_FLOW,
  GET_IN_STATUS,
  GET_OUT_STATUS,
  SET_OUT_STATUS,
  SET_BIDIRECTIONAL,
  NEGOTIATE_MODE,
  NEGOTIATE_MODE_RESULT,
  TERMINATE_MODE,
  GET_CURRENT_MODE,
  SET_OPERATION_TYPE,
  SET_PASSIVE_MODE,
  SET_DATARATE,
  SET_UART_ALL,
  SET_BAUD,
  SET_DATABITS,
  SET_PARITY,
  SET_STOPBITS,
  SET_FLOWCTRL,
  SET_MODE,
};

struct device_info_t {
  int (*ioctl)(int type, ...);
  uint8_t (*tx_data)(uint8_t byte);                         // 1: taken, 0: refused
  uint32_t (*tx_block)(const uint8_t *block, uint32_t len);  // how many were taken
  uint8_t (*rx_data)(uint8_t *byte);                        // 1: a byte was stored
};

// The answer of a driver that never holds a byte (null sink, debug port).
int empty_device_ioctl(int type);
