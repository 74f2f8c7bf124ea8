// DES against published known answers and against the cipher's own
// structure: weak keys, the complementation property, round trips, and
// the triple-DES arrangement.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "des/des.h"

namespace {

using Block = uint64_t;  // eight bytes, the first in the most significant place

void to_bytes(Block v, uint8_t *p) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

Block from_bytes(const uint8_t *p) {
  Block v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

Block run(Block key, Block block, bool decrypt) {
  uint8_t k[8], b[8];
  to_bytes(key, k);
  to_bytes(block, b);
  des_schedule ks;
  deskey(ks, k, decrypt);
  des(ks, b);
  return from_bytes(b);
}

Block encrypt(Block key, Block plain) { return run(key, plain, false); }
Block decrypt(Block key, Block cipher) { return run(key, cipher, true); }

std::string hex(Block v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(v));
  return text;
}

struct KnownAnswer {
  Block key, plain, cipher;
};

// The standard's worked example, the classic "Now is t", a key that maps
// its block to zero, and entries of the NBS validation tables (variable
// plaintext, variable key, S-box and permutation tests).
constexpr KnownAnswer known_answers[] = {
    {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
    {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},
    {0x0E329232EA6D0D73, 0x8787878787878787, 0x0000000000000000},
    {0x0101010101010101, 0x8000000000000000, 0x95F8A5E5DD31D900},
    {0x0101010101010101, 0x4000000000000000, 0xDD7F121CA5015619},
    {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},
    {0x4001010101010101, 0x0000000000000000, 0x0EEC1487DD8C26D5},
    {0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x690F5B0D9A26939B},
    {0x0131D9619DC1376E, 0x5CD54CA83DEF57DA, 0x7A389D10354BD271},
};

TEST(Des, KnownAnswersBothWaysWhateverTheParityBits) {
  constexpr Block parity_bits = 0x0101010101010101;
  for (const KnownAnswer &c : known_answers) {
    SCOPED_TRACE("key " + hex(c.key) + " plaintext " + hex(c.plain));
    EXPECT_EQ(hex(encrypt(c.key, c.plain)), hex(c.cipher));
    EXPECT_EQ(hex(decrypt(c.key, c.cipher)), hex(c.plain));
    EXPECT_EQ(hex(encrypt(c.key ^ parity_bits, c.plain)), hex(c.cipher)) << "parity bits flipped";
    EXPECT_EQ(hex(encrypt(c.key & ~parity_bits, c.plain)), hex(c.cipher)) << "parity bits cleared";
  }
}

// Sixteen keys, each the result of the step before: a fault anywhere in the
// tables or the schedule changes the end. X(i+1) is X(i) enciphered
// (i even) or deciphered (i odd) under the key X(i).
TEST(Des, ChainOfSixteenKeysEndsAtThePublishedValue) {
  Block x = 0x9474B8E8C73BCA7D;
  for (int i = 0; i < 16; ++i) x = i % 2 == 0 ? encrypt(x, x) : decrypt(x, x);
  EXPECT_EQ(hex(x), "1B1A2DDB4C642438");
}

TEST(Des, WeakKeysUndoThemselvesAndSemiWeakPairsUndoEachOther) {
  const Block weak[] = {0x0101010101010101, 0xFEFEFEFEFEFEFEFE, 0xE0E0E0E0F1F1F1F1, 0x1F1F1F1F0E0E0E0E};
  const Block semi_weak[][2] = {{0x01FE01FE01FE01FE, 0xFE01FE01FE01FE01},
                                {0x1FE01FE00EF10EF1, 0xE01FE01FF10EF10E},
                                {0x01E001E001F101F1, 0xE001E001F101F101}};
  std::mt19937_64 rng(46);
  for (int i = 0; i < 8; ++i) {
    const Block plain = rng();
    for (Block key : weak) EXPECT_EQ(hex(encrypt(key, encrypt(key, plain))), hex(plain)) << hex(key);
    for (const auto &pair : semi_weak) {
      EXPECT_EQ(hex(encrypt(pair[1], encrypt(pair[0], plain))), hex(plain)) << hex(pair[0]);
      EXPECT_NE(hex(encrypt(pair[0], plain)), hex(plain));
    }
  }
}

TEST(Des, RandomKeysRoundTripAndKeepTheComplementationProperty) {
  std::mt19937_64 rng(1977);
  for (int i = 0; i < 500; ++i) {
    const Block key = rng(), plain = rng();
    const Block cipher = encrypt(key, plain);
    ASSERT_EQ(hex(decrypt(key, cipher)), hex(plain)) << hex(key);
    ASSERT_EQ(hex(encrypt(~key, ~plain)), hex(~cipher)) << hex(key);
  }
}

// Runs a block through three schedules in order, as triple DES does.
Block run3(const des_schedule ks[3], Block block) {
  uint8_t b[8];
  to_bytes(block, b);
  for (int i = 0; i < 3; ++i) des(ks[i], b);
  return from_bytes(b);
}

TEST(Des, TripleKeyIsEncryptDecryptEncryptAndItsInverse) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 50; ++i) {
    const Block k1 = rng(), k2 = rng(), k3 = rng(), plain = rng();
    uint8_t key[24];
    to_bytes(k1, key);
    to_bytes(k2, key + 8);
    to_bytes(k3, key + 16);
    des_schedule enc[3], dec[3];
    des3key(enc, key, false);
    des3key(dec, key, true);
    const Block cipher = run3(enc, plain);
    EXPECT_EQ(hex(cipher), hex(encrypt(k3, decrypt(k2, encrypt(k1, plain)))));
    EXPECT_EQ(hex(run3(dec, cipher)), hex(plain));

    to_bytes(k1, key + 8);
    to_bytes(k1, key + 16);
    des3key(enc, key, false);
    EXPECT_EQ(hex(run3(enc, plain)), hex(encrypt(k1, plain))) << "three equal keys are single DES";
  }
}

}  // namespace
