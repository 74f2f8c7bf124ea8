#include "bsp/ipoe.h"

void ipoe_init() {}
void ipoe_poll() {}

// No receiver is registered until the site link is set up: the datagram is dropped.
void ipoe_net_rx(uint16_t, uint16_t, uint32_t, const void *, uint16_t) {}
