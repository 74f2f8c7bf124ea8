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
//
// Its kinds take turns within the quota: of the kinds whose work waits,
// the one that began waiting first goes next, and a kind that had its turn
// waits anew behind the others. So a backlog of one kind (256 events' jobs
// queued at once) never holds the others (a timer every second, the job it
// queues) for longer than a turn of each.
#pragma once

#include <cstdint>

constexpr uint32_t SCRIPT_SHARE_PERCENT = 25;
constexpr uint32_t SCRIPT_SHARE_BURST_MS = 1000;  // a quarter of four seconds
// What waited is summed up at most this often.
constexpr uint32_t SCRIPT_SHARE_SUMMARY_MS = 60'000;

// Whose work it is: the POS's, or a kind of scripts' own.
enum script_work : uint8_t {
  SCRIPT_WORK_NONE = 0,  // the POS's
  SCRIPT_WORK_TIMER,     // a timer's callback
  SCRIPT_WORK_JOB,       // a job that scripts queued (or a job's printing did)
  SCRIPT_WORK_EVENT,     // a job that another program's event set off
};
constexpr int SCRIPT_WORK_KINDS = SCRIPT_WORK_EVENT + 1;

void script_share_init();
// Work of `kind` waits: from the first time it says so after its kind's
// last start, for as long as it says so again within the next service call.
void script_share_waits(script_work kind);
// Work of `kind` waits, and asks for its turn: true while the share lasts
// and no other kind has waited longer.
bool script_share_turn(script_work kind);
// That work starts: its kind waits anew from its next refusal.
void script_share_starts(script_work kind);
// CPU time that scripts' own work took.
void script_share_spend(uint64_t cpu_us);
// Scripts' own work runs between these (a timer callback, a script block of
// a job that such work queued, another program's event): what it queues and
// raises is its own too.
void script_share_enter(script_work kind);
void script_share_leave();
bool script_share_inside();
// The kind of a job queued now: one queued by another job's printing
// (`by_a_job`) or within scripts' own work is that work's; the rest are the
// POS's.
script_work script_share_job_kind(bool by_a_job);
