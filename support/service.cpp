#include "support/service.h"

// No site link carries requests yet: every request is refused and its sender
// keeps its data for a later try.
void service_init(int) {}
int service_send(service_request_t *, service_cb_f, void *, const char *) { return -1; }
void service_poll() {}
