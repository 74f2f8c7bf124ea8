// Clearing key material: writes through a volatile pointer, which the
// compiler must make even into memory that is never read again.
#pragma once

#include <cstddef>
#include <cstdint>

inline void secret_wipe(void *p, size_t n) {
  volatile uint8_t *byte = static_cast<volatile uint8_t *>(p);
  while (n--) *byte++ = 0;
}
