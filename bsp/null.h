// The null sink: takes every byte and discards it, never yields one.
#pragma once

#include "bsp/device.h"

void null_init();
int null_ioctl(int type, ...);
uint8_t null_tx_data(uint8_t byte);
uint32_t null_tx_block(const uint8_t *block, uint32_t len);
uint8_t null_rx_data(uint8_t *byte);

extern const device_info_t null_device;
