#include "des/des.h"

#include <cstddef>

namespace {

// The standard's tables number the bits of their input from 1, the most
// significant first.

constexpr uint8_t initial_permutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr uint8_t final_permutation[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};

// E: the 32-bit half spread to 48 bits.
constexpr uint8_t expansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};

// P: applied to the eight S-box outputs.
constexpr uint8_t permutation[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

// PC-1: the 56 key bits that count (every eighth, a parity bit, is left out).
constexpr uint8_t permuted_choice_1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

// PC-2: a round key's 48 bits out of C and D.
constexpr uint8_t permuted_choice_2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

// Left rotations of C and D before each round.
constexpr uint8_t rotations[DES_ROUNDS] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S1 to S8: row by the outer bits of the six, column by the inner four.
constexpr uint8_t sboxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

constexpr uint32_t HALF_KEY_MASK = 0x0FFFFFFF;  // C and D are 28 bits each

// Output bit i (from the most significant) is input bit table[i] of `bits`.
template <size_t N>
uint64_t permute(uint64_t in, int bits, const uint8_t (&table)[N]) {
  uint64_t out = 0;
  for (uint8_t from : table) out = out << 1 | (in >> (bits - from) & 1);
  return out;
}

uint64_t load_block(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void store_block(uint64_t v, uint8_t *p) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint32_t rotate_half(uint32_t half, int by) { return (half << by | half >> (28 - by)) & HALF_KEY_MASK; }

// f(R, K): expand, mix in the round key, substitute, permute.
uint32_t cipher_function(uint32_t right, uint64_t round_key) {
  const uint64_t mixed = permute(right, 32, expansion) ^ round_key;
  uint32_t substituted = 0;
  for (int box = 0; box < 8; ++box) {
    const unsigned six = static_cast<unsigned>(mixed >> (42 - 6 * box)) & 0x3F;
    const unsigned row = (six >> 4 & 2) | (six & 1);
    const unsigned column = six >> 1 & 0xF;
    substituted = substituted << 4 | sboxes[box][row][column];
  }
  return static_cast<uint32_t>(permute(substituted, 32, permutation));
}

}  // namespace

void deskey(des_schedule &ks, const uint8_t key[DES_KEY_SIZE], bool decrypt) {
  const uint64_t chosen = permute(load_block(key), 64, permuted_choice_1);
  uint32_t c = static_cast<uint32_t>(chosen >> 28) & HALF_KEY_MASK;
  uint32_t d = static_cast<uint32_t>(chosen) & HALF_KEY_MASK;
  for (int round = 0; round < DES_ROUNDS; ++round) {
    c = rotate_half(c, rotations[round]);
    d = rotate_half(d, rotations[round]);
    const uint64_t round_key = permute(static_cast<uint64_t>(c) << 28 | d, 56, permuted_choice_2);
    ks.round_key[decrypt ? DES_ROUNDS - 1 - round : round] = round_key;
  }
}

void des(const des_schedule &ks, uint8_t block[DES_BLOCK_SIZE]) {
  const uint64_t in = permute(load_block(block), 64, initial_permutation);
  uint32_t left = static_cast<uint32_t>(in >> 32), right = static_cast<uint32_t>(in);
  for (int round = 0; round < DES_ROUNDS; ++round) {
    const uint32_t next = left ^ cipher_function(right, ks.round_key[round]);
    left = right;
    right = next;
  }
  // The last round's halves are not swapped back.
  store_block(permute(static_cast<uint64_t>(right) << 32 | left, 64, final_permutation), block);
}

void des3key(des_schedule ks[3], const uint8_t key[3 * DES_KEY_SIZE], bool decrypt) {
  const uint8_t *k1 = key, *k2 = key + DES_KEY_SIZE, *k3 = key + 2 * DES_KEY_SIZE;
  deskey(ks[0], decrypt ? k3 : k1, decrypt);
  deskey(ks[1], k2, !decrypt);
  deskey(ks[2], decrypt ? k1 : k3, decrypt);
}
