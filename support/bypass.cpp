#include "support/bypass.h"

// Switched remotely over the site link; until it exists the engine never bypasses.
void bypass_init() {}
void bypass_poll() {}
bypass_mode_t bypass_get_mode() { return BYPASS_NONE; }
int bypass_set_callback(bypass_cb_f, void *) { return 0; }
