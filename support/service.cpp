#include "support/service.h"

#include <algorithm>

#include <cstring>

#include "bsp/byteorder.h"
#include "bsp/debug.h"
#include "bsp/heap.h"
#include "bsp/npersist.h"
#include "bsp/rtc.h"
#include "bsp/timer.h"
#include "net/net.h"

namespace {

service_error_log_f error_log;

template <class... A>
void log_error(const char *fmt, const A &...args) {
  if (error_log) error_log(fmt, xprint_pack(args...));
}

constexpr int SESSIONS = 32;
constexpr int EXTRA_REPORTS = 32;
constexpr int LABEL_SIZE = 64;
constexpr uint8_t SERVICE_VERSION = 1;
constexpr uint32_t HDR_SIZE = 5;        // version, traceId
constexpr uint32_t SEND_DTO_SIZE = 31;
constexpr uint32_t SEND_METHOD_SZ_AT = 8;    // in the SEND's record: the method's size
constexpr uint32_t SEND_LOGICAL_SZ_AT = 21;  // and the logical id's
constexpr uint32_t RESPONSE_DTO_SIZE = 12;
constexpr uint32_t REPORT_ITEM_SIZE = 5;
constexpr uint32_t REPORT_HDR_SIZE = 6;
constexpr uint32_t SEND_ACK_SIZE = HDR_SIZE + 1;
constexpr uint32_t REPORT_ACK_SIZE = 4;
constexpr uint32_t ENQUIRE_HDR_SIZE = 2;
constexpr timer_val_t DEFAULT_TIMEOUT_MS = 20000;
constexpr timer_val_t STORED_RESEND_MS = 30000;
constexpr timer_val_t REPORT_INTERVAL_MS = 2000;
constexpr timer_val_t STORED_CHECK_MS = 100;
constexpr uint32_t MS_PER_SECOND = 1000;
// A lifetime counted in ms must stay within what the tick clock's
// differences hold; a longer one would wrap into a short wait.
constexpr uint32_t LIFETIME_MAX_S = INT32_MAX / MS_PER_SECOND;

// Wire modifier bits of a SEND (another order than the request's).
constexpr uint32_t WIRE_ONE_WAY = 1u << 0;
constexpr uint32_t WIRE_REVERSIBLE = 1u << 2;
constexpr uint32_t WIRE_TRANSIENT = 1u << 3;
constexpr uint32_t WIRE_PERSISTANT = 1u << 4;
constexpr uint32_t WIRE_SECURE = 1u << 5;
constexpr uint32_t WIRE_AUDITABLE = 1u << 6;

enum session_job_t : uint8_t {
  SERVICE_JOB_IDLE = 0,
  SERVICE_JOB_SEND = 1,
  SERVICE_JOB_CREATE = 2,
  SERVICE_JOB_DESTROY = 3,
  SERVICE_JOB_SEND_STORED = 4,
};

struct report_entry_t {
  uint32_t tranId;
  uint32_t track_id;
  int8_t state;
};

struct service_session_t {
  bool used, stored, isPersistant, isTransient, isOneWay;
  session_job_t job;
  void *ud;
  service_cb_f cb;
  uint16_t len;
  uint8_t *payload;  // the whole SEND message, kept for storing and resending
  uint32_t traceId;
  timer_val_t timeout;
  timer_val_t time;
  timer_val_t sent;  // when the SEND last went out
  // The file of a stored request, or of a persistent request sent at once
  // that the server has not taken yet.
  char persist_name[NPERSIST_NAME_MAX];
  char label[LABEL_SIZE];
  report_entry_t report;
  int32_t target;
  uint32_t send_seq;  // names this session's SEND in the site link's status callback
};

struct report_state_t {
  bool active;
  uint32_t tranId;
  timer_val_t last;
  bool due;  // a REPORT goes out at the next poll
  report_entry_t extra[EXTRA_REPORTS];
};

uint8_t send_counter;
uint32_t send_seq;
// A persistent request is under way, stored or sent at once: the next one
// goes only once the server has taken it (or it is given back to the
// store), so that they reach the server in the order they were made.
bool forwarding;
service_session_t sessions[SESSIONS];
int sessions_used;  // the run loop's pass has no job to look at while none is
report_state_t reports;
timer_val_t stored_check_time;
timer_val_t stored_pause;  // from stored_check_time to the next look at the store
int engine_id;
bool store_failing;  // the last request to be stored was not: its line is written

void release_message(service_session_t &s) {
  heap_free(s.payload, HEAP_TAG);
  s.payload = nullptr;
  s.len = 0;
}

// A persistent request sent at once, whose file waits in the store until
// the server takes it.
bool held_in_store(const service_session_t &s) { return s.used && !s.stored && s.persist_name[0]; }

void forward_next();

// A free slot taken for a job: cleared and counted.
void take_session(service_session_t &s) {
  s = service_session_t{};
  s.used = true;
  ++sessions_used;
}

// A request held in the store that ends here untaken stays there: the
// store sends it next, in its turn.
void free_session(service_session_t &s) {
  if (held_in_store(s)) forward_next();
  release_message(s);
  if (s.used) --sessions_used;
  s = service_session_t{};
}

// The final result; the session is freed first, so the callback may send again.
void finish(service_session_t &s, service_result_t result) {
  service_cb_f cb = s.cb;
  void *ud = s.ud;
  free_session(s);
  if (cb) cb(ud, result, nullptr);
}

void tell(service_session_t &s, service_result_t result) {
  if (s.cb) s.cb(s.ud, result, nullptr);
}

service_session_t *session_by_trace(uint32_t trace) {
  for (service_session_t &s : sessions)
    if (s.used && s.traceId == trace) return &s;
  return nullptr;
}

service_session_t *free_session_slot() {
  for (service_session_t &s : sessions)
    if (!s.used) return &s;
  return nullptr;
}

void schedule_report() {
  if (!reports.active) reports.due = true;
}

uint32_t wire_modifiers(uint8_t m) {
  uint32_t w = 0;
  if (m & SERVICE_MOD_ONE_WAY) w |= WIRE_ONE_WAY;
  if (m & SERVICE_MOD_REVERSIBLE) w |= WIRE_REVERSIBLE;
  if (m & SERVICE_MOD_PERSISTANT) w |= WIRE_PERSISTANT;
  if (m & SERVICE_MOD_TRANSIENT) w |= WIRE_TRANSIENT;
  if (m & SERVICE_MOD_SECURE) w |= WIRE_SECURE;
  if (m & SERVICE_MOD_AUDITABLE) w |= WIRE_AUDITABLE;
  return w;
}

void service_send_status(void *ud, net_status_t status);

// The link may report on a SEND after its session ended and the slot was
// taken again: the status finds its session by the SEND's own number.
bool transmit(service_session_t &s) {
  if (++send_seq == 0) send_seq = 1;
  s.send_seq = send_seq;
  s.sent = timer_ticks();
  net_block_t blocks[] = {{s.payload, s.len}, {nullptr, 0}};
  void *ud = reinterpret_cast<void *>(static_cast<uintptr_t>(send_seq));
  return net_send(NET_T_SERVICE_SEND, blocks, service_send_status, ud) == NET_ERR_OK;
}

void service_send_status(void *ud, net_status_t status) {
  auto seq = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ud));
  service_session_t *found = nullptr;
  for (service_session_t &x : sessions)
    if (x.used && x.send_seq == seq) found = &x;
  if (!found) return;
  service_session_t &s = *found;
  s.time = timer_ticks();
  // A stored request is sent again after its time; one the server took already
  // (its message released) waits for its response whatever became of the packet.
  if (status != NET_SEND_FAILED || s.stored || !s.payload) return;
  if (s.isPersistant && !held_in_store(s))
    s.job = SERVICE_JOB_CREATE;
  else
    finish(s, SERVICE_RESULT_FAILED);
}

// The next stored request may follow at once.
void forward_next() {
  forwarding = false;
  stored_check_time = timer_ticks();
  stored_pause = 0;
}

// The server has taken a request held in the store: its file goes, and the
// next one may follow.
void taken_from_store(service_session_t &s) {
  npersist_delete(s.persist_name);
  s.persist_name[0] = '\0';
  forward_next();
}

// A stored request is over: its file goes, and the next one may follow.
void end_stored(service_session_t &s) {
  npersist_delete(s.persist_name);
  free_session(s);
  forward_next();
}

void log_dropped_rejected(const char *name) {
  log_error("Rejected request %s removed to make room: persist/rejected/ keeps %d", name, NPERSIST_MAX_REJECTED);
}

// A stored request that can never be delivered leaves the queue for the
// folder of rejected requests, so that the rest is forwarded and it can
// still be looked at. One that cannot be moved stays in the queue and is
// sent again in its turn.
void set_aside(const char *name, const char *why) {
  if (npersist_reject(name, log_dropped_rejected) == 0)
    log_error("Stored request %s %s, moved to persist/rejected/", name, why);
  else
    log_error("Stored request %s %s, and could not be moved to persist/rejected/", name, why);
}

void handle_send_ack(net_type_t, void *payload, uint32_t len) {
  const auto *p = static_cast<const uint8_t *>(payload);
  if (len < SEND_ACK_SIZE || p[0] != SERVICE_VERSION) return;
  service_session_t *s = session_by_trace(get_le32(p + 1));
  if (!s) return;
  if (p[HDR_SIZE] != 0) {
    if (s->stored) {
      // Refused for good: it would otherwise hold back every stored request
      // after it. One that stays comes again in the store's next round.
      set_aside(s->persist_name, "refused by the server");
      free_session(*s);
      forward_next();
    } else if (s->isPersistant && !held_in_store(*s)) {
      s->job = SERVICE_JOB_CREATE;
    } else {
      finish(*s, SERVICE_RESULT_FAILED);
    }
    return;
  }
  if (held_in_store(*s)) taken_from_store(*s);
  if (s->stored) {
    tell(*s, SERVICE_RESULT_COMPLETE);
    s->job = SERVICE_JOB_DESTROY;
  } else if (s->isOneWay) {
    finish(*s, SERVICE_RESULT_COMPLETE);
  } else {
    release_message(*s);  // delivered: a persistent one is not stored again
  }
}

// A text of `size` bytes (its NUL included) at `*at`; absent below 1. False
// when it runs past the message or does not end in its NUL.
bool take_text(const uint8_t *p, uint32_t len, uint32_t *at, int16_t size, const char **text) {
  *text = nullptr;
  if (size < 1) return true;
  auto n = static_cast<uint32_t>(size);
  if (n > len - *at || p[*at + n - 1] != '\0') return false;
  *text = reinterpret_cast<const char *>(p + *at);
  *at += n;
  return true;
}

bool extra_holds(uint32_t track_id) {
  for (const report_entry_t &e : reports.extra)
    if (e.track_id == track_id) return true;
  return false;
}

void add_extra(uint32_t track_id) {
  for (report_entry_t &e : reports.extra)
    if (e.track_id == 0) {
      e = {0, track_id, SERVICE_STATE_UNKNOWN};
      return;
    }
}

void handle_response(net_type_t, void *payload, uint32_t len) {
  const auto *p = static_cast<const uint8_t *>(payload);
  if (len < HDR_SIZE + RESPONSE_DTO_SIZE || p[0] != SERVICE_VERSION) return;
  uint32_t trace = get_le32(p + 1);
  const uint8_t *dto = p + HDR_SIZE;
  auto track_id = static_cast<int32_t>(get_le32(dto));
  uint8_t status = dto[4];
  uint8_t present = dto[5];
  auto sizes = std::to_array({static_cast<int16_t>(get_le16(dto + 6)), static_cast<int16_t>(get_le16(dto + 8)),
                              static_cast<int16_t>(get_le16(dto + 10))});
  uint32_t at = HDR_SIZE + RESPONSE_DTO_SIZE;
  const char *texts[3];
  for (int i = 0; i < 3; ++i)
    if (!take_text(p, len, &at, sizes[i], &texts[i])) return;
  object_t *decoded = nullptr;
  if (at < len) {
    uint32_t n = len - at;
    if (object_deserialize(&decoded, p + at, &n) != 0) decoded = nullptr;
  }
  service_error_t error{0, texts[0], texts[1], texts[2]};
  service_response_t response{0, track_id, status, present ? &error : nullptr, decoded};

  service_session_t *s = session_by_trace(trace);
  if (!s) {
    if (track_id != 0 && !extra_holds(static_cast<uint32_t>(track_id))) add_extra(static_cast<uint32_t>(track_id));
    schedule_report();
    object_destroy(decoded);
    return;
  }
  if (held_in_store(*s)) taken_from_store(*s);  // answered, so taken, whatever became of its SEND_ACK
  s->report = {0, static_cast<uint32_t>(track_id), SERVICE_STATE_UNUSED};
  if (s->cb) s->report.state = static_cast<int8_t>(s->cb(s->ud, SERVICE_RESULT_RESPONSE, &response));
  if (s->used && s->isTransient) {
    tell(*s, SERVICE_RESULT_COMPLETE);
  } else if (s->used) {
    if (s->report.state != SERVICE_STATE_PENDING) schedule_report();
    if (!s->stored && !s->isOneWay) s->job = SERVICE_JOB_IDLE;
  }
  object_destroy(decoded);
  if (!s->used || !(s->isTransient || track_id == 0)) return;
  if (s->stored)
    end_stored(*s);
  else if (s->isTransient)
    free_session(*s);
  else
    finish(*s, SERVICE_RESULT_COMPLETE);  // nothing to report: this is its final result
}

void handle_enquire(net_type_t, void *payload, uint32_t len) {
  const auto *p = static_cast<const uint8_t *>(payload);
  if (len < ENQUIRE_HDR_SIZE) return;
  auto count = static_cast<int16_t>(get_le16(p));
  if (count < 1 || ENQUIRE_HDR_SIZE + 4u * static_cast<uint32_t>(count) > len) return;
  for (int i = 0; i < count; ++i) {
    uint32_t id = get_le32(p + ENQUIRE_HDR_SIZE + 4 * i);
    bool held = false;
    for (const service_session_t &s : sessions)
      if (s.used && s.report.track_id == id) held = true;
    if (!held && !extra_holds(id)) add_extra(id);
  }
  schedule_report();
}

void handle_report_ack(net_type_t, void *payload, uint32_t len) {
  if (len < REPORT_ACK_SIZE || !reports.active) return;
  uint32_t tran = get_le32(static_cast<const uint8_t *>(payload));
  if (tran != reports.tranId) return;
  reports.active = false;
  for (service_session_t &s : sessions) {
    if (!s.used || s.report.track_id == 0 || s.report.tranId != tran || s.report.state == SERVICE_STATE_PENDING)
      continue;
    if (s.stored)
      s.job = SERVICE_JOB_DESTROY;
    else
      finish(s, SERVICE_RESULT_COMPLETE);
  }
  for (report_entry_t &e : reports.extra)
    if (e.track_id && e.tranId == tran) e = report_entry_t{};
}

void report_status(void *, net_status_t status) {
  if (status == NET_SEND_FAILED) reports.active = false;
}

void send_report() {
  reports.last = timer_ticks();
  reports.due = false;
  uint32_t count = 0;
  for (const service_session_t &s : sessions) count += s.used && s.report.track_id ? 1 : 0;
  for (const report_entry_t &e : reports.extra) count += e.track_id ? 1 : 0;
  if (count == 0) return;
  uint32_t size = REPORT_HDR_SIZE + count * REPORT_ITEM_SIZE;
  auto *msg = static_cast<uint8_t *>(heap_alloc(size, HEAP_TAG));
  if (!msg) return;
  uint32_t tran = reports.tranId + 1;
  if (tran == 0) tran = 1;
  put_le32(msg, tran);
  put_le16(msg + 4, static_cast<uint16_t>(count));
  uint8_t *item = msg + REPORT_HDR_SIZE;
  auto add = [&](report_entry_t &e) {
    e.tranId = tran;
    put_le32(item, e.track_id);
    item[4] = static_cast<uint8_t>(e.state);
    item += REPORT_ITEM_SIZE;
  };
  for (service_session_t &s : sessions)
    if (s.used && s.report.track_id) add(s.report);
  for (report_entry_t &e : reports.extra)
    if (e.track_id) add(e);
  reports.tranId = tran;
  net_block_t blocks[] = {{msg, size}, {nullptr, 0}};
  if (net_send(NET_T_SERVICE_REPORT, blocks, report_status, nullptr) == NET_ERR_OK) reports.active = true;
  heap_free(msg, HEAP_TAG);
}

// Writes a request to the store; its file's name to `name`. A run of
// failures (a full disk, the bound met) is logged once, at its start.
bool keep(uint8_t *message, uint16_t len, const char *label, char (&name)[NPERSIST_NAME_MAX]) {
  npersist_t p{len, message};
  const npersist_save_t saved = npersist_save(&p, name, sizeof name);
  if (saved == NPERSIST_SAVED || store_failing) {
    store_failing = saved != NPERSIST_SAVED;
    return saved == NPERSIST_SAVED;
  }
  store_failing = true;
  log_error(saved == NPERSIST_FULL ? "Request %s not stored: persist/ holds all it may; later ones are not stored "
                                     "either until the site link takes some"
                                   : "Request %s could not be stored; later failures are not logged until one is",
            label);
  return false;
}

void store(service_session_t &s) {
  char name[NPERSIST_NAME_MAX];
  keep(s.payload, s.len, s.label, name);
}

void run_jobs() {
  if (sessions_used == 0) return;
  for (service_session_t &s : sessions) {
    if (!s.used) continue;
    switch (s.job) {
      case SERVICE_JOB_SEND:
        if (timer_elapsed(s.time) >= s.timeout) {
          if (s.isPersistant && s.payload && !held_in_store(s)) {
            tell(s, SERVICE_RESULT_TIMEOUT);
            s.job = SERVICE_JOB_CREATE;
            s.cb = nullptr;  // its one final result is given
          } else {
            finish(s, SERVICE_RESULT_TIMEOUT);
          }
        } else if (held_in_store(s) && s.payload && net_is_active() &&
                   timer_elapsed(s.sent) >= STORED_RESEND_MS) {
          transmit(s);  // as a stored one is: a server that stayed silent may answer now
        }
        break;
      case SERVICE_JOB_CREATE:
        tell(s, SERVICE_RESULT_FAILED);
        if (s.payload) store(s);  // without its message it is stored already
        free_session(s);
        break;
      case SERVICE_JOB_DESTROY:
        end_stored(s);
        break;
      case SERVICE_JOB_SEND_STORED:
        if (net_is_active() && (s.timeout == 0 || timer_elapsed(s.time) >= s.timeout)) {
          s.time = timer_ticks();
          s.timeout = STORED_RESEND_MS;
          transmit(s);
        }
        break;
      case SERVICE_JOB_IDLE:
        break;
    }
  }
}

// A SEND of this version whose texts lie within it: what a server needs to
// answer it. A stored file holds whatever the disk gave back.
bool readable_send(const uint8_t *m, uint32_t len) {
  if (len < HDR_SIZE + SEND_DTO_SIZE || m[0] != SERVICE_VERSION) return false;
  const uint8_t *dto = m + HDR_SIZE;
  auto method_sz = static_cast<int16_t>(get_le16(dto + SEND_METHOD_SZ_AT));
  auto logical_sz = static_cast<int16_t>(get_le16(dto + SEND_LOGICAL_SZ_AT));
  return method_sz >= 0 && logical_sz >= 0 &&
         HDR_SIZE + SEND_DTO_SIZE + static_cast<uint32_t>(method_sz) + static_cast<uint32_t>(logical_sz) <= len;
}

void forward_stored() {
  if (!net_is_active() || forwarding || timer_elapsed(stored_check_time) < stored_pause) return;
  stored_check_time = timer_ticks();
  stored_pause = STORED_CHECK_MS;
  service_session_t *s = free_session_slot();
  if (!s) return;
  char name[NPERSIST_NAME_MAX];
  npersist_t p{};
  if (npersist_fetch_next(name, sizeof name, &p) != 0) return;
  if (!readable_send(p.ptr, p.len)) {
    // Sent, it would wait for an answer for ever; kept, it comes again in
    // the store's next round.
    set_aside(name, "is no request the server can read");
    heap_free(p.ptr, HEAP_TAG);
    return;
  }
  // Answers find their request by its trace id: a stored request whose id a
  // request under way holds (one made in the same second before a restart)
  // waits until that one is over, and those after it wait behind it.
  if (session_by_trace(get_le32(p.ptr + 1))) {
    npersist_hand_back();
    heap_free(p.ptr, HEAP_TAG);
    return;
  }
  take_session(*s);
  s->stored = s->isPersistant = true;
  s->job = SERVICE_JOB_SEND_STORED;
  s->payload = p.ptr;
  s->len = p.len;
  s->traceId = get_le32(p.ptr + 1);
  s->time = timer_ticks();
  std::strcpy(s->persist_name, name);
  std::strcpy(s->label, "STORED");
  forwarding = true;
}

// A persistent request just stored goes out at once only when nothing is
// before it: no persistent request under way and no other in the store.
bool goes_at_once() { return net_is_active() && !forwarding && npersist_counted() && npersist_waiting() == 1; }

// The SEND of a request in a new heap block of `*len` bytes; null when it is
// too large or cannot be allocated.
uint8_t *build_send(const service_request_t &request, uint32_t trace, const rtc_t &utc, uint16_t *len) {
  uint32_t method_sz = request.method ? static_cast<uint32_t>(std::strlen(request.method)) + 1 : 0;
  uint32_t logical_sz = request.logical_id ? static_cast<uint32_t>(std::strlen(request.logical_id)) + 1 : 0;
  uint32_t payload_sz = 0;
  if (request.payload && object_serialize(request.payload, nullptr, &payload_sz) != 0) return nullptr;
  uint64_t total = uint64_t{HDR_SIZE} + SEND_DTO_SIZE + method_sz + logical_sz + payload_sz;
  if (total > NET_MAX_PAYLOAD) return nullptr;
  auto *msg = static_cast<uint8_t *>(heap_alloc(static_cast<uint32_t>(total), HEAP_TAG));
  if (!msg) return nullptr;
  std::memset(msg, 0, static_cast<size_t>(total));

  msg[0] = SERVICE_VERSION;
  put_le32(msg + 1, trace);
  uint8_t *dto = msg + HDR_SIZE;
  put_le32(dto, static_cast<uint32_t>(request.priority));
  put_le32(dto + 4, static_cast<uint32_t>(request.target));
  put_le16(dto + SEND_METHOD_SZ_AT, static_cast<uint16_t>(method_sz));
  put_le16(dto + 10, utc.year);
  dto[12] = utc.mon;
  dto[13] = utc.mday;
  dto[14] = utc.hour;
  dto[15] = utc.min;
  dto[16] = utc.sec;
  put_le32(dto + 17, request.lifetime);
  put_le16(dto + SEND_LOGICAL_SZ_AT, static_cast<uint16_t>(logical_sz));
  put_le32(dto + 23, request.tag_id);
  put_le32(dto + 27, wire_modifiers(request.modifiers));
  uint8_t *at = dto + SEND_DTO_SIZE;
  if (method_sz) std::memcpy(at, request.method, method_sz);
  at += method_sz;
  if (logical_sz) std::memcpy(at, request.logical_id, logical_sz);
  at += logical_sz;
  if (request.payload) object_serialize(request.payload, at, &payload_sz);
  *len = static_cast<uint16_t>(total);
  return msg;
}

}  // namespace

void service_set_error_log(service_error_log_f log) { error_log = log; }

void service_init(int service_posid) {
  engine_id = service_posid;
  send_counter = 0;
  send_seq = 0;
  forwarding = false;
  for (service_session_t &s : sessions) s = service_session_t{};
  sessions_used = 0;
  reports = report_state_t{};
  stored_check_time = 0;
  stored_pause = STORED_CHECK_MS;
  store_failing = false;
  net_register_handler(NET_T_SERVICE_SEND_ACK, handle_send_ack);
  net_register_handler(NET_T_SERVICE_RESPONSE, handle_response);
  net_register_handler(NET_T_SERVICE_ENQUIRE, handle_enquire);
  net_register_handler(NET_T_SERVICE_REPORT_ACK, handle_report_ack);
}

// Persistent requests not yet taken by the server are kept for the next start.
void service_terminate() {
  for (service_session_t &s : sessions) {
    if (s.used && !s.stored && !held_in_store(s) && s.isPersistant && s.payload) store(s);
    free_session(s);
  }
  npersist_terminate();
}

// A persistent request is written to the store before it is first sent, so
// that neither a kill nor a power cut loses it, and its file goes only once
// the server has taken it. It is sent at once when nothing is before it;
// otherwise it waits in the store and the store sends it in its turn.
int service_send(service_request_t *request, service_cb_f cb, void *ud, const char *label) {
  if (!request) return -1;
  const bool persistent = request->modifiers & SERVICE_MOD_PERSISTANT;
  service_session_t *s = free_session_slot();
  if (!s && !persistent) return -1;  // a persistent one is stored all the same
  rtc_t utc{};
  rtc_utctime(&utc);
  uint32_t trace = 0;
  for (int tries = 0; tries <= UINT8_MAX; ++tries) {
    trace = rtc_condense(&utc) << 8 | ++send_counter;
    if (!session_by_trace(trace)) break;
  }
  uint16_t len = 0;
  uint8_t *msg = build_send(*request, trace, utc, &len);
  if (!msg) return -1;
  char label_text[LABEL_SIZE] = "";
  if (label) {
    std::strncpy(label_text, label, LABEL_SIZE - 1);
    label_text[LABEL_SIZE - 1] = '\0';
  }
  char name[NPERSIST_NAME_MAX] = "";
  const bool kept = persistent && keep(msg, len, label_text, name);
  if (!s || (kept && !goes_at_once())) {
    heap_free(msg, HEAP_TAG);
    if (!s) return -1;
    // Its callback hears FAILED at the next poll, as a stored request's does.
    take_session(*s);
    s->job = SERVICE_JOB_CREATE;
    s->cb = cb;
    s->ud = ud;
    std::strcpy(s->label, label_text);
    return 0;
  }

  take_session(*s);
  s->job = SERVICE_JOB_SEND;
  s->isPersistant = persistent;
  s->isTransient = request->modifiers & SERVICE_MOD_TRANSIENT;
  s->isOneWay = request->modifiers & SERVICE_MOD_ONE_WAY;
  s->cb = cb;
  s->ud = ud;
  s->payload = msg;
  s->len = len;
  s->traceId = trace;
  s->time = timer_ticks();
  s->target = request->target;
  s->timeout = request->lifetime ? std::min(request->lifetime, LIFETIME_MAX_S) * MS_PER_SECOND : DEFAULT_TIMEOUT_MS;
  std::strcpy(s->label, label_text);
  std::strcpy(s->persist_name, name);
  if (kept) forwarding = true;
  if (transmit(*s)) return 0;
  if (!s->isPersistant) {
    free_session(*s);
    return -1;
  }
  if (kept) {
    // It waits in the store for the store to send it.
    s->persist_name[0] = '\0';
    release_message(*s);
    forward_next();
  }
  s->job = SERVICE_JOB_CREATE;
  return 0;
}

void service_poll() {
  npersist_poll();
  // Most passes: no session to run and no link to forward or report on.
  if (sessions_used == 0 && !net_is_active()) return;
  run_jobs();
  forward_stored();
  if (net_is_active() && (reports.due || timer_elapsed(reports.last) >= REPORT_INTERVAL_MS)) send_report();
}

void service_set_state(int32_t track_id, int state) {
  for (service_session_t &s : sessions)
    if (s.used && s.report.track_id == static_cast<uint32_t>(track_id)) {
      s.report.state = static_cast<int8_t>(state);
      schedule_report();
    }
}

int service_unused_pending(long target) {
  for (const service_session_t &s : sessions)
    if (s.used && s.target == target && s.report.track_id && s.report.state == SERVICE_STATE_UNUSED) return 1;
  return 0;
}

const char *service_result_name(service_result_t res) {
  static constexpr const char *names[] = {"UNKNOWN", "RESPONSE", "FAILED", "PERSISTED", "COMPLETE", "TIMEOUT"};
  return res >= 0 && res < static_cast<int>(std::size(names)) ? names[res] : "???";
}

int sessioncount() {
  int n = 0;
  for (const service_session_t &s : sessions) n += s.used ? 1 : 0;
  return n;
}

void sessionreport() {
  debug_write(0, "=== Session Report ===\r\n");
  for (int i = 0; i < SESSIONS; ++i) {
    const service_session_t &s = sessions[i];
    if (!s.used) continue;
    debug_write(0, "Session %d traceid %ld\r\n", i, s.traceId);
    debug_write(0, "                job %d\r\n", static_cast<int>(s.job));
    debug_write(0, "                persist %d\r\n", s.isPersistant ? 1 : 0);
    debug_write(0, "                trans. %d\r\n", s.isTransient ? 1 : 0);
    debug_write(0, "                report  tranid %ld track_id %ld state %d\r\n", s.report.tranId,
                s.report.track_id, static_cast<int>(s.report.state));
    debug_write(0, "                stime=%ld elapsed=%ld timeout=%ld\r\n", s.time, timer_elapsed(s.time), s.timeout);
    debug_write(0, "                label=%s\r\n", s.label);
  }
  debug_write(0, "=================\r\n");
}
