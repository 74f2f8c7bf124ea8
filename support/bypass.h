// Bypass mode: a switch held in properties that the site controller sets and
// the receipt engine consults.
#pragma once

#include <cstdint>

enum bypass_mode_t : int {
  BYPASS_NONE = 0,
  BYPASS_PORT = 1,         // the POS stream goes to the printer by the host: line assembly is not fed
  BYPASS_APPLICATION = 2,
};

using bypass_cb_f = void (*)(void *ud, bypass_mode_t mode);

void bypass_init();
void bypass_poll();
// The configured mode while bypass is enabled, else BYPASS_NONE.
bypass_mode_t bypass_get_mode();
int bypass_set(uint8_t enabled);
int bypass_set_callback(bypass_cb_f cb, void *ud);
