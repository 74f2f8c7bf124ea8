// A ceiling of CPU time for work whose cost no count can foresee: a
// script's run, whatever paths its work takes through the interpreter, the
// libraries and the engine.
//
// The ceiling tells itself: a timer on the thread's own CPU clock ticks
// every CPU_CEILING_TICK_MS of CPU the thread spends while runs come, and
// the tick that finds the armed run past its ceiling raises a flag. Every
// loop a script can reach only tests that flag, one load, so no loop has to
// look at a clock, and no loop is left that nobody looks inside. Time the
// thread spends off the CPU (a stopped process, an overloaded till, a
// virtual machine's pause) is never taken for work.
//
// The tick is a real-time signal directed at the thread, taken from those
// nobody handles; it only ticks while runs come, and a tick that finds no
// run armed since the tick before stops it. Where no such timer can be had, the count
// hook looks at the clock itself (cpu_ceiling_look), as the only check.
#pragma once

#include <cstdint>

constexpr uint32_t CPU_CEILING_TICK_MS = 10;  // how far a run may go past its ceiling

// Arms the ceiling from now: the flag rises once `limit_ms` of this
// thread's CPU time has been spent. Arming again starts afresh.
void cpu_ceiling_arm(uint32_t limit_ms);
void cpu_ceiling_disarm();
// Deletes the timer and hands the signal back as it was found; the next
// arming sets them up again.
void cpu_ceiling_terminate();

// Raised by the tick, cleared by arming and disarming. A signal handler may
// write it: an int is what sig_atomic_t is here, without <csignal> in every
// header that tests the flag.
inline volatile int cpu_ceiling_flag = 0;
// True once the armed ceiling has been passed: one load, cheap enough for
// every step of any loop.
inline bool cpu_ceiling_passed() { return cpu_ceiling_flag != 0; }
// The flag's address, for code that cannot include this header (the
// interpreter's C sources).
const volatile int *cpu_ceiling_flag_address();
// The flag; where no timer could be had, a look at the CPU clock once
// enough time has passed since the last. For the count hook.
bool cpu_ceiling_look();
// The CPU time spent since the ceiling was armed, in microseconds: a tick's
// worth for each tick that fell within the run. A run shorter than a tick
// is charged a whole one or nothing, as the ticks fall, so that what many
// runs are charged adds up to the CPU they spent between them, and none is
// charged for time it spent off the CPU (waiting for a disk, or for a busy
// till's other work). Where no timer could be had, the CPU clock itself.
uint64_t cpu_ceiling_spent_us();
