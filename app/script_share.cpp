#include "app/script_share.h"

#include "app/logger.h"
#include "bsp/timer.h"

namespace {

constexpr int64_t BURST_US = int64_t{SCRIPT_SHARE_BURST_MS} * 1000;

int64_t balance_us = BURST_US;
timer_val_t filled_at = 0;
int inside = 0;

// While the bucket is empty: since when, and what the pauses add up to
// since the last summary.
bool waiting = false;
timer_val_t waiting_since = 0;
uint32_t pauses = 0;
uint64_t waited_ms = 0;
bool summed = false;
timer_val_t summed_at = 0;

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

}  // namespace

void script_share_init() {
  balance_us = BURST_US;
  filled_at = timer_ticks();
  inside = 0;
  waiting = false;
  pauses = 0;
  waited_ms = 0;
  summed = false;
}

bool script_share_open() {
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

void script_share_spend(uint64_t cpu_us) {
  fill();
  balance_us -= static_cast<int64_t>(cpu_us);
}

void script_share_enter() { ++inside; }

void script_share_leave() {
  if (inside > 0) --inside;
}

bool script_share_inside() { return inside > 0; }
