// The reliable datagram link to the site controller: numbered messages with
// acknowledgements and retries, fragments and their reassembly, duplicate
// filtering, registration, keep-alive pings and the reset after silence.
// Everything happens in net_poll; receiving only queues.
#pragma once

#include <cstdint>

using net_type_t = uint16_t;

enum net_types_t : net_type_t {
  NET_T_DEVICE_REGISTER = 0,
  NET_T_DEVICE_REGISTERED = 1,
  NET_T_DEVICE_PING = 2,
  NET_T_DEVICE_PONG = 3,
  NET_T_DEVICE_TIME_SET = 4,
  NET_T_DEVICE_NET_RESET = 5,
  NET_T_DEVICE_UPGRADE_TABLE_REQ = 6,
  NET_T_DEVICE_UPGRADE_TABLE = 7,
  NET_T_DEVICE_STREAM_CHUNK_REQ = 8,
  NET_T_DEVICE_STREAM_CHUNK = 9,
  NET_T_DEVICE_STREAM_CLOSE = 10,
  NET_T_DEVICE_PROBE = 11,
  NET_T_SERVICE_SEND = 0x7000,
  NET_T_SERVICE_SEND_ACK = 0x7001,
  NET_T_SERVICE_RESPONSE = 0x7002,
  NET_T_SERVICE_ENQUIRE = 0x7003,
  NET_T_SERVICE_REPORT = 0x7004,
  NET_T_SERVICE_REPORT_ACK = 0x7005,
};

constexpr net_type_t NET_T_SECURE_FLAG = 0x8000;

// The largest payload one message carries: its length field is 16 bits.
constexpr uint32_t NET_MAX_PAYLOAD = 65535;

enum net_status_t : int { NET_SEND_SUCCESS = 0, NET_SEND_FAILED = 1 };

enum net_err_t : int {
  NET_ERR_OK = 0,
  NET_ERR_NOCONNECT = -1,
  NET_ERR_NOSLOT = -2,
  NET_ERR_NOMEM = -3,
  NET_ERR_TOOBIG = -4,  // payload over NET_MAX_PAYLOAD
  NET_ERR_NOKEY = -5,   // an enciphered type while no link key is set
};

// One piece of a payload; a list of them ends with a NULL `ptr`.
struct net_block_t {
  const void *ptr;
  uint32_t len;
};

using net_status_cb_f = void (*)(void *ud, net_status_t status);
using net_callback_cb_f = void (*)(net_type_t type, void *payload, uint32_t len);
// A received datagram; 0 only for a plain server ping.
using net_rx_packet_cb_f = int (*)(const void *buf, uint16_t len, uint16_t port);

// A datagram interface under the link.
struct net_interface_f {
  int (*set_port)(uint16_t port);
  int (*register_cb)(net_rx_packet_cb_f cb);
  int (*tx_packet)(const void *buf, uint16_t len);
};

// Link key length in bytes: four 32-bit words.
constexpr int NET_KEY_SIZE = 16;

void net_init();
// Frees unfinished reassemblies, unsent messages and datagrams not yet
// taken; no send learns a result.
void net_terminate();
int net_set_interface(const net_interface_f *iface);
int net_set_port(uint16_t port);
int net_register_handler(net_type_t type, net_callback_cb_f cb);
net_err_t net_send(net_type_t type, const net_block_t *blocks, net_status_cb_f cb, void *ud);
uint8_t net_is_active();  // 1 when a server is heard and the engine is registered
void net_poll();
// Drops every pending send and the registration (also what silence does).
void net_reset_state();
// The link key for enciphered types; NULL clears it, and then enciphered
// messages are neither sent nor taken.
void net_set_secure_key(const uint8_t *key);

// A plain server ping: an unreliable, unfragmented PING of at least 6 bytes.
bool net_is_plain_ping(const uint8_t *buf, uint32_t len);
