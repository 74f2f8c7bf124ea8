// The value-service request pool.
#pragma once

#include <cstdint>

constexpr int VVM_POOL_KEY_MAX = 63;  // characters of a pool key

void vvm_pool_init();
void vvm_pool_poll();
// Position of the first ':' in `name` (the length of its key part); 0 when none.
int vvm_pool_key_size(const char *name);
// The request parameters (request true) or the response fields of the
// entry of `key` to `port`, one "%s = %s\r\n" line each; nothing when the
// entry or its fields are missing.
void vvm_pool_print_fields(uint8_t port, const char *key, bool request);
