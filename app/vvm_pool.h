// The value-service request pool.
#pragma once

void vvm_pool_init();
void vvm_pool_poll();
