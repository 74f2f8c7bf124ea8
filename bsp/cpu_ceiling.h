// A ceiling of CPU time for work whose cost no count can foresee: a
// script's run, whatever paths its work takes through the interpreter, the
// libraries and the engine. It reads the thread's own CPU clock, so a busy
// machine does not stop work early; the clock is read only once a few
// milliseconds have passed on the cheap wall clock (a thread spends no more
// CPU than the time that passes), so that looking often costs next to
// nothing and a short run never reads it at all.
#pragma once

#include <cstdint>

// Arms the ceiling from now: cpu_ceiling_look() tells once `limit_ms` of
// this thread's CPU time has been spent. Arming again starts afresh.
void cpu_ceiling_arm(uint32_t limit_ms);
void cpu_ceiling_disarm();
// True once the armed ceiling has been passed; looks at the CPU clock when
// enough time has passed since the last look. Cheap enough for every count
// hook and every few thousand steps of a long loop.
bool cpu_ceiling_look();
// What the last look found, without looking.
bool cpu_ceiling_passed();
// The CPU time spent since the ceiling was armed, in microseconds, as the
// ceiling reckons it (for a run shorter than a look's interval, the time
// that passed, which it cannot exceed).
uint64_t cpu_ceiling_spent_us();
