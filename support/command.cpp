#include "support/command.h"

// Commands are polled from the site controller once the link exists; until
// then a registration is accepted and nothing calls it.
void command_init() {}
int command_register(const char *name, command_cb_f cb, void *) { return name && cb ? 0 : -1; }
void command_poll() {}
void command_terminate() {}
