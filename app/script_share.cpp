#include "app/script_share.h"

#include "app/logger.h"
#include "bsp/slavemain.h"
#include "bsp/timer.h"

namespace {

constexpr int64_t BURST_US = int64_t{SCRIPT_SHARE_BURST_MS} * 1000;

int64_t balance_us = BURST_US;
timer_val_t filled_at = 0;
int inside = 0;
script_work inside_kind = SCRIPT_WORK_NONE;  // of the outermost work running

// While the bucket is empty: since when, and what the pauses add up to
// since the last summary.
bool waiting = false;
timer_val_t waiting_since = 0;
uint32_t pauses = 0;
uint64_t waited_ms = 0;
bool summed = false;
timer_val_t summed_at = 0;

// Each kind's place in the turns. Counting the waits begun orders them
// without a clock, which the host's fake one may hold still for many.
struct turn_t {
  bool waits;           // refused since its last start
  uint32_t ticket;      // when it began waiting, in waits begun
  uint32_t asked_call;  // the service call it last asked in
};
turn_t turns[SCRIPT_WORK_KINDS];
uint32_t waits_begun = 0;

void fill() {
  const timer_val_t now = timer_ticks();
  const uint32_t elapsed = now - filled_at;
  filled_at = now;
  balance_us += int64_t{elapsed} * 1000 * SCRIPT_SHARE_PERCENT / 100;
  if (balance_us > BURST_US) balance_us = BURST_US;
}

void sum_up() {
  if (summed && timer_elapsed(summed_at) < SCRIPT_SHARE_SUMMARY_MS) return;
  logger_error("Scripts' own work (timer callbacks, jobs and events that scripts set off for themselves) waited "
               "%lu ms in %lu pauses for its share of the engine's time, a quarter; receipts went first",
               static_cast<uint32_t>(waited_ms), pauses);
  summed = true;
  summed_at = timer_ticks();
  waited_ms = 0;
  pauses = 0;
}

bool share_open() {
  fill();
  const bool open = balance_us > 0;
  if (!open && !waiting) {
    waiting = true;
    waiting_since = timer_ticks();
    ++pauses;
  } else if (open && waiting) {
    waiting = false;
    waited_ms += timer_elapsed(waiting_since);
    sum_up();
  }
  return open;
}

// A kind that stopped asking (its work went, or something else holds it
// back) no longer keeps the others waiting.
bool still_waits(const turn_t &turn, uint32_t call) { return turn.waits && call - turn.asked_call <= 1; }

}  // namespace

void script_share_init() {
  balance_us = BURST_US;
  filled_at = timer_ticks();
  inside = 0;
  inside_kind = SCRIPT_WORK_NONE;
  waiting = false;
  pauses = 0;
  waited_ms = 0;
  summed = false;
  for (turn_t &turn : turns) turn = turn_t{};
  waits_begun = 0;
}

void script_share_waits(script_work kind) {
  turn_t &mine = turns[kind];
  if (!mine.waits) {
    mine.waits = true;
    mine.ticket = ++waits_begun;
  }
  mine.asked_call = slavemain_service_calls();
}

bool script_share_turn(script_work kind) {
  script_share_waits(kind);
  const uint32_t call = slavemain_service_calls();
  const turn_t &mine = turns[kind];
  for (const turn_t &other : turns)
    if (&other != &mine && still_waits(other, call) && static_cast<int32_t>(other.ticket - mine.ticket) < 0)
      return false;
  return share_open();
}

void script_share_starts(script_work kind) { turns[kind].waits = false; }

void script_share_spend(uint64_t cpu_us) {
  fill();
  balance_us -= static_cast<int64_t>(cpu_us);
}

void script_share_enter(script_work kind) {
  if (inside++ == 0) inside_kind = kind;
}

void script_share_leave() {
  if (inside > 0) --inside;
}

bool script_share_inside() { return inside > 0; }

script_work script_share_job_kind(bool by_a_job) {
  if (inside > 0) return inside_kind == SCRIPT_WORK_EVENT ? SCRIPT_WORK_EVENT : SCRIPT_WORK_JOB;
  return by_a_job ? SCRIPT_WORK_JOB : SCRIPT_WORK_NONE;
}
