#include "app/vvm_pool.h"

// No value-service request can be configured yet.
void vvm_pool_init() {}
void vvm_pool_poll() {}
