#include "net/net.h"

#include <sys/random.h>

#include <cstring>

#include "bsp/byteorder.h"
#include "bsp/heap.h"
#include "bsp/slavemain.h"
#include "bsp/tea.h"
#include "bsp/timer.h"
#include "bsp/version.h"

namespace {

constexpr int MESSAGE_SLOTS = 32;
constexpr uint16_t MAX_PACKET_ID = 16383;
constexpr int HISTORY_SIZE = 128;
constexpr int ACK_QUEUE_SIZE = 32;
constexpr int REASSEMBLY_SLOTS = 16;
constexpr int RX_RING_SIZE = 16;  // one place stays free: 15 datagrams wait at most
constexpr int HANDLER_SLOTS = 32;
constexpr uint16_t TX_BUFFER_SIZE = 1024;
constexpr uint32_t FRAGMENT_PAYLOAD = 1016;
constexpr int TRANSMISSIONS = 3;

constexpr timer_val_t RETRY_MS = 100;
constexpr timer_val_t PING_MS = 1000;
constexpr timer_val_t LINK_LOSS_MS = 15000;
constexpr timer_val_t REGISTER_MS = 5000;
constexpr timer_val_t REASSEMBLY_PURGE_MS = 30000;
constexpr timer_val_t HOUSEKEEPING_MS = 5000;

constexpr uint16_t PKT_ID_MASK = 0x3FFF;
constexpr uint16_t PKT_FRAGMENT = 0x4000;
constexpr uint16_t PKT_ACK = 0x8000;
constexpr uint32_t PKT_HDR_SIZE = 2;
constexpr uint32_t FRAG_HDR_SIZE = 6;
constexpr uint32_t MSG_HDR_SIZE = 4;
constexpr uint32_t TEA_BLOCK = 8;
// A message sent whole fills the transmit buffer with its packet header.
constexpr uint32_t LARGEST_WHOLE_MESSAGE = TX_BUFFER_SIZE - PKT_HDR_SIZE;
// The largest message there can be: an enciphered one with the longest payload padded.
constexpr uint32_t MAX_MESSAGE = MSG_HDR_SIZE + NET_KEY_SIZE + ((NET_MAX_PAYLOAD + TEA_BLOCK - 1) / TEA_BLOCK) * TEA_BLOCK;

constexpr uint32_t DEVICE_REG_SIZE = 8;
constexpr uint32_t REGISTERED_MIN = 4;

struct net_message_t {
  bool used;
  net_status_cb_f cb;
  void *ud;
  int retries;
  timer_val_t time;
  timer_val_t period;
  uint32_t offset;     // bytes already delivered in acknowledged pieces
  uint32_t length;     // the whole message: header, key and payload
  uint16_t id;         // packet id of the current packet
  bool fragmented;
  uint16_t unique;     // reassembly key of a fragmented message
  uint16_t piece;      // number of the current piece (0: the last)
  uint16_t piece_len;  // bytes in the current piece
  uint8_t *data;
};

struct net_fragment_t {
  bool used;
  timer_val_t time;
  uint16_t unique;
  uint16_t next;  // piece number expected
  uint32_t length;
  uint8_t *data;
};

struct net_buf_t {
  uint16_t len;
  uint8_t *buf;
};

struct net_callback_t {
  bool used;
  net_type_t type;
  net_callback_cb_f cb;
};

struct link_state_t {
  bool registered;
  bool server_heard;
  timer_val_t svr_time;
  timer_val_t c_timer;
  timer_val_t r_timer, r_period;
  timer_val_t p_timer;
  timer_val_t m_timer;
  uint16_t trans_id;
  uint16_t frag_id;
  uint8_t hist_head;
  uint16_t hist_ring[HISTORY_SIZE];
  uint8_t ack_head, ack_tail, ack_cnt;
  uint16_t ack_ring[ACK_QUEUE_SIZE];
  net_message_t messages[MESSAGE_SLOTS];
  net_fragment_t fragments[REASSEMBLY_SLOTS];
};

link_state_t link;
uint8_t buf[TX_BUFFER_SIZE];
net_buf_t net_ring[RX_RING_SIZE];
int net_head, net_tail;
const net_interface_f *network;
net_callback_t handlers[HANDLER_SLOTS];
bool have_key;
uint32_t secure_key[NET_KEY_SIZE / 4];

uint16_t next_trans_id() {
  link.trans_id = static_cast<uint16_t>(link.trans_id % MAX_PACKET_ID + 1);
  return link.trans_id;
}

uint16_t message_type(const uint8_t *p) { return get_le16(p); }

void free_message(net_message_t &m) {
  heap_free(m.data, HEAP_TAG);
  m = net_message_t{};
}

// Frees the slot before telling its sender, so that the callback may send again.
void finish_message(net_message_t &m, net_status_t status) {
  net_status_cb_f cb = m.cb;
  void *ud = m.ud;
  free_message(m);
  if (cb) cb(ud, status);
}

void free_fragment(net_fragment_t &f) {
  heap_free(f.data, HEAP_TAG);
  f = net_fragment_t{};
}

// The current piece of a fragmented message: 1016 bytes while more than that
// remain to follow them, else the last (number 0) with what is left, which is
// empty when the message ends exactly at a piece boundary.
void set_piece(net_message_t &m, uint16_t number) {
  uint32_t remaining = m.length - m.offset;
  if (remaining < FRAGMENT_PAYLOAD) {
    m.piece = 0;
    m.piece_len = static_cast<uint16_t>(remaining);
  } else {
    m.piece = number;
    m.piece_len = FRAGMENT_PAYLOAD;
  }
}

void words_from_bytes(const uint8_t *p, uint32_t *w, int n) {
  for (int i = 0; i < n; ++i) w[i] = get_le32(p + 4 * i);
}

void bytes_from_words(const uint32_t *w, uint8_t *p, int n) {
  for (int i = 0; i < n; ++i) put_le32(p + 4 * i, w[i]);
}

void cipher_blocks(uint8_t *p, uint32_t len, const uint32_t *key, bool encipher) {
  for (uint32_t off = 0; off + TEA_BLOCK <= len; off += TEA_BLOCK) {
    uint32_t v[2];
    words_from_bytes(p + off, v, 2);
    if (encipher)
      tea_encipher(v, v, key);
    else
      tea_decipher(v, v, key);
    bytes_from_words(v, p + off, 2);
  }
}

void reset_link() {
  net_message_t failed[MESSAGE_SLOTS];
  std::memcpy(failed, link.messages, sizeof failed);
  for (net_fragment_t &f : link.fragments) heap_free(f.data, HEAP_TAG);
  link = link_state_t{};
  for (net_message_t &m : failed) {
    if (!m.used) continue;
    heap_free(m.data, HEAP_TAG);
    if (m.cb) m.cb(m.ud, NET_SEND_FAILED);
  }
}

// A server ping: the first one has the REGISTER go out at once.
void hear_server() {
  if (!link.server_heard) link.r_period = 0;
  link.server_heard = true;
  link.svr_time = timer_ticks();
}

void dispatch(uint8_t *msg, uint32_t len) {
  if (len < MSG_HDR_SIZE) return;
  uint16_t type = message_type(msg);
  uint32_t length = get_le16(msg + 2);
  uint8_t *payload = msg + MSG_HDR_SIZE;
  uint32_t present = len - MSG_HDR_SIZE;
  if (type & NET_T_SECURE_FLAG) {
    if (!have_key || present < NET_KEY_SIZE) return;
    uint32_t msg_key[NET_KEY_SIZE / 4];
    words_from_bytes(payload, msg_key, NET_KEY_SIZE / 4);
    tea_decipher(msg_key, msg_key, secure_key);
    tea_decipher(msg_key + 2, msg_key + 2, secure_key);
    payload += NET_KEY_SIZE;
    present = (present - NET_KEY_SIZE) / TEA_BLOCK * TEA_BLOCK;
    cipher_blocks(payload, present, msg_key, false);
    type = static_cast<uint16_t>(type & ~NET_T_SECURE_FLAG);
  }
  if (length > present) return;
  if (type == NET_T_DEVICE_PING) {
    hear_server();
    return;
  }
  if (type == NET_T_DEVICE_PONG) {
    link.c_timer = timer_ticks();
    return;
  }
  for (const net_callback_t &h : handlers)
    if (h.used && h.type == type) h.cb(type, length ? payload : nullptr, length);
}

void take_fragment(const uint8_t *p, uint32_t len) {
  if (len < FRAG_HDR_SIZE) return;
  uint16_t unique = get_le16(p);
  uint16_t number = get_le16(p + 2);
  uint32_t piece_len = get_le16(p + 4);
  if (len - FRAG_HDR_SIZE < piece_len) return;
  net_fragment_t *slot = nullptr;
  for (net_fragment_t &f : link.fragments)
    if (f.used && f.unique == unique) slot = &f;
  if (!slot) {
    if (number != 1) return;
    for (net_fragment_t &f : link.fragments)
      if (!f.used) {
        slot = &f;
        break;
      }
    if (!slot) return;
    *slot = net_fragment_t{true, timer_ticks(), unique, 1, 0, nullptr};
  }
  if (number != 0 && number != slot->next) return;
  if (slot->length + piece_len > MAX_MESSAGE) {
    free_fragment(*slot);
    return;
  }
  if (piece_len) {
    auto *grown = static_cast<uint8_t *>(heap_realloc(slot->data, slot->length + piece_len, HEAP_TAG));
    if (!grown) {
      free_fragment(*slot);
      return;
    }
    slot->data = grown;
    std::memcpy(slot->data + slot->length, p + FRAG_HDR_SIZE, piece_len);
    slot->length += piece_len;
  }
  slot->next = static_cast<uint16_t>(number + 1);
  slot->time = timer_ticks();
  if (number != 0) return;
  // The slot is taken out of the table first: a handler may start another reassembly.
  uint8_t *data = slot->data;
  uint32_t length = slot->length;
  *slot = net_fragment_t{};
  dispatch(data, length);
  heap_free(data, HEAP_TAG);
}

void take_ack(uint16_t id) {
  for (net_message_t &m : link.messages) {
    if (!m.used || m.id != id) continue;
    if (!m.fragmented || m.piece == 0) {
      finish_message(m, NET_SEND_SUCCESS);
      return;
    }
    m.offset += m.piece_len;
    m.retries = TRANSMISSIONS;
    m.period = 0;
    m.time = timer_ticks();
    m.id = next_trans_id();
    set_piece(m, static_cast<uint16_t>(m.piece + 1));
    return;
  }
}

bool in_history(uint16_t id) {
  for (uint16_t h : link.hist_ring)
    if (h == id) return true;
  return false;
}

void take_datagram(uint8_t *p, uint32_t len) {
  if (net_is_plain_ping(p, len)) {
    hear_server();
    return;
  }
  if (!link.server_heard) return;
  if (len >= PKT_HDR_SIZE) {
    uint16_t hdr = get_le16(p);
    uint16_t id = hdr & PKT_ID_MASK;
    bool process = true;
    if (hdr & PKT_ACK) {
      take_ack(id);
      process = false;
    } else if (id != 0) {
      if (!link.registered || link.ack_cnt >= ACK_QUEUE_SIZE) {
        process = false;
      } else {
        link.ack_ring[link.ack_tail] = id;
        link.ack_tail = static_cast<uint8_t>((link.ack_tail + 1) % ACK_QUEUE_SIZE);
        ++link.ack_cnt;
        if (in_history(id)) {
          process = false;
        } else {
          link.hist_ring[link.hist_head] = id;
          link.hist_head = static_cast<uint8_t>((link.hist_head + 1) % HISTORY_SIZE);
        }
      }
    }
    if (process) {
      if (hdr & PKT_FRAGMENT)
        take_fragment(p + PKT_HDR_SIZE, len - PKT_HDR_SIZE);
      else
        dispatch(p + PKT_HDR_SIZE, len - PKT_HDR_SIZE);
    }
  }
  // A handler may have reset the link; only a heard server is refreshed.
  if (link.server_heard) link.svr_time = timer_ticks();
}

int net_rx_packet_cb(const void *data, uint16_t len, uint16_t) {
  int next = (net_tail + 1) % RX_RING_SIZE;
  int result = net_is_plain_ping(static_cast<const uint8_t *>(data), len) ? 0 : -1;
  if (next == net_head || len == 0) return result;
  auto *copy = static_cast<uint8_t *>(heap_alloc(len, HEAP_TAG));
  if (!copy) return result;
  std::memcpy(copy, data, len);
  net_ring[net_tail] = {len, copy};
  net_tail = next;
  slave_repoll();
  return result;
}

bool send_datagram(const uint8_t *p, uint16_t len) { return network->tx_packet(p, len) == 0; }

void send_register() {
  uint8_t reg[PKT_HDR_SIZE + MSG_HDR_SIZE + DEVICE_REG_SIZE] = {};
  put_le16(reg + 2, NET_T_DEVICE_REGISTER);
  put_le16(reg + 4, DEVICE_REG_SIZE);
  reg[6] = ver_hardware.arch;
  put_le16(reg + 7, ver_hardware.product);
  reg[9] = ver_hardware.compat;  // the `rev` byte carries the hardware record's compat
  reg[10] = ver_software.major;
  reg[11] = ver_software.minor;
  put_le16(reg + 12, ver_software.patch);
  if (send_datagram(reg, sizeof reg)) {
    link.r_period = REGISTER_MS;
    link.r_timer = timer_ticks();
  }
}

void send_ping() {
  uint8_t ping[PKT_HDR_SIZE + MSG_HDR_SIZE] = {};
  put_le16(ping + 2, NET_T_DEVICE_PING);
  if (send_datagram(ping, sizeof ping)) link.p_timer = timer_ticks();
}

void send_ack() {
  uint8_t ack[PKT_HDR_SIZE];
  put_le16(ack, static_cast<uint16_t>(link.ack_ring[link.ack_head] | PKT_ACK));
  if (!send_datagram(ack, sizeof ack)) return;
  link.ack_head = static_cast<uint8_t>((link.ack_head + 1) % ACK_QUEUE_SIZE);
  --link.ack_cnt;
}

// The most overdue message; on equal lateness the higher slot.
net_message_t *most_overdue() {
  net_message_t *best = nullptr;
  uint32_t best_late = 0;
  for (net_message_t &m : link.messages) {
    if (!m.used) continue;
    uint32_t elapsed = timer_elapsed(m.time);
    if (elapsed < m.period) continue;
    uint32_t late = elapsed - m.period;
    if (!best || late >= best_late) {
      best = &m;
      best_late = late;
    }
  }
  return best;
}

void send_message(net_message_t &m) {
  if (m.retries-- == 0) {
    finish_message(m, NET_SEND_FAILED);
    return;
  }
  uint16_t hdr = m.id;
  uint32_t n;
  if (m.fragmented) {
    hdr |= PKT_FRAGMENT;
    put_le16(buf + PKT_HDR_SIZE, m.unique);
    put_le16(buf + PKT_HDR_SIZE + 2, m.piece);
    put_le16(buf + PKT_HDR_SIZE + 4, m.piece_len);
    std::memcpy(buf + PKT_HDR_SIZE + FRAG_HDR_SIZE, m.data + m.offset, m.piece_len);
    n = PKT_HDR_SIZE + FRAG_HDR_SIZE + m.piece_len;
  } else {
    std::memcpy(buf + PKT_HDR_SIZE, m.data, m.length);
    n = PKT_HDR_SIZE + m.length;
  }
  put_le16(buf, hdr);
  if (!send_datagram(buf, static_cast<uint16_t>(n))) ++m.retries;
  m.period = RETRY_MS;
  m.time = timer_ticks();
}

void net_registered(net_type_t, void *payload, uint32_t len) {
  if (len < REGISTERED_MIN) return;
  const auto *p = static_cast<const uint8_t *>(payload);
  link.trans_id = get_le16(p);
  link.frag_id = get_le16(p + 2);
  std::memset(link.hist_ring, 0, sizeof link.hist_ring);
  link.hist_head = 0;
  for (net_fragment_t &f : link.fragments) free_fragment(f);
  link.registered = true;
  link.c_timer = timer_ticks();
}

}  // namespace

bool net_is_plain_ping(const uint8_t *p, uint32_t len) {
  return len >= PKT_HDR_SIZE + MSG_HDR_SIZE && (get_le16(p) & (PKT_ACK | PKT_FRAGMENT)) == 0 &&
         message_type(p + PKT_HDR_SIZE) == NET_T_DEVICE_PING;
}

void net_init() {
  link = link_state_t{};
  std::memset(handlers, 0, sizeof handlers);
  net_head = net_tail = 0;
  network = nullptr;
  have_key = false;
  net_register_handler(NET_T_DEVICE_REGISTERED, net_registered);
}

// Nothing is reported at a stop: the modules that sent are stopping too.
void net_terminate() {
  for (net_fragment_t &f : link.fragments) heap_free(f.data, HEAP_TAG);
  for (net_message_t &m : link.messages)
    if (m.used) heap_free(m.data, HEAP_TAG);
  link = link_state_t{};
  for (; net_head != net_tail; net_head = (net_head + 1) % RX_RING_SIZE) heap_free(net_ring[net_head].buf, HEAP_TAG);
}

int net_set_interface(const net_interface_f *iface) {
  network = iface;
  if (iface) iface->register_cb(net_rx_packet_cb);
  return 0;
}

int net_set_port(uint16_t port) { return network ? network->set_port(port) : -1; }

int net_register_handler(net_type_t type, net_callback_cb_f cb) {
  for (net_callback_t &h : handlers)
    if (!h.used) {
      h = {true, type, cb};
      return 0;
    }
  return -1;
}

void net_set_secure_key(const uint8_t *key) {
  have_key = key != nullptr;
  if (key)
    words_from_bytes(key, secure_key, NET_KEY_SIZE / 4);
  else
    std::memset(secure_key, 0, sizeof secure_key);
}

uint8_t net_is_active() { return link.server_heard && link.registered ? 1 : 0; }

net_err_t net_send(net_type_t type, const net_block_t *blocks, net_status_cb_f cb, void *ud) {
  if (!net_is_active()) return NET_ERR_NOCONNECT;
  bool secure = type & NET_T_SECURE_FLAG;
  if (secure && !have_key) return NET_ERR_NOKEY;
  uint64_t payload_len = 0;
  for (const net_block_t *b = blocks; b && b->ptr; ++b) payload_len += b->len;
  if (payload_len > NET_MAX_PAYLOAD) return NET_ERR_TOOBIG;
  int slot = -1;
  for (int i = 0; i < MESSAGE_SLOTS && slot < 0; ++i)
    if (!link.messages[i].used) slot = i;
  if (slot < 0) return NET_ERR_NOSLOT;

  uint32_t body = static_cast<uint32_t>(payload_len);
  if (secure) body = NET_KEY_SIZE + (body + TEA_BLOCK - 1) / TEA_BLOCK * TEA_BLOCK;
  uint32_t length = MSG_HDR_SIZE + body;
  auto *data = static_cast<uint8_t *>(heap_alloc(length, HEAP_TAG));
  if (!data) return NET_ERR_NOMEM;
  std::memset(data, 0, length);
  put_le16(data, type);
  put_le16(data + 2, static_cast<uint16_t>(payload_len));
  uint8_t *payload = data + MSG_HDR_SIZE + (secure ? NET_KEY_SIZE : 0);
  uint32_t at = 0;
  for (const net_block_t *b = blocks; b && b->ptr; ++b) {
    std::memcpy(payload + at, b->ptr, b->len);
    at += b->len;
  }
  if (secure) {
    // A fresh key per message from the system's random source.
    uint8_t key_bytes[NET_KEY_SIZE];
    if (getrandom(key_bytes, sizeof key_bytes, 0) != static_cast<ssize_t>(sizeof key_bytes)) {
      heap_free(data, HEAP_TAG);
      return NET_ERR_NOKEY;
    }
    uint32_t msg_key[NET_KEY_SIZE / 4];
    words_from_bytes(key_bytes, msg_key, NET_KEY_SIZE / 4);
    cipher_blocks(payload, body - NET_KEY_SIZE, msg_key, true);
    tea_encipher(msg_key, msg_key, secure_key);
    tea_encipher(msg_key + 2, msg_key + 2, secure_key);
    bytes_from_words(msg_key, data + MSG_HDR_SIZE, NET_KEY_SIZE / 4);
  }

  net_message_t &m = link.messages[slot];
  m = net_message_t{};
  m.used = true;
  m.cb = cb;
  m.ud = ud;
  m.retries = TRANSMISSIONS;
  m.period = 0;
  m.time = timer_ticks();
  m.length = length;
  m.data = data;
  m.id = next_trans_id();
  if (length > LARGEST_WHOLE_MESSAGE) {
    m.fragmented = true;
    m.unique = ++link.frag_id;
    set_piece(m, 1);
  }
  return NET_ERR_OK;
}

void net_reset_state() { reset_link(); }

namespace {

// Neither a datagram to take, nor a link to look after, nor housekeeping due:
// most passes without a site controller.
bool link_quiet() {
  return net_head == net_tail &&
         (!network || (!link.server_heard && timer_elapsed(link.m_timer) < HOUSEKEEPING_MS));
}

// Kept out of line: the quiet check above stays a few instructions.
[[gnu::noinline]] void look_after_link() {
  while (net_head != net_tail) {
    net_buf_t b = net_ring[net_head];
    net_ring[net_head] = {};
    net_head = (net_head + 1) % RX_RING_SIZE;
    take_datagram(b.buf, b.len);
    heap_free(b.buf, HEAP_TAG);
  }
  if (!network) return;

  if (timer_elapsed(link.m_timer) >= HOUSEKEEPING_MS) {
    link.m_timer = timer_ticks();
    for (net_fragment_t &f : link.fragments)
      if (f.used && timer_elapsed(f.time) >= REASSEMBLY_PURGE_MS) free_fragment(f);
    if (link.server_heard && timer_elapsed(link.svr_time) >= LINK_LOSS_MS) {
      reset_link();
      return;
    }
  }
  if (!link.server_heard) return;

  if (!link.registered) {
    if (link.r_period == 0 || timer_elapsed(link.r_timer) >= link.r_period) send_register();
  } else if (timer_elapsed(link.c_timer) >= LINK_LOSS_MS) {
    reset_link();
  } else if (timer_elapsed(link.p_timer) >= PING_MS) {
    send_ping();
  } else if (link.ack_cnt) {
    send_ack();
  } else if (net_message_t *m = most_overdue()) {
    send_message(*m);
  }
}

}  // namespace

void net_poll() {
  if (!link_quiet()) look_after_link();
}
