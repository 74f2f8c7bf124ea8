// How the remote-management modules call the site controller: target 1,
// low priority, transient, no logical id.
#pragma once

#include <cstdint>

#include "support/object.h"
#include "support/service.h"

int remote_send(const char *method, uint32_t lifetime, object_t *payload, service_cb_f cb, void *ud,
                const char *label);
