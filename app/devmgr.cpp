#include "app/devmgr.h"

#include "app/logger.h"

void devmgr_init() {}
void devmgr_poll() {}
bool devmgr_net_busy() { return false; }

// Host messages are taken and dropped until their handlers exist.
void devmgr_process_msg(int, const uint8_t *, int) {}

// No activation block can be configured yet.
bool devmgr_activate() { return false; }

// Keyboard, scanner and window blocks reach the host once its message kinds are handled.
void devmgr_output_HID_block(const uint8_t *) { logger_trace("Devmgr: keyboard block not sent"); }
void devmgr_output_nimbrel_block(const uint8_t *) { logger_trace("Devmgr: window block not sent"); }
void devmgr_set_activation(const char *) {}
