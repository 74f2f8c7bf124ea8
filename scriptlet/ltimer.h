// Script timers: named one-shot timers armed by scripts, their callbacks
// run from the engine's poll.
#pragma once

void ltimer_init();  // before the interpreter exists: no timers
// Calls the callbacks of the timers that fell due; from the scriptlet
// host's poll, protected.
void ltimer_poll();
// Some timer is armed: without one the poll has nothing to do.
bool ltimer_armed();
// From now on timers fall due by the time it is now, whatever the clock
// says later: the host stops and moves the clock on for the print road only.
void ltimer_hold();
