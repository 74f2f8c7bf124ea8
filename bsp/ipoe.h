// The network interface: where datagrams from the host enter the engine.
#pragma once

#include <cstdint>

constexpr uint16_t SITE_LINK_PORT = 22271;

void ipoe_init();
void ipoe_poll();
void ipoe_set_slave_id(uint8_t slaveid);
void ipoe_net_rx(uint16_t fromport, uint16_t toport, uint32_t addr, const void *msg, uint16_t len);
