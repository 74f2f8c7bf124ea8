#include "bsp/dbgport.h"

#include <cstdio>

void dbgport_init() {}
int dbgport_ioctl(int type, ...) { return empty_device_ioctl(type); }

uint8_t dbgport_tx_data(uint8_t byte) {
  std::putchar(byte);
  return 1;
}

uint32_t dbgport_tx_block(const uint8_t *block, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) dbgport_tx_data(block[i]);
  return len;
}

uint8_t dbgport_rx_data(uint8_t *) { return 0; }

const device_info_t dbgport_device = {dbgport_ioctl, dbgport_tx_data, dbgport_tx_block, dbgport_rx_data};
