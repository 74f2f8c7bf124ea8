// MD5 message digest (RFC 1321): a running state that takes bytes in pieces
// of any size and gives the 16-byte digest.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MD5_BLOCK_SIZE = 64;
constexpr int MD5_DIGEST_SIZE = 16;

struct md5_state_t {
  uint32_t count[2];              // message length in bits, low word first
  uint32_t abcd[4];               // chaining value
  uint8_t buf[MD5_BLOCK_SIZE];    // partial block
};

void md5_init(md5_state_t *pms);
void md5_append(md5_state_t *pms, const uint8_t *data, size_t nbytes);
// Pads and appends the length; the state is spent afterwards (finish a copy
// to go on hashing).
void md5_finish(md5_state_t *pms, uint8_t digest[MD5_DIGEST_SIZE]);
