// Named remote services of the site controller: how a module sends a request
// and learns its one final result.
#pragma once

#include <cstdint>

#include "bsp/xprint.h"
#include "support/object.h"

enum service_priority_t : int {
  SERVICE_PRIORITY_LOW = 0,
  SERVICE_PRIORITY_MED = 1,
  SERVICE_PRIORITY_HIGH = 2,
};

// Request modifier bits.
enum : uint8_t {
  SERVICE_MOD_ONE_WAY = 0x01,
  SERVICE_MOD_REVERSIBLE = 0x02,
  SERVICE_MOD_PERSISTANT = 0x04,
  SERVICE_MOD_TRANSIENT = 0x08,
  SERVICE_MOD_SECURE = 0x10,
  SERVICE_MOD_AUDITABLE = 0x20,
};

struct service_request_t {
  int flags;
  int32_t target;
  const char *method;
  service_priority_t priority;
  uint32_t lifetime;  // seconds to wait for the response; 0: 20 seconds
  uint32_t tag_id;
  const char *logical_id;
  uint8_t modifiers;
  object_t *payload;  // serialised when sent; the caller keeps its reference
};

enum service_result_t : int {
  SERVICE_RESULT_UNKNOWN = 0,
  SERVICE_RESULT_RESPONSE = 1,
  SERVICE_RESULT_FAILED = 2,
  SERVICE_RESULT_PERSISTED = 3,
  SERVICE_RESULT_COMPLETE = 4,
  SERVICE_RESULT_TIMEOUT = 5,
};

enum service_response_state_t : int {
  SERVICE_STATE_PENDING = 0,
  SERVICE_STATE_UNKNOWN = 1,
  SERVICE_STATE_USED = 2,
  SERVICE_STATE_UNUSED = 3,
};

struct service_error_t {
  int flags;
  const char *source;
  const char *type;
  const char *detail;
};

struct service_response_t {
  int flags;
  int32_t track_id;
  uint8_t status;
  service_error_t *error;  // NULL when the response carries no error
  object_t *payload;       // NULL when none; valid during the callback only
};

// `response` is set only with SERVICE_RESULT_RESPONSE; the value returned for
// a response is its reported state.
using service_cb_f = int (*)(void *ud, service_result_t result, service_response_t *response);

void service_init(int service_posid);
// Where the module's errors are logged (the application's event log); none
// until one is handed over.
using service_error_log_f = void (*)(const char *fmt, xprint_list args);
void service_set_error_log(service_error_log_f log);
// Stores the persistent requests the server has not taken, frees the rest.
void service_terminate();
// 0, or -1: no request, no free session, too large, or (not persistent) the
// link refused it. The callback sees exactly one final result: COMPLETE,
// FAILED or TIMEOUT. A persistent request is written to persist/ before it
// is sent and stays there until the server takes it; persistent requests
// reach the server one at a time in the order they were made, those stored
// first. One that finds no free session is stored all the same (-1: its
// callback hears nothing) and goes in its turn.
int service_send(service_request_t *request, service_cb_f cb, void *ud, const char *label);
void service_poll();
void service_set_state(int32_t track_id, int state);
int service_unused_pending(long target);
const char *service_result_name(service_result_t res);
int sessioncount();
void sessionreport();
