// The value-service request pool.
#pragma once

#include <cstdint>

constexpr int VVM_POOL_KEY_MAX = 63;  // characters of a pool key

void vvm_pool_init();
void vvm_pool_poll();

// A value-service data block: the parameter text of its content. Leaves in
// `key` the key whose answer the caller is to wait for (empty: none) and the
// request's context in `context`.
void vvm_pool_process_vvm_request(const uint8_t *text, uint32_t length, char *key, int key_size, uint16_t vendor,
                                  uint16_t product, int *context, void *user);
int vvm_pool_getresult(const char *key);  // -1 when the pool holds no entry for the key
void vvm_pool_dispose(const char *key);   // null: every entry
// Position of the first ':' in `name` (the length of its key part); 0 when none.
int vvm_pool_key_size(const char *name);
// The request parameters (request true) or the response fields of the
// entry of `key` to `port`, one "%s = %s\r\n" line each; nothing when the
// entry or its fields are missing.
void vvm_pool_print_fields(uint8_t port, const char *key, bool request);
