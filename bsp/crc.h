// The 16-bit frame check sequence of RFC 1662 (reflected polynomial 0x8408).
// No initial value or final complement is applied here: callers start with
// 0xFFFF and complement where their format asks for it.
#pragma once

#include <cstdint>

constexpr uint16_t CRC_INIT = 0xFFFF;
constexpr uint16_t CRC_GOOD_RESIDUE = 0xF0B8;

uint16_t crc_calculate(uint16_t init, const uint8_t *p, uint32_t len);
uint16_t crc_update(uint16_t fcs, uint16_t byte);
