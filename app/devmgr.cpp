#include "app/devmgr.h"

void devmgr_init() {}
void devmgr_poll() {}
bool devmgr_net_busy() { return false; }

// Host messages are taken and dropped until their handlers exist.
void devmgr_process_msg(int, const uint8_t *, int) {}

// No activation block can be configured yet.
bool devmgr_activate() { return false; }
