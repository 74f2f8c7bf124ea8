// What the script blocks of a receipt may spend. Each run has its own
// budget, but a receipt runs its blocks again on every line that triggers
// them: a block on every line that runs away would hold the receipt for
// its budget times its lines. Within a receipt:
// - a block that a limit stopped does not run again until the receipt ends,
//   and its stop line says so;
// - once the receipt's blocks have spent SCRIPTLET_RECEIPT_CPU_MS of CPU
//   between them, no block runs until it ends, and one line says so.
// A receipt ends at its cut, or once the filter is idle: nothing held and
// no line of the POS for the filter's idle time. A till that never cuts (a
// tear bar, the smart cut off, a cut the configuration does not know) and
// never pauses that long would make its whole day one receipt, so the
// allowance also renews with the engine's time: what the blocks spent
// counts down by SCRIPTLET_RECEIPT_CPU_MS each SCRIPTLET_RECEIPT_RENEW_MS,
// and once that long has passed since the last block was stopped, the
// stopped ones may run again. So the POS waits for
// its receipts' scripts at most that allowance and one run's ceiling in
// any such span, whatever they do, and no script stops for good.
//
// Only the receipt's own blocks count: scripts' own work (timer callbacks,
// and the jobs and events they and other programs' events set off) has a
// share of its own (app/script_share.h), and runs between receipts are
// outside every receipt.
#pragma once

#include <cstdint>

// Whether the block may run now; a block held back is not run.
bool scriptlet_receipt_may_run(uint16_t block_id, const char *guid);
// What the stop line of a block's run adds: that the block does not run
// again in this receipt, or nothing outside a receipt.
const char *scriptlet_receipt_stop_note();
// An outermost run of a block ended: what it spent, and whether a limit
// stopped it.
void scriptlet_receipt_ran(uint16_t block_id, uint64_t cpu_us, bool stopped);
// The receipt ended (or the filter started afresh): its blocks may run again.
void scriptlet_receipt_ends();
