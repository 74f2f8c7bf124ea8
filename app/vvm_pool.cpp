#include "app/vvm_pool.h"

#include <cstring>

// No value-service request can be configured yet.
void vvm_pool_init() {}
void vvm_pool_poll() {}

int vvm_pool_key_size(const char *name) {
  const char *colon = name ? std::strchr(name, ':') : nullptr;
  return colon ? static_cast<int>(colon - name) : 0;
}

// No entry exists yet, so there is nothing to print.
void vvm_pool_print_fields(uint8_t, const char *, bool) {}
