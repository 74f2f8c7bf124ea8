// The multicast transport: the engine's end of the remote-engine datagram
// link. Units are named; the engine's own name is "SLAVE" and its id. Packets
// are acknowledged, resent 100 ms apart (three sends at most) and filtered
// for duplicates per sender. Nothing in the engine opens a port or sends here
// yet, so every datagram that reaches the receive entry is logged and
// dropped.
#pragma once

#include <cstdint>

// Packet types, in the header's top two bits.
enum mcast_pkt_type_t : uint8_t {
  MCAST_TYPE_NORMAL = 0,  // acknowledged
  MCAST_TYPE_STREAM = 1,
  MCAST_TYPE_ACK = 2,
  MCAST_TYPE_NO_ACK = 3,
};

enum mcast_err_t : int {
  MCAST_ERR_OK = 0,
  MCAST_ERR_NOADDR = -1,
  MCAST_ERR_NOSLOT = -2,
  MCAST_ERR_NOMEM = -3,
  MCAST_ERR_PARAMS = -4,
};

enum mcast_status_t : int {
  MCAST_SEND_SUCCESS = 0,
  MCAST_SEND_FAILED = 1,
};

// One message to a named unit.
struct mcast_message_t {
  const char *addr;  // the destination's name
  uint16_t type;     // message kind
  const void *ptr;
  uint32_t len;
};

constexpr int MCAST_ADDR_MAX = 31;     // characters of a name, without the NUL
constexpr int MCAST_PACKET_MAX = 512;  // bytes of one datagram

using mcast_rx_packet_cb_f = int (*)(const void *p, uint16_t len, uint16_t source_port, uint16_t dest_port);

// What the transport needs of the network interface below it.
struct mcast_net_interface_f {
  int (*set_port)(uint16_t port, uint8_t local);
  int (*register_cb)(mcast_rx_packet_cb_f cb);
  int (*tx_packet)(const void *buf, uint16_t len, uint16_t source_port, uint16_t dest_port);
};

using mcast_status_cb_f = void (*)(void *ud, mcast_status_t status);
// A message taken on a receiving port: the sender's name, kind and payload.
using mcast_receive_cb_f = void (*)(void *ud, const char *from, uint16_t type, const void *payload, uint32_t len);
// Stream data taken on one of the stream's two ports.
using mcast_stream_cb_f = void (*)(uint16_t port, const char *from, uint16_t type, const void *payload, uint32_t len);

void mcast_init();
// The own name: -1 (the previous name kept) for NULL, empty or longer than
// MCAST_ADDR_MAX.
int mcast_set_address(const char *addr);
const char *mcast_address();
// -1 for NULL; otherwise the receive entry is registered through `iface`.
int mcast_set_interface(const mcast_net_interface_f *iface);
void mcast_poll();
// Every datagram from a port other than the site link's. -1: dropped (empty,
// or no receiver on `dest_port`).
int mcast_rx_packet_cb(const void *p, uint16_t len, uint16_t source_port, uint16_t dest_port);

// Opens `port` for receiving (at most 4 ports); a port already held keeps
// its place and takes the new callback.
mcast_err_t mcast_set_receive_cb(uint16_t port, mcast_receive_cb_f cb, void *ud);
// Stream packets to `port_a` or `port_b` go to `cb`; both ports are opened.
mcast_err_t mcast_set_stream_cb(uint16_t port_a, uint16_t port_b, mcast_stream_cb_f cb);
// Queues `msg` for the unit msg->addr, sent on the next poll from
// `source_port` (opened on first use). With `ack` it is sent until
// acknowledged, at most three times; `cb` learns the result.
mcast_err_t mcast_transmit(const mcast_message_t *msg, uint16_t source_port, uint16_t dest_port, bool ack,
                           mcast_status_cb_f cb, void *ud);
// Sends one unacknowledged stream packet at once.
mcast_err_t mcast_stream_transmit(const mcast_message_t *msg, uint16_t source_port, uint16_t dest_port);
