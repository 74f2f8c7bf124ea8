#include "app/value/vvm_pool.h"

#include <cstring>

#include "app/logger.h"

// No request goes out until the value service is reached: a block that asks
// it leaves no key to wait for, and no entry is ever held.
void vvm_pool_init() {}
void vvm_pool_poll() {}

void vvm_pool_process_vvm_request(const uint8_t *, uint32_t, char *key, int key_size, uint16_t, uint16_t,
                                  int *context, void *) {
  if (key && key_size > 0) key[0] = 0;
  if (context) *context = 0;
  logger_trace("Value service not available");
}

int vvm_pool_getresult(const char *) { return -1; }
void vvm_pool_dispose(const char *) {}

int vvm_pool_key_size(const char *name) {
  const char *colon = name ? std::strchr(name, ':') : nullptr;
  return colon ? static_cast<int>(colon - name) : 0;
}

void vvm_pool_print_fields(uint8_t, const char *, bool) {}
