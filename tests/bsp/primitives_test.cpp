#include <gtest/gtest.h>

#include <cstring>

#include "bsp/crc.h"
#include "bsp/rand.h"
#include "bsp/tea.h"

namespace {

TEST(Crc, Rfc1662CheckValueAndGoodResidue) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  uint16_t fcs = crc_calculate(CRC_INIT, check, sizeof check);
  EXPECT_EQ(fcs, 0x6F91);
  EXPECT_EQ(static_cast<uint16_t>(~fcs), 0x906E);

  uint8_t framed[sizeof check + 2];
  std::memcpy(framed, check, sizeof check);
  uint16_t complemented = static_cast<uint16_t>(~fcs);
  framed[sizeof check] = static_cast<uint8_t>(complemented);  // low byte first
  framed[sizeof check + 1] = static_cast<uint8_t>(complemented >> 8);
  EXPECT_EQ(crc_calculate(CRC_INIT, framed, sizeof framed), CRC_GOOD_RESIDUE);
}

TEST(Crc, ContinuesFromInitAndIgnoresEmptyInput) {
  const uint8_t data[] = {0x10, 0x20, 0x30, 0x40};
  uint16_t whole = crc_calculate(CRC_INIT, data, 4);
  EXPECT_EQ(crc_calculate(crc_calculate(CRC_INIT, data, 1), data + 1, 3), whole);
  uint16_t stepped = CRC_INIT;
  for (uint8_t b : data) stepped = crc_update(stepped, b);
  EXPECT_EQ(stepped, whole);
  EXPECT_EQ(crc_calculate(0x1234, nullptr, 10), 0x1234);
  EXPECT_EQ(crc_calculate(0x1234, data, 0), 0x1234);
}

TEST(Rand, ParkMillerMinimalStandardSequence) {
  rand_seed(1);
  EXPECT_EQ(rand_next(), 16807u);
  EXPECT_EQ(rand_next(), 282475249u);
  rand_seed(1);
  uint32_t v = 0;
  for (int i = 0; i < 10000; ++i) v = rand_next();
  EXPECT_EQ(v, 1043618065u);
}

TEST(Rand, ZeroStateIsReplacedNotRepeated) {
  rand_seed(0);
  uint32_t first = rand_next();
  EXPECT_NE(first, 0u);
  EXPECT_LT(first, 0x80000000u);
  EXPECT_NE(rand_next(), first);
  rand_seed(0);
  EXPECT_EQ(rand_next(), first);
}

TEST(Rand, AnySeedStaysWithin31Bits) {
  for (uint32_t seed : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 127773u}) {
    rand_seed(seed);
    for (int i = 0; i < 100; ++i) ASSERT_LT(rand_next(), 0x80000000u) << seed;
  }
}

TEST(Tea, KnownVectorAndRoundTrip) {
  const uint32_t zero_key[4] = {0, 0, 0, 0};
  const uint32_t zero_block[2] = {0, 0};
  uint32_t out[2];
  tea_encipher(zero_block, out, zero_key);
  EXPECT_EQ(out[0], 0x41EA3A0Au);
  EXPECT_EQ(out[1], 0x94BAA940u);

  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  const uint32_t plain[2] = {0xDEADBEEF, 0x00C0FFEE};
  uint32_t cipher[2], back[2];
  tea_encipher(plain, cipher, key);
  EXPECT_NE(cipher[0], plain[0]);
  tea_decipher(cipher, back, key);
  EXPECT_EQ(back[0], plain[0]);
  EXPECT_EQ(back[1], plain[1]);

  uint32_t in_place[2] = {plain[0], plain[1]};
  tea_encipher(in_place, in_place, key);
  EXPECT_EQ(in_place[0], cipher[0]);
  EXPECT_EQ(in_place[1], cipher[1]);
  tea_decipher(in_place, in_place, key);
  EXPECT_EQ(in_place[0], plain[0]);
  EXPECT_EQ(in_place[1], plain[1]);
}

}  // namespace
