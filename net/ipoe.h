// The network interface: where datagrams from the host enter the engine and
// through which the site link sends. Datagrams from the site link's port go to
// the link; every other one to the multicast transport.
#pragma once

#include <cstdint>

#include "net/mcast.h"
#include "net/net.h"

constexpr uint16_t SITE_LINK_PORT = 22271;

// The property listing the site controllers whose ping may move the link to
// them: dotted IPv4 addresses separated by commas or spaces; empty: any.
constexpr const char *ALLOWED_SERVERS_PROPERTY = "net.servers";

// At most this many multicast ports are opened.
constexpr int IPOE_MCAST_PORTS = 4;
// Multicast datagrams go to every unit on the segment.
constexpr uint32_t IPOE_BROADCAST_ADDR = 0xFFFFFFFF;

extern const net_interface_f ipoe_net_iface;
extern const mcast_net_interface_f ipoe_mcast_iface;

void ipoe_init();
// Where the list of allowed site controllers is read (the property above);
// until one is handed over, or when it gives NULL, any controller is allowed.
using ipoe_server_list_f = const char *(*)();
void ipoe_set_server_list(ipoe_server_list_f list);
void ipoe_poll();
uint32_t ipoe_get_ip();
void ipoe_set_slave_id(uint8_t slaveid);
int ipoe_net_set_port(uint16_t port);
int ipoe_net_register_cb(net_rx_packet_cb_f cb);
// Opens `port` through the host (`local` is not used); -1 when all
// IPOE_MCAST_PORTS are taken.
int ipoe_mcast_set_port(uint16_t port, uint8_t local);
int ipoe_mcast_register_cb(mcast_rx_packet_cb_f cb);
// Broadcasts from `source_port`, which must have been opened; -1 otherwise.
int ipoe_mcast_tx_packet(const void *buf, uint16_t len, uint16_t source_port, uint16_t dest_port);
int ipoe_net_tx_packet(const void *buf, uint16_t len);
void ipoe_net_rx(uint16_t fromport, uint16_t toport, uint32_t addr, const void *msg, uint16_t len);
// Whether `addr` (first part in the most significant byte) is in `list`.
bool ipoe_address_listed(const char *list, uint32_t addr);
