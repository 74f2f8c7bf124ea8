#include "bsp/ipoe.h"

#include "bsp/slavemain.h"

void ipoe_init() {}
void ipoe_poll() {}

// The site link listens on its own port; the id does not change it.
void ipoe_set_slave_id(uint8_t) { slave_net_open(SITE_LINK_PORT); }

// No receiver is registered until the site link is set up: the datagram is dropped.
void ipoe_net_rx(uint16_t, uint16_t, uint32_t, const void *, uint16_t) {}
