// The reliable datagram link to the site controller.
#pragma once

#include <cstdint>

void net_init();
void net_poll();
uint8_t net_is_active();  // 1 when a server is heard and the engine is registered
