#include "scriptlet/scriptlet_receipt.h"

#include <bitset>

#include "app/script_api.h"
#include "scriptlet/scriptlet_limits.h"

namespace {

constexpr uint64_t ALLOWANCE_US = uint64_t{SCRIPTLET_RECEIPT_CPU_MS} * 1000u;

std::bitset<0x10000> stopped_blocks;  // by block id, in this receipt
bool any_stopped = false;
timer_val_t last_stopped_at = 0;
uint64_t spent_us = 0;  // what the receipt's blocks spent, less what time gave back
timer_val_t renewed_at = 0;
bool allowance_spent_told = false;
timer_val_t told_at = 0;

// A receipt's own block: a line of it is under way, and the run is not
// work that scripts or other programs set off (those have their share).
bool receipts_own_run() { return !filterReceiptEnded() && !script_share_inside(); }

void forget_stopped() {
  if (any_stopped) stopped_blocks.reset();
  any_stopped = false;
}

// What the engine's time gave back since the last look.
void renew() {
  const timer_val_t now = timer_ticks();
  const uint64_t back = uint64_t{static_cast<uint32_t>(now - renewed_at)} * ALLOWANCE_US / SCRIPTLET_RECEIPT_RENEW_MS;
  renewed_at = now;
  spent_us = back >= spent_us ? 0 : spent_us - back;
  if (any_stopped && now - last_stopped_at >= SCRIPTLET_RECEIPT_RENEW_MS) forget_stopped();
  if (allowance_spent_told && now - told_at >= SCRIPTLET_RECEIPT_RENEW_MS) allowance_spent_told = false;
}

}  // namespace

bool scriptlet_receipt_may_run(uint16_t block_id, const char *guid) {
  if (!receipts_own_run()) return true;
  renew();
  if (any_stopped && stopped_blocks[block_id]) return false;
  if (spent_us < ALLOWANCE_US) return true;
  if (!allowance_spent_told) {
    logger_error("scriptlet_execute: %s not run, nor any other script block until this receipt ends or time "
                 "renews what its blocks may take: they took %lu ms of CPU, more than the %lu ms a receipt's "
                 "scripts may take in %lu s",
                 guid, static_cast<uint32_t>(spent_us / 1000u), SCRIPTLET_RECEIPT_CPU_MS,
                 SCRIPTLET_RECEIPT_RENEW_MS / 1000u);
    allowance_spent_told = true;
    told_at = timer_ticks();
  }
  return false;
}

const char *scriptlet_receipt_stop_note() {
  return receipts_own_run() ? " (the block does not run again until this receipt ends or a minute has passed)" : "";
}

void scriptlet_receipt_ran(uint16_t block_id, uint64_t cpu_us, bool stopped) {
  if (!receipts_own_run()) return;
  renew();
  spent_us += cpu_us;
  if (!stopped) return;
  last_stopped_at = timer_ticks();
  stopped_blocks.set(block_id);
  any_stopped = true;
}

void scriptlet_receipt_ends() {
  forget_stopped();
  spent_us = 0;
  renewed_at = timer_ticks();
  allowance_spent_told = false;
}
