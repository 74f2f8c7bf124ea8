// Little-endian fields for building file fixtures as strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bsp/byteorder.h"

inline std::string le32_bytes(uint32_t v) {
  std::string s(4, '\0');
  put_le32(reinterpret_cast<uint8_t *>(s.data()), v);
  return s;
}

inline std::string le16_bytes(uint16_t v) {
  std::string s(2, '\0');
  put_le16(reinterpret_cast<uint8_t *>(s.data()), v);
  return s;
}

inline void put_le16_at(std::string &s, size_t at, uint16_t v) {
  put_le16(reinterpret_cast<uint8_t *>(s.data()) + at, v);
}

inline void append_le16(std::string &s, uint16_t v) {
  uint8_t b[2];
  put_le16(b, v);
  s.append(reinterpret_cast<const char *>(b), 2);
}

inline void append_le32(std::string &s, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  s.append(reinterpret_cast<const char *>(b), 4);
}

// Bytes as lower-case hex digits, two a byte, for messages and comparisons.
inline std::string hex_bytes(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
