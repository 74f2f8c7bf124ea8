// Remote commands: named handlers that the site controller can call.
#pragma once

#include "support/object.h"

using command_cb_f = void (*)(void *ud, object_t *arg);

void command_init();
int command_register(const char *name, command_cb_f cb, void *ud);
void command_poll();
void command_terminate();
