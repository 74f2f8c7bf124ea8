#include "bsp/net.h"

// No link is configured yet: nothing to send, no server heard.
void net_init() {}
void net_poll() {}
uint8_t net_is_active() { return 0; }
