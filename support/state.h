// State reports to the site controller and the reply handed to the application.
#pragma once

#include "support/object.h"

using state_cb_f = void (*)(void *ud, object_t *graph);

// What the report tells of the layers above: the configuration id, the
// host-interface version and the log flags, handed over by the application
// at start. Until then they read as empty and 0.
struct state_report_source_t {
  const char *(*config_id)();
  const char *(*host_interface_version)();
  int (*log_flags)();
};
void state_set_report_source(const state_report_source_t *source);

void state_init();
void state_poll();
int state_set_callback(state_cb_f cb, void *ud);
