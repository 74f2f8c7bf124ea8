// The Tiny Encryption Algorithm (Wheeler and Needham), 32 cycles.
// A block is two words, a key four; `w` may be `v`.
#pragma once

#include <cstdint>

void tea_encipher(const uint32_t *v, uint32_t *w, const uint32_t *k);
void tea_decipher(const uint32_t *v, uint32_t *w, const uint32_t *k);
