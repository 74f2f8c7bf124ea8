#include "net/ipoe.h"

#include <cstdlib>

#include "bsp/slavemain.h"

namespace {

ipoe_server_list_f server_list;

constexpr int ADDRESS_PARTS = 4;
constexpr unsigned long ADDRESS_PART_MAX = 255;

struct server_t {
  bool known;
  uint16_t port;
  uint32_t addr;
};

server_t server;
net_rx_packet_cb_f net_rx_cb;
mcast_rx_packet_cb_f mcast_rx_cb;

struct mcast_open_t {
  uint16_t port;
  uint16_t opened;  // what the host's netopen gave for it
};
mcast_open_t mcast_ports[IPOE_MCAST_PORTS];
int mcast_port_count;
uint16_t link_port;

bool separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == ';'; }

// One dotted address at `p`; `end` goes past it. False for anything else.
bool parse_address(const char *p, const char **end, uint32_t *addr) {
  uint32_t value = 0;
  for (int part = 0; part < ADDRESS_PARTS; ++part) {
    if (part && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    char *after = nullptr;
    unsigned long n = std::strtoul(p, &after, 10);
    if (n > ADDRESS_PART_MAX || after - p > 3) return false;
    value = value << 8 | static_cast<uint32_t>(n);
    p = after;
  }
  *end = p;
  *addr = value;
  return true;
}

// A ping from a new address moves the link there only when that address is
// allowed; the rest of the datagrams come only from the server in use.
bool accepted(uint32_t addr, uint16_t fromport, const uint8_t *msg, uint16_t len) {
  bool from_server = server.known && server.addr == addr && server.port == fromport;
  if (from_server) return true;
  if (!net_is_plain_ping(msg, len)) return false;
  const char *allowed = server_list ? server_list() : nullptr;
  return !allowed || ipoe_address_listed(allowed, addr);
}

}  // namespace

const net_interface_f ipoe_net_iface = {ipoe_net_set_port, ipoe_net_register_cb, ipoe_net_tx_packet};
const mcast_net_interface_f ipoe_mcast_iface = {ipoe_mcast_set_port, ipoe_mcast_register_cb, ipoe_mcast_tx_packet};

bool ipoe_address_listed(const char *list, uint32_t addr) {
  const char *p = list;
  bool any = false;
  while (*p) {
    if (separator(*p)) {
      ++p;
      continue;
    }
    any = true;
    uint32_t listed;
    const char *end;
    if (parse_address(p, &end, &listed) && (*end == '\0' || separator(*end))) {
      if (listed == addr) return true;
      p = end;
    } else {
      while (*p && !separator(*p)) ++p;  // a word that is no address allows nothing
    }
  }
  return !any;
}

void ipoe_set_server_list(ipoe_server_list_f list) { server_list = list; }

void ipoe_init() {
  server = server_t{};
  net_rx_cb = nullptr;
  mcast_rx_cb = nullptr;
  for (mcast_open_t &m : mcast_ports) m = mcast_open_t{};
  mcast_port_count = 0;
  link_port = 0;
}

void ipoe_poll() {}

uint32_t ipoe_get_ip() { return 0; }

// The site link listens on its own port; the id does not change it.
void ipoe_set_slave_id(uint8_t) { ipoe_net_set_port(SITE_LINK_PORT); }

int ipoe_net_set_port(uint16_t port) {
  link_port = port;
  return slave_net_open(port);
}

int ipoe_net_register_cb(net_rx_packet_cb_f cb) {
  net_rx_cb = cb;
  return 0;
}

int ipoe_mcast_set_port(uint16_t port, uint8_t) {
  if (mcast_port_count >= IPOE_MCAST_PORTS) return -1;
  mcast_ports[mcast_port_count++] = {port, slave_net_open(port)};
  return 0;
}

int ipoe_mcast_register_cb(mcast_rx_packet_cb_f cb) {
  mcast_rx_cb = cb;
  return 0;
}

int ipoe_mcast_tx_packet(const void *buf, uint16_t len, uint16_t source_port, uint16_t dest_port) {
  for (int i = 0; i < mcast_port_count; ++i) {
    if (mcast_ports[i].port != source_port) continue;
    slave_net_send(dest_port, source_port, IPOE_BROADCAST_ADDR, buf, len);
    return 0;
  }
  return -1;
}

int ipoe_net_tx_packet(const void *buf, uint16_t len) {
  slave_net_send(server.port, SITE_LINK_PORT, server.addr, buf, len);
  return 0;
}

void ipoe_net_rx(uint16_t fromport, uint16_t toport, uint32_t addr, const void *msg, uint16_t len) {
  if (fromport != SITE_LINK_PORT) {
    if (mcast_rx_cb) mcast_rx_cb(msg, len, fromport, toport);
    return;
  }
  if (!net_rx_cb || !accepted(addr, fromport, static_cast<const uint8_t *>(msg), len)) return;
  if (net_rx_cb(msg, len, toport) == 0) server = {true, SITE_LINK_PORT, addr};
}
