#include "bsp/tea.h"

namespace {
constexpr uint32_t delta = 0x9E3779B9;
constexpr int cycles = 32;
}  // namespace

void tea_encipher(const uint32_t *v, uint32_t *w, const uint32_t *k) {
  uint32_t y = v[0], z = v[1], sum = 0;
  for (int n = 0; n < cycles; ++n) {
    sum += delta;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
  w[0] = y;
  w[1] = z;
}

void tea_decipher(const uint32_t *v, uint32_t *w, const uint32_t *k) {
  uint32_t y = v[0], z = v[1], sum = delta * cycles;  // 0xC6EF3720
  for (int n = 0; n < cycles; ++n) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= delta;
  }
  w[0] = y;
  w[1] = z;
}
