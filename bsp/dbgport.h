// The debug port: output goes to the process's standard output; no input.
#pragma once

#include "bsp/device.h"

void dbgport_init();
int dbgport_ioctl(int type, ...);
uint8_t dbgport_tx_data(uint8_t byte);
uint32_t dbgport_tx_block(const uint8_t *block, uint32_t len);
uint8_t dbgport_rx_data(uint8_t *byte);

extern const device_info_t dbgport_device;
