#include "app/value/vvm_pool.h"

#include <cstring>
#include <new>

#include "app/blocks/datablocks.h"
#include "app/logger.h"
#include "app/script_api.h"
#include "app/util/utf8.h"
#include "app/value/vvm_params.h"
#include "bsp/heap.h"
#include "bsp/slavemain.h"
#include "bsp/timer.h"
#include "bsp/xprint.h"

namespace {

constexpr uint32_t REQ_WAITING = 0;            // not sent yet
constexpr uint32_t REQ_FINISHED = 0xFFFFFFFF;  // no more responses expected
constexpr timer_val_t POLL_INTERVAL_MS = 20;   // a send round at most every 21 ms
constexpr uint32_t NOTIFY_LIFETIME = 999;      // seconds
constexpr int LABEL_SIZE = 64;
constexpr int POSITION_SIZE = 12;
constexpr int NAME_SIZE = 64;  // UCS-2 key and name as UTF-8
constexpr char STATUS_PREFIX = ':';
constexpr const char *REQUEST_PREFIX = "request.";

struct response_errors_t {
  char *source;
  char *type;
  char *detail;
};

struct POOL_ENTRY {
  char key[VVM_POOL_ENTRY_KEY_MAX + 1];
  vtable_t *params;
  int result;  // 0 while no outcome is known
  vtable_t *fields;
  uint32_t req_id;
  uint32_t track_id;  // while the site controller waits to hear whether the response was used
  vvm_opts_t *opts;
  response_errors_t response;
  int service_status;
  POOL_ENTRY *next;
};

POOL_ENTRY *pool_data_list;  // newest first
timer_val_t poll_timer;
uint32_t req;
char pos_position[POSITION_SIZE];

constexpr const char *result_display_names[] = {
    "NONE",         "OK",           "FAIL",          "OUT OF STOCK",    "DECLINED",    "LOYALTY FAIL",
    "LOYALTY OK",   "LOYALTY INVALID", "VOUCHER OK", "VOUCHER INVALID", "VOUCHER USED", "VOUCHER FAIL",
    "REISSUE",      "NOT FOUND",    "SCRIPT OK",     "SCRIPT FAIL",     "REDEEM OK",   "REDEEM FAIL",
    "REDEEM PTS REQD", "REDEEM INVALID",
};

void *request_ud(uint32_t id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id)); }

POOL_ENTRY *find_entry(const char *key) {
  if (!key) return nullptr;
  for (POOL_ENTRY *e = pool_data_list; e; e = e->next)
    if (std::strcmp(e->key, key) == 0) return e;
  return nullptr;
}

// Only a request that went out can be answered: a notify's response (0) and
// a finished entry's number never match.
POOL_ENTRY *find_sent(uint32_t id) {
  if (id == REQ_WAITING || id == REQ_FINISHED) return nullptr;
  for (POOL_ENTRY *e = pool_data_list; e; e = e->next)
    if (e->req_id == id) return e;
  return nullptr;
}

char *copy_text(const char *text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  auto *copy = static_cast<char *>(heap_alloc(static_cast<uint32_t>(n + 1), HEAP_TAG));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

void drop_errors(POOL_ENTRY *e) {
  heap_free(e->response.source, HEAP_TAG);
  heap_free(e->response.type, HEAP_TAG);
  heap_free(e->response.detail, HEAP_TAG);
  e->response = {};
  e->service_status = 0;
}

void unlink_entry(POOL_ENTRY *entry) {
  for (POOL_ENTRY **p = &pool_data_list; *p; p = &(*p)->next) {
    if (*p != entry) continue;
    *p = entry->next;
    entry->next = nullptr;
    return;
  }
}

void destroy_entry(POOL_ENTRY *e) {
  vtable_destroy(e->params);
  vtable_destroy(e->fields);
  drop_errors(e);
  vvm_opts_destroy(e->opts);
  heap_free(e, HEAP_TAG);
}

// Unlinked first: the reversal event runs the event triggers, and nothing
// they do may meet the entry half freed.
void vvm_pool_free_entry(POOL_ENTRY *entry) {
  unlink_entry(entry);
  if (entry->track_id) {
    if (entry->opts->vvm_reversal_event[0]) filter_event(entry->opts->vvm_reversal_event);
    service_set_state(static_cast<int32_t>(entry->track_id), SERVICE_STATE_UNUSED);
    entry->track_id = 0;
  }
  destroy_entry(entry);
}

uint8_t modifiers_of(const vvm_opts_t *o) {
  uint8_t m = 0;
  if (o->is_one_way) m |= SERVICE_MOD_ONE_WAY;
  if (o->is_reversible) m |= SERVICE_MOD_REVERSIBLE;
  if (o->is_persistent) m |= SERVICE_MOD_PERSISTANT;
  if (o->is_transient) m |= SERVICE_MOD_TRANSIENT;
  if (o->is_secure) m |= SERVICE_MOD_SECURE;
  if (o->is_auditable) m |= SERVICE_MOD_AUDITABLE;
  return m;
}

service_request_t request_of(const vvm_opts_t *o, object_t *payload) {
  service_request_t r{};
  r.target = o->vendor;
  r.method = o->vvm_cmd;
  r.priority = static_cast<service_priority_t>(o->priority);
  r.lifetime = o->timeout;
  r.logical_id = pos_position;
  r.modifiers = modifiers_of(o);
  r.payload = payload;
  return r;
}

void send_entry(POOL_ENTRY *e) {
  object_t *payload = vtable_to_object(e->params);
  service_request_t r = request_of(e->opts, payload);
  char label[LABEL_SIZE];
  xprint_snf(label, sizeof label, "VVM POOL - %ld", e->opts->vendor);
  req = vvm_pool_next_request_id(req);
  e->req_id = req;
  if ((e->opts->fail_on_pending_unused && service_unused_pending(e->opts->vendor)) ||
      service_send(&r, vvm_pool_DataCallback, request_ud(e->req_id), label) != 0) {
    e->result = e->opts->result_tx_fail;
    e->req_id = REQ_FINISHED;
  }
  object_destroy(payload);
}

void send_notify(const vvm_param_block_t *block) {
  object_t *payload = vtable_to_object(block->params);
  service_request_t r = request_of(block->opts, payload);
  r.lifetime = NOTIFY_LIFETIME;
  r.modifiers = SERVICE_MOD_ONE_WAY | SERVICE_MOD_PERSISTANT;
  service_send(&r, vvm_pool_DataCallback, request_ud(REQ_WAITING), "VVM POOL - notify");
  object_destroy(payload);
}

// The mapped result of a good response; unknown names leave result_ok.
void apply_result_map(POOL_ENTRY *e) {
  const vvm_opts_t *o = e->opts;
  if (!o->result_field_name[0] || !o->result_field_map) return;
  const char *value = vtable_get_utf8(e->fields, o->result_field_name, 0);
  const char *mapped = value ? vtable_get_utf8(o->result_field_map, value, 0) : nullptr;
  if (!mapped) return;
  const int code = get_result_code_by_name(mapped);
  if (code <= 0) {
    logger_error("VVM result map name unknown - %s", mapped);
    return;
  }
  e->result = code;
  logger_trace("vvm_pool: Result from field -> %d\r\n", code);
}

int take_response(POOL_ENTRY *e, const service_response_t *response) {
  vtable_destroy(e->fields);
  e->fields = vtable_from_object(response->payload);
  if (response->status == 0) {
    e->result = e->opts->result_fail;
    return SERVICE_STATE_UNUSED;
  }
  e->result = e->opts->result_ok;
  apply_result_map(e);
  if (e->opts->is_transient) return SERVICE_STATE_USED;
  e->track_id = static_cast<uint32_t>(response->track_id);
  return SERVICE_STATE_PENDING;
}

void put_text(char *buffer, uint16_t size, const char *text) {
  const size_t n = strnlen(text ? text : "", size - 1u);
  if (n) std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

bool status_value(const POOL_ENTRY *e, const char *name, char *buffer, uint16_t size, int instance) {
  if (std::strncmp(name, REQUEST_PREFIX, std::strlen(REQUEST_PREFIX)) == 0) {
    const char *value = vtable_get_utf8(e->params, name + std::strlen(REQUEST_PREFIX), instance);
    if (!value) return false;
    put_text(buffer, size, value);
    return true;
  }
  char number[POSITION_SIZE];
  const char *text;
  if (std::strcmp(name, "err_type") == 0) {
    text = e->response.type;
  } else if (std::strcmp(name, "err_detail") == 0) {
    text = e->response.detail;
  } else if (std::strcmp(name, "err_source") == 0) {
    text = e->response.source;
  } else if (std::strcmp(name, "result") == 0) {
    xprint_snf(number, sizeof number, "%d", e->result);
    text = number;
  } else if (std::strcmp(name, "resultname") == 0) {
    text = vvm_pool_result_name(e->result);
  } else if (std::strcmp(name, "status") == 0) {
    xprint_snf(number, sizeof number, "%d", e->service_status);
    text = number;
  } else if (std::strcmp(name, "may_reverse") == 0) {
    text = e->track_id ? "1" : "0";
  } else {
    return false;
  }
  put_text(buffer, size, text);
  return true;
}

}  // namespace

vvm_opts_t *vvm_opts_create() {
  void *mem = heap_alloc(sizeof(vvm_opts_t), HEAP_TAG);
  if (!mem) return nullptr;
  auto *o = new (mem) vvm_opts_t{};
  o->sendNotify = true;
  o->is_transient = true;
  o->priority = VVM_PRIORITY_HIGH;
  o->result_ok = 1;
  o->result_tx_fail = 2;
  o->result_fail = 2;
  o->vvm_ctx = VVM_CTX_STOCK;
  std::strcpy(o->vvm_cmd, "GET_STOCK");
  o->vvm_action = vaRequest;
  return o;
}

vvm_opts_t *vvm_opts_copy(const vvm_opts_t *opts) {
  if (!opts) return nullptr;
  void *mem = heap_alloc(sizeof(vvm_opts_t), HEAP_TAG);
  if (!mem) return nullptr;
  auto *copy = new (mem) vvm_opts_t(*opts);
  copy->result_field_map = nullptr;
  if (opts->result_field_map && !(copy->result_field_map = vtable_duplicate(opts->result_field_map))) {
    heap_free(copy, HEAP_TAG);
    return nullptr;
  }
  return copy;
}

void vvm_opts_destroy(vvm_opts_t *opts) {
  if (!opts) return;
  vtable_destroy(opts->result_field_map);
  heap_free(opts, HEAP_TAG);
}

vvm_param_block_t *vvm_param_block_create() {
  void *mem = heap_alloc(sizeof(vvm_param_block_t), HEAP_TAG);
  if (!mem) return nullptr;
  auto *block = new (mem) vvm_param_block_t{0, 0, vvm_opts_create(), vtable_create(), true};
  if (!block->opts || !block->params) {
    vvm_param_block_destroy(block);
    return nullptr;
  }
  return block;
}

void vvm_param_block_destroy(vvm_param_block_t *block) {
  if (!block) return;
  vvm_opts_destroy(block->opts);
  vtable_destroy(block->params);
  heap_free(block, HEAP_TAG);
}

uint32_t vvm_pool_next_request_id(uint32_t last) {
  uint32_t next = last + 1;
  while (next == REQ_WAITING || next == REQ_FINISHED) ++next;
  return next;
}

void vvm_pool_init() {
  vvm_pool_terminate();
  poll_timer = timer_ticks();
  req = 0;
  xprint_snf(pos_position, sizeof pos_position, "%d", slave_id());
}

void vvm_pool_terminate() {
  while (POOL_ENTRY *e = pool_data_list) {
    pool_data_list = e->next;
    destroy_entry(e);
  }
}

namespace {

void send_waiting() {
  poll_timer = timer_ticks();
  for (POOL_ENTRY *e = pool_data_list; e; e = e->next)
    if (e->req_id == REQ_WAITING) send_entry(e);
}

}  // namespace

void vvm_pool_poll() {
  if (timer_elapsed(poll_timer) > POLL_INTERVAL_MS) send_waiting();
}

void vvm_pool_process_vvm_request(const uint8_t *text, uint32_t length, char *key, int key_size, uint16_t vendor,
                                  uint16_t product, int *context, void *user) {
  if (key && key_size > 0) key[0] = '\0';
  if (context) *context = VVM_CTX_NONE;
  char pool_key[VVM_POOL_KEY_MAX + 1] = "VVM";
  vvm_param_block_t *block = make_param_block(text, length, pool_key, sizeof pool_key, vendor, product);
  if (!block) return;
  vvm_opts_t *o = block->opts;
  if (o->timeout == 0) o->timeout = VVM_DEFAULT_TIMEOUT;
  bool wait = false;
  switch (o->vvm_action) {
    case vaRequest:
      if (!vvm_pool_requestdata(pool_key, block, user))
        logger_error("VVM Request failure (%ld)", o->vendor);
      else
        wait = block->wait;
      break;
    case vaNotify: send_notify(block); break;
    case vaBlock: wait = true; break;
    case vaDispose: vvm_pool_dispose(pool_key); break;
    case vaUsed: vvm_pool_set_usage(pool_key, true); break;
    case vaInvalid: break;
  }
  if (wait && key && key_size > 0 && std::strlen(pool_key) < static_cast<size_t>(key_size)) {
    std::strcpy(key, pool_key);
    if (context) *context = o->vvm_ctx;
  }
  vvm_param_block_destroy(block);
}

bool vvm_pool_requestdata(const char *key, const vvm_param_block_t *block, void *) {
  if (!key || !block || !block->opts || strnlen(key, VVM_POOL_ENTRY_KEY_MAX + 1) > VVM_POOL_ENTRY_KEY_MAX)
    return false;
  vvm_pool_dispose(key);
  void *mem = heap_alloc(sizeof(POOL_ENTRY), HEAP_TAG);
  if (!mem) return false;
  auto *e = new (mem) POOL_ENTRY{};
  std::strcpy(e->key, key);
  e->opts = vvm_opts_copy(block->opts);
  e->params = vtable_duplicate(block->params);
  if (!e->opts || !e->params) {
    destroy_entry(e);
    return false;
  }
  e->next = pool_data_list;
  pool_data_list = e;
  return true;
}

int vvm_pool_getresult(const char *key) {
  const POOL_ENTRY *e = find_entry(key);
  return e ? e->result : -1;
}

void vvm_pool_setresult(const char *key, const char *result_name) {
  POOL_ENTRY *e = find_entry(key);
  const int code = get_result_code_by_name(result_name);
  if (code < 0)
    logger_error("VVM result name unknown - %s", result_name);
  else if (e)
    e->result = code;
}

void vvm_pool_set_usage(const char *key, bool used) {
  POOL_ENTRY *e = find_entry(key);
  if (!e || !e->track_id) return;
  service_set_state(static_cast<int32_t>(e->track_id), used ? SERVICE_STATE_USED : SERVICE_STATE_UNUSED);
  e->track_id = 0;
}

const vtable_t *vvm_pool_get_params(const char *key) {
  const POOL_ENTRY *e = find_entry(key);
  return e ? e->params : nullptr;
}

const vtable_t *vvm_pool_get_fields(const char *key) {
  const POOL_ENTRY *e = find_entry(key);
  return e ? e->fields : nullptr;
}

bool vvm_pool_get_u(const char *key, const char *name, char *buffer, uint16_t size, int instance) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  const POOL_ENTRY *e = find_entry(key);
  if (!e || !name) return false;
  if (name[0] == STATUS_PREFIX) return status_value(e, name + 1, buffer, size, instance);
  const char *value = vtable_get_utf8(e->fields, name, instance);
  if (!value) return false;
  put_text(buffer, size, value);
  return true;
}

bool vvm_pool_get_w(const xwchar_t *key, const xwchar_t *name, char *buffer, uint16_t size, int instance) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  if (!key || !name) return false;
  char utf8_key[NAME_SIZE];
  char utf8_name[NAME_SIZE];
  utf8_from_ucs2z(key, utf8_key, sizeof utf8_key);
  utf8_from_ucs2z(name, utf8_name, sizeof utf8_name);
  return vvm_pool_get_u(utf8_key, utf8_name, buffer, size, instance);
}

void vvm_pool_dispose(const char *key) {
  if (!key) {
    while (pool_data_list) vvm_pool_free_entry(pool_data_list);
    return;
  }
  if (POOL_ENTRY *e = find_entry(key)) vvm_pool_free_entry(e);
}

int vvm_pool_key_size(const char *name) {
  const char *colon = name ? std::strchr(name, ':') : nullptr;
  return colon ? static_cast<int>(colon - name) : 0;
}

void vvm_pool_print_fields(uint8_t port, const char *key, bool request) {
  const POOL_ENTRY *e = find_entry(key);
  if (e) show_table(port, request ? e->params : e->fields, nullptr);
}

const char *vvm_pool_result_name(int result) {
  constexpr int count = static_cast<int>(sizeof result_display_names / sizeof result_display_names[0]);
  return result >= 0 && result < count ? result_display_names[result] : "???";
}

int vvm_pool_DataCallback(void *ud, service_result_t result, service_response_t *response) {
  POOL_ENTRY *e = find_sent(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ud)));
  if (response) {
    const service_error_t *err = response->error;
    if (!err)
      logger_trace("vvm_pool: Response Ok\r\n");
    else
      logger_trace("vvm_pool: Stat %d Src=%s Type=%s Detail=%s\r\n", response->status, err->source, err->type,
                   err->detail);
  }
  if (!e) return SERVICE_STATE_UNUSED;
  if (e->result != 0) return result == SERVICE_RESULT_RESPONSE ? SERVICE_STATE_UNUSED : SERVICE_STATE_USED;
  if (result != SERVICE_RESULT_COMPLETE) e->req_id = REQ_FINISHED;
  drop_errors(e);
  if (response) {
    e->service_status = response->status;
    if (response->error) {
      e->response.source = copy_text(response->error->source);
      e->response.type = copy_text(response->error->type);
      e->response.detail = copy_text(response->error->detail);
    }
  }
  switch (result) {
    case SERVICE_RESULT_FAILED:
    case SERVICE_RESULT_PERSISTED:
    case SERVICE_RESULT_TIMEOUT:
      e->result = e->opts->result_tx_fail;
      return SERVICE_STATE_USED;
    case SERVICE_RESULT_RESPONSE:
      if (response) return take_response(e, response);
      e->result = e->opts->result_tx_fail;
      return SERVICE_STATE_USED;
    default:
      return SERVICE_STATE_USED;
  }
}
