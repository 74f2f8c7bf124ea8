#include "net/mcast.h"

#include <cstring>

#include "bsp/byteorder.h"
#include "bsp/crc.h"
#include "bsp/debug.h"
#include "bsp/timer.h"

namespace {

constexpr int MCAST_PORTS = 4;
constexpr int MCAST_RINGS = 8;         // senders whose recent ids are kept
constexpr int MCAST_RING_IDS = 32;
constexpr int MCAST_CONTEXTS = 32;     // packets waiting to be sent or acknowledged
constexpr int MCAST_NAMES_MAX = 64;    // both names together
constexpr int MCAST_SENDS = 3;
constexpr timer_val_t MCAST_PERIOD = 100;  // ms between sends
constexpr uint32_t MCAST_ID_MASK = 0x1FFFFFFF;
constexpr uint32_t MCAST_RESET_BIT = 0x20000000;
constexpr int MCAST_TYPE_SHIFT = 30;
constexpr int MCAST_HEADER = 4;   // type, reset, id
constexpr int MCAST_BODY_HEAD = 8;  // kind, payload length, CRC

struct mcast_port_t {
  uint16_t port;
  void *ud;
  mcast_receive_cb_f cb;
  uint8_t reset_flag;  // set until the first acknowledgement to this port
  uint32_t trans_id;   // the last id sent from it
};

struct mcast_ring_t {
  bool used;
  char sender[MCAST_ADDR_MAX + 1];
  uint32_t ids[MCAST_RING_IDS];
  int count;
  int head;
};

struct mcast_context_t {
  bool used;
  mcast_status_cb_f cb;
  void *ud;
  int retries;  // sends so far
  char dest[MCAST_ADDR_MAX + 1];
  uint32_t id;
  uint16_t source_port, dest_port;
  timer_val_t time;  // when it is due
  timer_val_t period;
  uint16_t len;
  bool ack;
  uint8_t packet[MCAST_PACKET_MAX];
};

struct mcast_state_t {
  char addr[MCAST_ADDR_MAX + 1];
  int addr_len;
  const mcast_net_interface_f *iface;
  mcast_port_t ports[MCAST_PORTS];
  int port_count;
  mcast_stream_cb_f stream_cb;
  uint16_t stream_ports[2];
  uint16_t stream_id;
  mcast_ring_t rings[MCAST_RINGS];
  int ring_victim;
  mcast_context_t contexts[MCAST_CONTEXTS];
  int contexts_used;  // the poll has nothing to look at while none is
};

mcast_state_t mcast;

mcast_port_t *find_port(uint16_t port) {
  for (int i = 0; i < mcast.port_count; ++i)
    if (mcast.ports[i].port == port) return &mcast.ports[i];
  return nullptr;
}

bool stream_port(uint16_t port) {
  return mcast.stream_cb && (mcast.stream_ports[0] == port || mcast.stream_ports[1] == port);
}

// The names and header, then kind, length, CRC and payload unless it is an
// acknowledgement. Returns the length, or -1 when it does not fit.
int build_packet(uint8_t *out, const char *dest, mcast_pkt_type_t type, bool reset, uint32_t id, uint16_t kind,
                 const void *payload, uint32_t len) {
  size_t dest_len = strnlen(dest, MCAST_ADDR_MAX + 1);
  size_t names = dest_len + static_cast<size_t>(mcast.addr_len);
  if (dest_len == 0 || dest_len > MCAST_ADDR_MAX || mcast.addr_len == 0 || names > MCAST_NAMES_MAX) return -1;
  size_t total = names + 2 + MCAST_HEADER + (type == MCAST_TYPE_ACK ? 0 : MCAST_BODY_HEAD + len);
  if (total > MCAST_PACKET_MAX) return -1;
  uint8_t *p = out;
  std::memcpy(p, dest, dest_len + 1);
  p += dest_len + 1;
  std::memcpy(p, mcast.addr, mcast.addr_len + 1);
  p += mcast.addr_len + 1;
  put_le32(p, static_cast<uint32_t>(type) << MCAST_TYPE_SHIFT | (reset ? MCAST_RESET_BIT : 0) | (id & MCAST_ID_MASK));
  p += MCAST_HEADER;
  if (type != MCAST_TYPE_ACK) {
    put_le16(p, kind);
    put_le32(p + 2, len);
    put_le16(p + 6, crc_calculate(CRC_INIT, static_cast<const uint8_t *>(payload), len));
    p += MCAST_BODY_HEAD;
    if (len) std::memcpy(p, payload, len);
  }
  return static_cast<int>(total);
}

struct packet_t {
  char dest[MCAST_ADDR_MAX + 1];
  char src[MCAST_ADDR_MAX + 1];
  mcast_pkt_type_t type;
  bool reset;
  uint32_t id;
  uint16_t kind;
  const uint8_t *payload;
  uint32_t len;
};

// A NUL-terminated name of 1 to MCAST_ADDR_MAX characters at `*at`, all
// inside the datagram.
bool take_name(const uint8_t *p, uint16_t len, uint16_t *at, char *name) {
  const void *nul = std::memchr(p + *at, 0, static_cast<size_t>(len - *at));
  if (!nul) return false;
  size_t n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - (p + *at));
  if (n == 0 || n > MCAST_ADDR_MAX) return false;
  std::memcpy(name, p + *at, n + 1);
  *at = static_cast<uint16_t>(*at + n + 1);
  return true;
}

// Every length read from the datagram is checked against what it holds.
bool parse_packet(const uint8_t *p, uint16_t len, packet_t *out) {
  if (len > MCAST_PACKET_MAX) return false;
  uint16_t at = 0;
  if (!take_name(p, len, &at, out->dest) || !take_name(p, len, &at, out->src)) return false;
  if (len - at < MCAST_HEADER) return false;
  uint32_t header = get_le32(p + at);
  at = static_cast<uint16_t>(at + MCAST_HEADER);
  out->type = static_cast<mcast_pkt_type_t>(header >> MCAST_TYPE_SHIFT);
  out->reset = (header & MCAST_RESET_BIT) != 0;
  out->id = header & MCAST_ID_MASK;
  out->kind = 0;
  out->payload = nullptr;
  out->len = 0;
  if (out->type == MCAST_TYPE_ACK) return true;
  if (len - at < MCAST_BODY_HEAD) return false;
  out->kind = get_le16(p + at);
  out->len = get_le32(p + at + 2);
  uint16_t crc = get_le16(p + at + 6);
  at = static_cast<uint16_t>(at + MCAST_BODY_HEAD);
  if (out->len > static_cast<uint32_t>(len - at)) return false;
  out->payload = p + at;
  return crc_calculate(CRC_INIT, out->payload, out->len) == crc;
}

// True when `id` from `sender` was taken lately. A reset forgets the
// sender's ids; a sender not yet known takes a free ring or the next one.
bool duplicate(const char *sender, uint32_t id, bool reset) {
  mcast_ring_t *ring = nullptr;
  for (mcast_ring_t &r : mcast.rings)
    if (r.used && std::strcmp(r.sender, sender) == 0) ring = &r;
  if (!ring) {
    for (mcast_ring_t &r : mcast.rings)
      if (!ring && !r.used) ring = &r;
    if (!ring) {
      ring = &mcast.rings[mcast.ring_victim];
      mcast.ring_victim = (mcast.ring_victim + 1) % MCAST_RINGS;
    }
    *ring = mcast_ring_t{};
    ring->used = true;
    std::memcpy(ring->sender, sender, strnlen(sender, MCAST_ADDR_MAX) + 1);
  }
  if (reset) ring->count = 0;
  for (int i = 0; i < ring->count; ++i)
    if (ring->ids[i] == id) return true;
  ring->ids[ring->head] = id;
  ring->head = (ring->head + 1) % MCAST_RING_IDS;
  if (ring->count < MCAST_RING_IDS) ++ring->count;
  return false;
}

void finish(mcast_context_t *c, mcast_status_t status) {
  mcast_status_cb_f cb = c->cb;
  void *ud = c->ud;
  *c = mcast_context_t{};
  --mcast.contexts_used;
  if (cb) cb(ud, status);
}

void send_ack(const packet_t &in, uint16_t our_port, uint16_t their_port) {
  uint8_t buf[MCAST_PACKET_MAX];
  int n = build_packet(buf, in.src, MCAST_TYPE_ACK, false, in.id, 0, nullptr, 0);
  if (n > 0 && mcast.iface && mcast.iface->tx_packet)
    mcast.iface->tx_packet(buf, static_cast<uint16_t>(n), our_port, their_port);
}

void take_ack(const packet_t &in, mcast_port_t *port) {
  for (mcast_context_t &c : mcast.contexts) {
    if (c.used && c.ack && c.id == in.id && c.source_port == port->port && std::strcmp(c.dest, in.src) == 0) {
      port->reset_flag = 0;
      finish(&c, MCAST_SEND_SUCCESS);
      return;
    }
  }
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

mcast_err_t mcast_set_receive_cb(uint16_t port, mcast_receive_cb_f cb, void *ud) {
  if (mcast_port_t *held = find_port(port)) {
    debug_write(0, "Existing port\r\n");
    if (cb) {
      held->cb = cb;
      held->ud = ud;
    }
    return MCAST_ERR_OK;
  }
  if (mcast.port_count >= MCAST_PORTS) return MCAST_ERR_NOSLOT;
  if (!mcast.iface || !mcast.iface->set_port) return MCAST_ERR_NOADDR;
  if (mcast.iface->set_port(port, 1) < 0) return MCAST_ERR_NOSLOT;
  mcast.ports[mcast.port_count++] = mcast_port_t{port, ud, cb, 1, 0};
  return MCAST_ERR_OK;
}

mcast_err_t mcast_set_stream_cb(uint16_t port_a, uint16_t port_b, mcast_stream_cb_f cb) {
  for (uint16_t port : {port_a, port_b}) {
    mcast_err_t err = mcast_set_receive_cb(port, nullptr, nullptr);
    if (err != MCAST_ERR_OK) return err;
  }
  mcast.stream_ports[0] = port_a;
  mcast.stream_ports[1] = port_b;
  mcast.stream_cb = cb;
  return MCAST_ERR_OK;
}

mcast_err_t mcast_transmit(const mcast_message_t *msg, uint16_t source_port, uint16_t dest_port, bool ack,
                           mcast_status_cb_f cb, void *ud) {
  if (!msg || !msg->addr || (!msg->ptr && msg->len)) return MCAST_ERR_PARAMS;
  if (!mcast.iface || mcast.addr_len == 0) return MCAST_ERR_NOADDR;
  mcast_port_t *port = find_port(source_port);
  if (!port) {
    mcast_err_t err = mcast_set_receive_cb(source_port, nullptr, nullptr);
    if (err != MCAST_ERR_OK) return err;
    port = find_port(source_port);
  }
  mcast_context_t *c = nullptr;
  for (mcast_context_t &free : mcast.contexts)
    if (!c && !free.used) c = &free;
  if (!c) return MCAST_ERR_NOSLOT;
  uint32_t id = (port->trans_id + 1) & MCAST_ID_MASK;
  if (id == 0) id = 1;
  int n = build_packet(c->packet, msg->addr, ack ? MCAST_TYPE_NORMAL : MCAST_TYPE_NO_ACK, port->reset_flag != 0, id,
                       msg->type, msg->ptr, msg->len);
  if (n < 0) return MCAST_ERR_PARAMS;
  port->trans_id = id;
  c->used = true;
  ++mcast.contexts_used;
  c->cb = cb;
  c->ud = ud;
  c->retries = 0;
  std::memcpy(c->dest, msg->addr, strnlen(msg->addr, MCAST_ADDR_MAX) + 1);
  c->id = id;
  c->source_port = source_port;
  c->dest_port = dest_port;
  c->time = timer_ticks();  // due at once
  c->period = MCAST_PERIOD;
  c->len = static_cast<uint16_t>(n);
  c->ack = ack;
  return MCAST_ERR_OK;
}

mcast_err_t mcast_stream_transmit(const mcast_message_t *msg, uint16_t source_port, uint16_t dest_port) {
  if (!msg || !msg->addr || (!msg->ptr && msg->len)) return MCAST_ERR_PARAMS;
  if (!mcast.iface || !mcast.iface->tx_packet || mcast.addr_len == 0) return MCAST_ERR_NOADDR;
  uint8_t buf[MCAST_PACKET_MAX];
  mcast.stream_id = static_cast<uint16_t>((mcast.stream_id + 1) % 8192);
  int n = build_packet(buf, msg->addr, MCAST_TYPE_STREAM, false, mcast.stream_id, msg->type, msg->ptr, msg->len);
  if (n < 0) return MCAST_ERR_PARAMS;
  mcast.iface->tx_packet(buf, static_cast<uint16_t>(n), source_port, dest_port);
  return MCAST_ERR_OK;
}

// One packet per pass: the most overdue, ties to the later context.
void mcast_poll() {
  if (mcast.contexts_used == 0) return;
  timer_val_t now = timer_ticks();
  mcast_context_t *due = nullptr;
  int32_t late = -1;
  for (mcast_context_t &c : mcast.contexts) {
    if (!c.used) continue;
    int32_t by = static_cast<int32_t>(now - c.time);
    if (by >= 0 && by >= late) {
      due = &c;
      late = by;
    }
  }
  if (!due) return;
  if (due->retries >= MCAST_SENDS) {
    finish(due, MCAST_SEND_FAILED);
    return;
  }
  ++due->retries;
  if (mcast.iface && mcast.iface->tx_packet) mcast.iface->tx_packet(due->packet, due->len, due->source_port, due->dest_port);
  if (!due->ack) {
    finish(due, MCAST_SEND_SUCCESS);
    return;
  }
  due->time = now + due->period;
}

int mcast_rx_packet_cb(const void *p, uint16_t len, uint16_t source_port, uint16_t dest_port) {
  mcast_port_t *port = find_port(dest_port);
  debug_write(0, "mcast.c: %lx %d %s rx\r\n", static_cast<const void *>(port), static_cast<int>(dest_port),
              mcast.addr);
  if (!p || len == 0 || !port) return -1;
  packet_t in;
  if (!parse_packet(static_cast<const uint8_t *>(p), len, &in)) return -1;
  if (mcast.addr_len == 0 || std::strcmp(in.dest, mcast.addr) != 0) return -1;
  switch (in.type) {
    case MCAST_TYPE_ACK:
      take_ack(in, port);
      return 0;
    case MCAST_TYPE_STREAM:
      if (!stream_port(dest_port)) return -1;
      mcast.stream_cb(dest_port, in.src, in.kind, in.payload, in.len);
      return 0;
    case MCAST_TYPE_NORMAL:
    case MCAST_TYPE_NO_ACK:
      if (!port->cb) return -1;
      if (in.type == MCAST_TYPE_NORMAL) {
        send_ack(in, dest_port, source_port);
        if (duplicate(in.src, in.id, in.reset)) return 0;
      }
      port->cb(port->ud, in.src, in.kind, in.payload, in.len);
      return 0;
  }
  return -1;
}
