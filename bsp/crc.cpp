#include "bsp/crc.h"

#include <array>

namespace {

// The RFC's 256-entry table, computed the way the RFC computes it.
constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned v = b;
    for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
    table[b] = static_cast<uint16_t>(v);
  }
  return table;
}

constexpr auto fcstab = make_table();
static_assert(fcstab[1] == 0x1189 && fcstab[255] == 0x0F78);

}  // namespace

uint16_t crc_update(uint16_t fcs, uint16_t byte) {
  return static_cast<uint16_t>((fcs >> 8) ^ fcstab[(fcs ^ byte) & 0xFF]);
}

uint16_t crc_calculate(uint16_t init, const uint8_t *p, uint32_t len) {
  if (!p) return init;
  uint16_t fcs = init;
  for (uint32_t i = 0; i < len; ++i) fcs = crc_update(fcs, p[i]);
  return fcs;
}
