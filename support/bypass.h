// Bypass mode, switched by the site controller.
#pragma once

enum bypass_mode_t : int {
  BYPASS_NONE = 0,
  BYPASS_PORT = 1,         // the POS stream goes to the printer by the host: line assembly is not fed
  BYPASS_APPLICATION = 2,  // the engine copies the stream itself
};

using bypass_cb_f = void (*)(void *ud, bypass_mode_t mode);

void bypass_init();
void bypass_poll();
bypass_mode_t bypass_get_mode();
int bypass_set_callback(bypass_cb_f cb, void *ud);
