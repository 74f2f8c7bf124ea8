#include "app/printer/statuscache.h"

#include <cstring>

#include "app/logger.h"
#include "app/road/gizmoio.h"
#include "bsp/slavemain.h"
#include "bsp/timer.h"

namespace {

constexpr uint8_t FAKE_ESCAPE = 0xFF;
constexpr int FAKE_COMMAND_MAX = 10;
constexpr uint8_t FAKE_DRAWER = 'D';
constexpr uint8_t FAKE_PROCESS_ID = 'E';
constexpr uint8_t FAKE_PROCESS_ID_2 = 'H';
constexpr uint8_t PROCESS_ID_HEAD[] = {0x37, 0x22};
constexpr uint16_t PROCESS_ID_TAIL = 4;  // the last bytes of the POS's poll that the answer repeats
// The longest answer a fake request can build: every three template bytes
// may give seven.
constexpr uint16_t FAKE_REPLY_MAX = POLL_MAX_BYTES / 3 * 7 + POLL_MAX_BYTES % 3;
// Replies the POS stream could not take yet. A request is served only while
// a whole answer of the longest kind fits, so nothing is ever cut short.
constexpr uint16_t POS_REPLY_QUEUE = 512;
constexpr uint16_t POS_REPLY_RESERVE = 256;
static_assert(POS_REPLY_RESERVE > UINT8_MAX && POS_REPLY_RESERVE >= FAKE_REPLY_MAX);

struct POLL_REQ {
  uint8_t response_len;
  uint8_t poll[POLL_MAX_BYTES];
  uint8_t poll_len;
  uint8_t fakereply[POLL_MAX_BYTES];
  bool fake;
  bool cacheable;
};

struct POLL_REC {
  bool in_use;
  uint32_t last_used_time;
  uint32_t last_update_time;
  uint8_t response[POLL_MAX_RESPONSE];
  uint8_t response_len;
  uint8_t poll[POLL_MAX_BYTES];
  uint8_t poll_len;
};

POLL_REQ poll_queue[POLL_QUEUE_SIZE];
int poll_head;
int poll_tail;
POLL_REQ current_poll;
int current_poll_id;
int idgen;
bool poll_pending;
bool poll_active;
bool poll_POS_request;
timer_val_t poll_pending_time;
POLL_REC recent_polls[POLL_CACHE_SIZE];
int cached_count;  // entries of recent_polls in use: a pass with none skips the walk
bool allow_updates = true;

uint8_t pos_reply[POS_REPLY_QUEUE];
uint16_t pos_reply_cnt;

// A reply waits for the POS, or a poll is pending or queued. Asked every
// step of the pump, so kept as one flag: every entry point that may change
// what it sums up sets it again on its way out.
bool waiting;

struct recheck_waiting {
  ~recheck_waiting() { waiting = pos_reply_cnt != 0 || poll_pending || poll_tail != poll_head; }
};

void flush_pos_replies() {
  if (pos_reply_cnt == 0) return;
  uint16_t taken = PutData(CMPPORT, pos_reply, pos_reply_cnt);
  pos_reply_cnt = static_cast<uint16_t>(pos_reply_cnt - taken);
  std::memmove(pos_reply, pos_reply + taken, pos_reply_cnt);
}

// Whatever the POS stream does not take now waits, in order, for later passes.
void send_to_pos(const uint8_t *bytes, uint16_t n) {
  if (n > POS_REPLY_QUEUE - pos_reply_cnt) {
    logger_log(LOG_ERROR, "pos reply queue full", 20);
    n = static_cast<uint16_t>(POS_REPLY_QUEUE - pos_reply_cnt);
  }
  std::memcpy(pos_reply + pos_reply_cnt, bytes, n);
  pos_reply_cnt = static_cast<uint16_t>(pos_reply_cnt + n);
  flush_pos_replies();
}

void set_in_use(POLL_REC &e, bool in_use) {
  if (e.in_use != in_use) cached_count += in_use ? 1 : -1;
  e.in_use = in_use;
}

int next_slot(int i) { return (i + 1) % POLL_QUEUE_SIZE; }

void queue_request(const POLL_REQ &req) {
  poll_queue[poll_head] = req;
  poll_head = next_slot(poll_head);
  if (poll_head == poll_tail) poll_tail = next_slot(poll_tail);  // full: the oldest goes
}

POLL_REC *findpoll(const uint8_t *poll, uint8_t poll_len) {
  for (POLL_REC &e : recent_polls)
    if (e.in_use && e.poll_len == poll_len && std::memcmp(e.poll, poll, poll_len) == 0) return &e;
  return nullptr;
}

POLL_REC *free_entry() {
  for (POLL_REC &e : recent_polls)
    if (!e.in_use) return &e;
  return nullptr;
}

// The answer of a fake request, with 0xFF escaping commands that build bytes.
uint16_t build_fake_reply(const POLL_REQ &req, uint8_t *out) {
  uint16_t n = 0;
  const uint8_t *t = req.fakereply;
  const int len = req.response_len;
  for (int i = 0; i < len;) {
    const uint8_t b = t[i++];
    if (b != FAKE_ESCAPE || i >= len) {
      if (b != FAKE_ESCAPE) out[n++] = b;
      continue;
    }
    const uint8_t c = t[i];
    if (c == FAKE_ESCAPE) {
      out[n++] = FAKE_ESCAPE;
      ++i;
      continue;
    }
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter) {
      out[n++] = b;
      continue;
    }
    const int avail = len - i < FAKE_COMMAND_MAX ? len - i : FAKE_COMMAND_MAX;
    if (c == FAKE_DRAWER) {
      if (avail < 3) break;  // incomplete: nothing more
      out[n++] = get_drawer_status() == 0 ? t[i + 2] : t[i + 1];
      i += 3;
    } else if (c == FAKE_PROCESS_ID) {
      if (avail < 2) break;
      if (t[i + 1] == FAKE_PROCESS_ID_2 && req.poll_len >= PROCESS_ID_TAIL) {
        std::memcpy(out + n, PROCESS_ID_HEAD, sizeof PROCESS_ID_HEAD);
        n = static_cast<uint16_t>(n + sizeof PROCESS_ID_HEAD);
        std::memcpy(out + n, req.poll + req.poll_len - PROCESS_ID_TAIL, PROCESS_ID_TAIL);
        n = static_cast<uint16_t>(n + PROCESS_ID_TAIL);
        out[n++] = 0;
      }
      i += 2;
    } else {
      ++i;
    }
  }
  return n;
}

void start_poll(const POLL_REQ &req, bool for_pos) {
  current_poll = req;
  current_poll_id = ++idgen;
  poll_pending = true;
  poll_active = false;
  poll_POS_request = for_pos;
}

void serve_request() {
  const POLL_REQ req = poll_queue[poll_tail];
  poll_tail = next_slot(poll_tail);
  // Only a real, cacheable request may be answered from the cache.
  POLL_REC *cached = !req.fake && req.cacheable ? findpoll(req.poll, req.poll_len) : nullptr;
  if (cached) {
    send_to_pos(cached->response, cached->response_len);
    cached->last_used_time = timer_ticks();
  } else if (!req.fake) {
    start_poll(req, true);
  } else {
    uint8_t reply[FAKE_REPLY_MAX];
    send_to_pos(reply, build_fake_reply(req, reply));
    ++idgen;
  }
}

// Drops what the POS stopped asking for; refreshes one answer it still uses.
void refresh_cache() {
  const timer_val_t now = timer_ticks();
  for (POLL_REC &e : recent_polls) {
    if (!e.in_use) continue;
    if (timer_elapsed(e.last_used_time) > POLL_CACHE_KEEP_MS) {
      set_in_use(e, false);
      continue;
    }
    if (timer_elapsed(e.last_update_time) <= POLL_CACHE_REFRESH_MS) continue;
    if (!allow_updates) {
      e.last_update_time = now;
      continue;
    }
    const bool used_since_update = timer_elapsed(e.last_update_time) > timer_elapsed(e.last_used_time);
    if (!used_since_update) continue;
    POLL_REQ req{};
    req.response_len = e.response_len;
    std::memcpy(req.poll, e.poll, e.poll_len);
    req.poll_len = e.poll_len;
    req.cacheable = true;
    start_poll(req, false);
    return;
  }
}

}  // namespace

void statusputpoll(const uint8_t *poll, uint16_t bytes, uint16_t replylen, bool cacheable) {
  const recheck_waiting recheck;
  if (no_printer_reply() || !poll || bytes == 0 || bytes > POLL_MAX_BYTES || replylen > UINT8_MAX) return;
  POLL_REQ req{};
  std::memcpy(req.poll, poll, bytes);
  req.poll_len = static_cast<uint8_t>(bytes);
  req.response_len = static_cast<uint8_t>(replylen);
  req.cacheable = cacheable;
  queue_request(req);
}

void statusfakepoll(const uint8_t *poll, uint16_t bytes, const uint8_t *reply, uint16_t replybytes) {
  const recheck_waiting recheck;
  if (!poll || bytes > POLL_MAX_BYTES || replybytes > POLL_MAX_BYTES || (replybytes > 0 && !reply)) return;
  POLL_REQ req{};
  std::memcpy(req.poll, poll, bytes);
  req.poll_len = static_cast<uint8_t>(bytes);
  if (replybytes > 0) std::memcpy(req.fakereply, reply, replybytes);
  req.response_len = static_cast<uint8_t>(replybytes);
  req.fake = true;
  queue_request(req);
}

bool statusprocesspolls(bool idle) {
  // Most passes find nothing to answer, send or refresh.
  if (!waiting && (!idle || cached_count == 0)) {
    poll_POS_request = false;
    return false;
  }
  const recheck_waiting recheck;
  flush_pos_replies();
  if (poll_pending) {
    if (!poll_active) return true;
    if (timer_elapsed(poll_pending_time) <= POLL_ABANDON_MS) return true;
    if (POLL_REC *e = findpoll(current_poll.poll, current_poll.poll_len)) set_in_use(*e, false);
    poll_pending = poll_active = false;
  }
  poll_POS_request = false;
  if (poll_tail != poll_head && POS_REPLY_QUEUE - pos_reply_cnt >= POS_REPLY_RESERVE) serve_request();
  if (!poll_pending && idle) refresh_cache();
  return poll_pending;
}

bool statusgetpoll(uint8_t *poll, uint16_t maxbytes, uint16_t *poll_len, uint16_t *replylen, int *pollid) {
  const recheck_waiting recheck;
  if (!poll_pending) return false;
  if (current_poll.poll_len > maxbytes || !poll) {
    poll_pending = poll_active = false;
    return false;
  }
  std::memcpy(poll, current_poll.poll, current_poll.poll_len);
  if (poll_len) *poll_len = current_poll.poll_len;
  if (replylen) *replylen = current_poll.response_len;
  if (pollid) *pollid = current_poll_id;
  poll_active = true;
  poll_pending_time = timer_ticks();
  return true;
}

void statusputresponse(const uint8_t *response, uint16_t len, int pollid) {
  const recheck_waiting recheck;
  if (!poll_pending || pollid != current_poll_id) return;
  poll_pending = poll_active = false;
  if (poll_POS_request && response) send_to_pos(response, len);
  if (!current_poll.cacheable) return;
  const timer_val_t now = timer_ticks();
  POLL_REC *e = findpoll(current_poll.poll, current_poll.poll_len);
  if (e) {
    if (poll_POS_request) e->last_used_time = now;
  } else {
    e = free_entry();
    if (!e) return;
    e->last_used_time = now;
  }
  if (!response || len == 0 || len > POLL_MAX_RESPONSE) {
    set_in_use(*e, false);
    return;
  }
  std::memcpy(e->response, response, len);
  e->response_len = static_cast<uint8_t>(len);
  std::memcpy(e->poll, current_poll.poll, current_poll.poll_len);
  e->poll_len = current_poll.poll_len;
  set_in_use(*e, true);
  e->last_update_time = now;
}

bool status_poll_reqd() { return poll_pending; }
bool statuspollpending() { return poll_pending; }
void status_updates_live(bool allow) { allow_updates = allow; }
