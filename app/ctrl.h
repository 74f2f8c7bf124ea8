// The printer control language: the control table and the printer state.
#pragma once

void ctrl_init();
void ctrl_cleanup();
