#include "bsp/null.h"

int empty_device_ioctl(int type) {
  switch (type) {
    case RX_COUNT: case RX_FULL: case TX_COUNT: case TX_FULL: return 0;
    case RX_EMPTY: case TX_EMPTY: return 1;
    default: return -1;
  }
}

void null_init() {}
int null_ioctl(int type, ...) { return empty_device_ioctl(type); }
uint8_t null_tx_data(uint8_t) { return 1; }
uint32_t null_tx_block(const uint8_t *, uint32_t len) { return len; }
uint8_t null_rx_data(uint8_t *) { return 0; }

const device_info_t null_device = {null_ioctl, null_tx_data, null_tx_block, null_rx_data};
