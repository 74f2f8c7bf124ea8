// DES (FIPS 46): one 64-bit block under a 56-bit key. A schedule is made
// for one direction; `des` runs whichever it holds.
#pragma once

#include <cstdint>

constexpr int DES_BLOCK_SIZE = 8;
constexpr int DES_KEY_SIZE = 8;
constexpr int DES_ROUNDS = 16;

// The 16 round keys (48 bits each, in the low bits), in the order the rounds
// take them: reversed for decryption.
struct des_schedule {
  uint64_t round_key[DES_ROUNDS];
};

// Schedules `key` (the low bit of each byte, its parity bit, is ignored).
void deskey(des_schedule &ks, const uint8_t key[DES_KEY_SIZE], bool decrypt);

// Enciphers, or with a decryption schedule deciphers, `block` in place.
void des(const des_schedule &ks, uint8_t block[DES_BLOCK_SIZE]);

// Triple DES of three 8-byte keys K1 K2 K3: encryption is
// E(K3, D(K2, E(K1, x))), decryption D(K1, E(K2, D(K3, y))). Either way the
// block is run through `des` with ks[0], ks[1], ks[2] in that order.
void des3key(des_schedule ks[3], const uint8_t key[3 * DES_KEY_SIZE], bool decrypt);
