// State reports to the site controller and the reply handed to the application.
#pragma once

#include "support/object.h"

using state_cb_f = void (*)(void *ud, object_t *graph);

void state_init();
void state_poll();
int state_set_callback(state_cb_f cb, void *ud);
