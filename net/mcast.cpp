#include "net/mcast.h"

#include <cstring>

#include "bsp/debug.h"

namespace {

constexpr int MCAST_PORTS = 4;

// A receiving port. No module registers one yet.
struct mcast_port_t {
  uint16_t port;
  void *ud;
  mcast_rx_packet_cb_f cb;
  uint8_t reset_flag;
  uint32_t trans_id;
};

struct mcast_state_t {
  char addr[MCAST_ADDR_MAX + 1];
  int addr_len;
  const mcast_net_interface_f *iface;
  mcast_port_t ports[MCAST_PORTS];
  int port_count;
};

mcast_state_t mcast;

mcast_port_t *find_port(uint16_t port) {
  for (int i = 0; i < mcast.port_count; ++i)
    if (mcast.ports[i].port == port) return &mcast.ports[i];
  return nullptr;
}

}  // namespace

void mcast_init() { mcast = mcast_state_t{}; }

int mcast_set_address(const char *addr) {
  if (!addr) return -1;
  size_t len = strnlen(addr, MCAST_ADDR_MAX + 1);
  if (len == 0 || len > MCAST_ADDR_MAX) return -1;
  std::memcpy(mcast.addr, addr, len);
  mcast.addr[len] = '\0';
  mcast.addr_len = static_cast<int>(len);
  debug_write(0, "mcast addr set\r\n");
  return 0;
}

const char *mcast_address() { return mcast.addr; }

int mcast_set_interface(const mcast_net_interface_f *iface) {
  if (!iface) return -1;
  mcast.iface = iface;
  if (iface->register_cb) iface->register_cb(mcast_rx_packet_cb);
  return 0;
}

// Nothing is ever queued for sending.
void mcast_poll() {}

int mcast_rx_packet_cb(const void *p, uint16_t len, uint16_t, uint16_t dest_port) {
  const mcast_port_t *port = find_port(dest_port);
  debug_write(0, "mcast.c: %lx %d %s rx\r\n", static_cast<const void *>(port), static_cast<int>(dest_port),
              mcast.addr);
  // No receiving port is ever registered, so every datagram is dropped.
  (void)p;
  (void)len;
  return -1;
}
