// Script timers: armed by scripts, their callbacks run from the engine's poll.
#pragma once

void ltimer_init();
void ltimer_poll();
