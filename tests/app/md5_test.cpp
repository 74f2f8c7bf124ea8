// MD5 against the RFC 1321 test suite and lengths around the padding edges,
// fed whole and in pieces of awkward sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/util/md5.h"

namespace {

std::string hex(const uint8_t (&d)[MD5_DIGEST_SIZE]) {
  std::string out;
  char two[3];
  for (uint8_t b : d) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Digest of msg appended in pieces of `piece` bytes (0: all at once).
std::string md5_of(const std::string &msg, size_t piece) {
  md5_state_t s;
  md5_init(&s);
  const auto *p = reinterpret_cast<const uint8_t *>(msg.data());
  if (piece == 0) {
    md5_append(&s, p, msg.size());
  } else {
    for (size_t at = 0; at < msg.size(); at += piece) md5_append(&s, p + at, std::min(piece, msg.size() - at));
  }
  uint8_t d[MD5_DIGEST_SIZE];
  md5_finish(&s, d);
  return hex(d);
}

struct Vector {
  std::string msg;
  const char *digest;
};

// RFC 1321, appendix A.5, then runs of 'a' that end just before, on and just
// past the point where the length no longer fits the last block.
const Vector vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
    {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
};

TEST(Md5, KnownDigestsWholeAndInPieces) {
  for (const Vector &v : vectors) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{63}, size_t{65}})
      EXPECT_EQ(md5_of(v.msg, piece), v.digest) << v.msg.size() << " bytes in pieces of " << piece;
  }
}

TEST(Md5, EmptyAppendsChangeNothing) {
  md5_state_t s;
  md5_init(&s);
  md5_append(&s, reinterpret_cast<const uint8_t *>("ab"), 2);
  md5_append(&s, nullptr, 5);
  md5_append(&s, reinterpret_cast<const uint8_t *>("x"), 0);
  md5_append(&s, reinterpret_cast<const uint8_t *>("c"), 1);
  uint8_t d[MD5_DIGEST_SIZE];
  md5_finish(&s, d);
  EXPECT_EQ(hex(d), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
