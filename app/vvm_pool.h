// The value-service request pool.
#pragma once

void vvm_pool_init();
void vvm_pool_poll();

#include <cstdint>

// A value-service data block: the parameter text of its content. Leaves in
// `key` the key whose answer the caller is to wait for (empty: none) and the
// request's context in `context`.
void vvm_pool_process_vvm_request(const uint8_t *text, uint32_t length, char *key, int key_size, uint16_t vendor,
                                  uint16_t product, int *context, void *user);
int vvm_pool_getresult(const char *key);  // -1 when the pool holds no entry for the key
void vvm_pool_dispose(const char *key);   // null: every entry
