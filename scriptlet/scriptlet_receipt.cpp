#include "scriptlet/scriptlet_receipt.h"

#include <bitset>

#include "app/script_api.h"
#include "scriptlet/scriptlet_limits.h"

namespace {

std::bitset<0x10000> stopped_blocks;  // by block id, in this receipt
bool any_stopped = false;
uint64_t spent_us = 0;
bool allowance_spent_told = false;

bool in_receipt() { return !filterBetweenReceipts(); }

}  // namespace

bool scriptlet_receipt_may_run(uint16_t block_id, const char *guid) {
  if (!in_receipt()) return true;
  if (any_stopped && stopped_blocks[block_id]) return false;
  if (spent_us < uint64_t{SCRIPTLET_RECEIPT_CPU_MS} * 1000u) return true;
  if (!allowance_spent_told) {
    logger_error("scriptlet_execute: %s not run, nor any other script block until this receipt ends: its blocks "
                 "took %lu ms of CPU, more than the %lu ms a receipt's scripts may take",
                 guid, static_cast<uint32_t>(spent_us / 1000u), SCRIPTLET_RECEIPT_CPU_MS);
    allowance_spent_told = true;
  }
  return false;
}

const char *scriptlet_receipt_stop_note() {
  return in_receipt() ? " (the block does not run again until this receipt ends)" : "";
}

void scriptlet_receipt_ran(uint16_t block_id, uint64_t cpu_us, bool stopped) {
  if (!in_receipt()) return;
  spent_us += cpu_us;
  if (!stopped) return;
  stopped_blocks.set(block_id);
  any_stopped = true;
}

void scriptlet_receipt_ends() {
  if (any_stopped) stopped_blocks.reset();
  any_stopped = false;
  spent_us = 0;
  allowance_spent_told = false;
}
