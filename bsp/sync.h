// Requests for another run-loop pass, and the engine's terminate flag.
#pragma once

void sync_init();
void sync_terminate();
bool sync_terminating();
void sync_poll_now();
void sync_wait_poll();
