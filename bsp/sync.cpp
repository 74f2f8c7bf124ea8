#include "bsp/sync.h"

#include "bsp/slavemain.h"

namespace {
bool terminate_flag;
}

void sync_init() { terminate_flag = false; }
void sync_terminate() { terminate_flag = true; }
bool sync_terminating() { return terminate_flag; }
void sync_poll_now() { slave_repoll(); }
void sync_wait_poll() {}
