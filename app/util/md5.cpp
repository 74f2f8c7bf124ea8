#include "app/util/md5.h"

#include <cstring>

#include "bsp/byteorder.h"

namespace {

constexpr int WORDS_PER_BLOCK = 16;
constexpr int LENGTH_OFFSET = MD5_BLOCK_SIZE - 8;  // where the bit length goes in the last block
constexpr uint8_t PAD_FIRST = 0x80;

constexpr uint32_t INITIAL_ABCD[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Shift amounts, four per round.
constexpr int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr uint32_t rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }

void transform(md5_state_t *pms, const uint8_t *block) {
  uint32_t x[WORDS_PER_BLOCK];
  for (int i = 0; i < WORDS_PER_BLOCK; ++i) x[i] = get_le32(block + 4 * i);

  uint32_t a = pms->abcd[0], b = pms->abcd[1], c = pms->abcd[2], d = pms->abcd[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    const uint32_t next = b + rotl(a + f + x[k] + T[i], S[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  pms->abcd[0] += a;
  pms->abcd[1] += b;
  pms->abcd[2] += c;
  pms->abcd[3] += d;
}

size_t buffered(const md5_state_t *pms) { return (pms->count[0] >> 3) % MD5_BLOCK_SIZE; }

}  // namespace

void md5_init(md5_state_t *pms) {
  pms->count[0] = pms->count[1] = 0;
  std::memcpy(pms->abcd, INITIAL_ABCD, sizeof INITIAL_ABCD);
  std::memset(pms->buf, 0, sizeof pms->buf);
}

void md5_append(md5_state_t *pms, const uint8_t *data, size_t nbytes) {
  if (!data || nbytes == 0) return;
  size_t have = buffered(pms);

  // The bit count is 64 bits over two words; the length modulo 2^64 is what
  // the padding carries.
  const uint64_t bits = (static_cast<uint64_t>(pms->count[1]) << 32 | pms->count[0]) + (static_cast<uint64_t>(nbytes) << 3);
  pms->count[0] = static_cast<uint32_t>(bits);
  pms->count[1] = static_cast<uint32_t>(bits >> 32);

  if (have > 0) {
    const size_t take = nbytes < MD5_BLOCK_SIZE - have ? nbytes : MD5_BLOCK_SIZE - have;
    std::memcpy(pms->buf + have, data, take);
    data += take;
    nbytes -= take;
    if (have + take < MD5_BLOCK_SIZE) return;
    transform(pms, pms->buf);
  }
  for (; nbytes >= MD5_BLOCK_SIZE; data += MD5_BLOCK_SIZE, nbytes -= MD5_BLOCK_SIZE) transform(pms, data);
  if (nbytes > 0) std::memcpy(pms->buf, data, nbytes);
}

void md5_finish(md5_state_t *pms, uint8_t digest[MD5_DIGEST_SIZE]) {
  uint8_t length[8];
  put_le32(length, pms->count[0]);
  put_le32(length + 4, pms->count[1]);

  // One 0x80, then zeros up to 56 bytes into a block, then the length.
  uint8_t pad[MD5_BLOCK_SIZE] = {PAD_FIRST};
  const size_t have = buffered(pms);
  const size_t padlen = have < LENGTH_OFFSET ? LENGTH_OFFSET - have : MD5_BLOCK_SIZE + LENGTH_OFFSET - have;
  md5_append(pms, pad, padlen);
  md5_append(pms, length, sizeof length);
  for (int i = 0; i < 4; ++i) put_le32(digest + 4 * i, pms->abcd[i]);
}
