#include "support/remote.h"

int remote_send(const char *method, uint32_t lifetime, object_t *payload, service_cb_f cb, void *ud,
                const char *label) {
  service_request_t request{};
  request.target = 1;
  request.priority = SERVICE_PRIORITY_LOW;
  request.method = method;
  request.lifetime = lifetime;
  request.modifiers = SERVICE_MOD_TRANSIENT;
  request.payload = payload;
  return service_send(&request, cb, ud, label);
}
