// The value-service request pool: requests to the site's value service
// (vouchers, stock, loyalty) kept by key, their response fields, and the
// result code each outcome gives the receipt. Entries are sent from the
// poll, answered through the service protocol, and told back to the site
// controller as used or unused.
#pragma once

#include <cstdint>

#include "app/util/xwchar.h"
#include "app/value/vtable.h"
#include "support/service.h"

constexpr int VVM_POOL_KEY_MAX = 63;        // characters of the key part of a field name
constexpr int VVM_POOL_ENTRY_KEY_MAX = 15;  // characters of a pool entry's key
constexpr int VVM_RESULT_FIELD_NAME_MAX = 63;
constexpr int VVM_CMD_MAX = 31;
constexpr int VVM_REVERSAL_EVENT_MAX = 31;
constexpr uint32_t VVM_DEFAULT_TIMEOUT = 15;  // seconds, for a block that names none

enum vvm_actions_t : int { vaRequest = 0, vaNotify = 1, vaBlock = 2, vaDispose = 3, vaUsed = 4, vaInvalid = 5 };

// What a blocking request hands back: which context key the receipt waits on.
enum vvm_pool_context_t : int {
  VVM_CTX_NONE = 0,
  VVM_CTX_INVALID = 1,
  VVM_CTX_STOCK = 2,
  VVM_CTX_VOUCHER_REDEEM = 3,
  VVM_CTX_LOYALTY_ENQUIRY = 4,
  VVM_CTX_LOYALTY_REDEEM = 5,
};

enum : int { VVM_PRIORITY_LOW = 0, VVM_PRIORITY_MEDIUM = 1, VVM_PRIORITY_HIGH = 2 };

// Request options; vvm_opts_create gives the defaults.
struct vvm_opts_t {
  bool sendNotify;
  bool is_one_way;
  bool is_reversible;
  bool is_persistent;
  bool is_transient;
  bool is_secure;
  bool is_auditable;
  bool fail_on_pending_unused;  // not sent while the target holds a response reported unused
  int priority;
  uint32_t timeout;  // seconds
  char result_field_name[VVM_RESULT_FIELD_NAME_MAX + 1];
  vtable_t *result_field_map;  // response value -> result name; owned, may be null
  uint8_t result_ok;
  uint8_t result_tx_fail;
  uint8_t result_fail;
  vvm_pool_context_t vvm_ctx;
  char vvm_cmd[VVM_CMD_MAX + 1];
  char vvm_reversal_event[VVM_REVERSAL_EVENT_MAX + 1];
  vvm_actions_t vvm_action;
  int32_t vendor;  // the service target
};

// A parsed parameter text: the request's options and parameters.
struct vvm_param_block_t {
  int32_t vendor;   // of the data block
  int32_t product;  // of the data block
  vvm_opts_t *opts;
  vtable_t *params;
  bool wait;
};

vvm_opts_t *vvm_opts_create();
vvm_opts_t *vvm_opts_copy(const vvm_opts_t *opts);  // with its own copy of the result map
void vvm_opts_destroy(vvm_opts_t *opts);
vvm_param_block_t *vvm_param_block_create();
void vvm_param_block_destroy(vvm_param_block_t *block);

void vvm_pool_init();
void vvm_pool_poll();
// Frees every entry quietly: the engine stops, and so does the service.
void vvm_pool_terminate();
// The request number after `last`: never 0 (waiting) nor 0xFFFFFFFF
// (finished), so that only a request that went out can be answered.
uint32_t vvm_pool_next_request_id(uint32_t last);

// A value-service data block: the parameter text of its content. Leaves in
// `key` the key whose answer the caller is to wait for (empty: none) and the
// request's context in `context`.
void vvm_pool_process_vvm_request(const uint8_t *text, uint32_t length, char *key, int key_size, uint16_t vendor,
                                  uint16_t product, int *context, void *user);
// Queues a request under `key`, replacing any entry of that key; false when
// it cannot be made. The block stays the caller's.
bool vvm_pool_requestdata(const char *key, const vvm_param_block_t *block, void *user);
int vvm_pool_getresult(const char *key);  // -1 when the pool holds no entry for the key
void vvm_pool_setresult(const char *key, const char *result_name);
// Reports the entry's pending response used or unused to the site controller.
void vvm_pool_set_usage(const char *key, bool used);
const vtable_t *vvm_pool_get_params(const char *key);
const vtable_t *vvm_pool_get_fields(const char *key);
// A response field of the entry of `key`, or with a leading ':' one of its
// status values (":result", ":resultname", ":status", ":err_type",
// ":err_detail", ":err_source", ":may_reverse", ":request.<name>"); cut to
// size - 1 bytes. False when there is no entry or no such value.
bool vvm_pool_get_u(const char *key, const char *name, char *buffer, uint16_t size, int instance);
bool vvm_pool_get_w(const xwchar_t *key, const xwchar_t *name, char *buffer, uint16_t size, int instance);
void vvm_pool_dispose(const char *key);  // null: every entry
// Position of the first ':' in `name` (the length of its key part); 0 when none.
int vvm_pool_key_size(const char *name);
// The request parameters (request true) or the response fields of the
// entry of `key` to `port`, one "%s = %s\r\n" line each; nothing when the
// entry or its fields are missing.
void vvm_pool_print_fields(uint8_t port, const char *key, bool request);
// The display name of a result code ("VOUCHER OK"); "???" for none.
const char *vvm_pool_result_name(int result);
// The pool's response routine: `ud` carries the request number.
int vvm_pool_DataCallback(void *ud, service_result_t result, service_response_t *response);
