// Bypass mode, switched by the site controller.
#pragma once

enum bypass_mode_t : int {
  BYPASS_OFF = 0,
  BYPASS_PORT = 1,  // the POS stream goes to the printer by the host: line assembly is not fed
};

void bypass_init();
void bypass_poll();
bypass_mode_t bypass_mode();
