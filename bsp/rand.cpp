#include "bsp/rand.h"

namespace {

constexpr int32_t multiplier = 16807;
constexpr int32_t modulus = 2147483647;  // 2^31 - 1
constexpr int32_t schrage_q = 127773;    // modulus / multiplier
constexpr int32_t schrage_r = 2836;      // modulus % multiplier
constexpr int32_t zero_state_replacement = 0x2545F491;  // the generator never leaves 0

int32_t state;

}  // namespace

void rand_init() {}

void rand_seed(uint32_t s) { state = static_cast<int32_t>(s); }

uint32_t rand_next() {
  if (state == 0) {
    state = zero_state_replacement;
    return static_cast<uint32_t>(state);
  }
  int32_t next = multiplier * (state % schrage_q) - schrage_r * (state / schrage_q);
  if (next < 0) next += modulus;
  state = next;
  return static_cast<uint32_t>(state) & 0x7FFFFFFFu;
}
