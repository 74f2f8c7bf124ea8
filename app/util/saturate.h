// Money and quantity arithmetic in signed 32 bits: worked out in 64 bits and
// held at the ends of the range instead of wrapping.
#pragma once

#include <cstdint>

inline int32_t saturate_i32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

inline int32_t saturating_add(int32_t a, int32_t b) { return saturate_i32(static_cast<int64_t>(a) + b); }
inline int32_t saturating_mul(int32_t a, int32_t b) { return saturate_i32(static_cast<int64_t>(a) * b); }
