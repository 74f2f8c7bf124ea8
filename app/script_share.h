// The share of the engine's time that scripts' own work may take. Work that
// the POS did not ask for (timer callbacks, jobs that a timer or a job's own
// script queued, and the events those raised, with the scripts they run in
// turn, and the jobs another program's event sets off) shares one quota:
// about a quarter of the engine's time over a few seconds. Past it, that
// work waits its turn; the POS's receipt never waits for it, and one line
// sums up what waited.
//
// The quota is a bucket of CPU time that fills at a quarter of the engine's
// clock (the host's ticks) up to one burst; every self-set run spends the
// CPU it took. Work may start while the bucket holds any.
#pragma once

#include <cstdint>

constexpr uint32_t SCRIPT_SHARE_PERCENT = 25;
constexpr uint32_t SCRIPT_SHARE_BURST_MS = 1000;  // a quarter of four seconds
// What waited is summed up at most this often.
constexpr uint32_t SCRIPT_SHARE_SUMMARY_MS = 60'000;

void script_share_init();
// True while scripts' own work may start.
bool script_share_open();
// CPU time that scripts' own work took.
void script_share_spend(uint64_t cpu_us);
// Scripts' own work runs between these (a timer callback, a script block of
// a job that such work queued): what it queues and raises is its own too.
void script_share_enter();
void script_share_leave();
bool script_share_inside();
