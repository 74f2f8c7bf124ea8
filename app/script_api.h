// The engine as the scriptlet host and its libraries see it: the one engine
// header they include, so that what scripts can reach is read in one place.
// A narrow module whose surface scripts use comes in whole by its header;
// the few calls scripts make into a broad module are declared here, and that
// module's header includes this one for the engine's other callers.
#pragma once

#include <cstdint>

// Event log and debug channel: script errors, traces, LOG_TRACE and LOG_ERROR
// records; error lines that a script's runs repeat, counted and summed up.
#include "app/log_repeats.h"
#include "app/logger.h"

// The share of the engine's time that scripts' own work takes: timer
// callbacks spend it and wait for it.
#include "app/script_share.h"
#include "bsp/debug.h"

// The engine's formatter: numbers as text, string.format.
#include "bsp/xprint.h"

// Heap: the interpreter's allocations, the statistics, the tracer and the check.
#include "bsp/heap.h"

// Work done for a script by the engine's modules and the host, and the
// thread's CPU time: its budget.
#include "bsp/cpu_ceiling.h"
#include "bsp/work_meter.h"

// Host callbacks and engine parameters: render_text, set_alert_image,
// display_alert_image, slave_pos_msg, slave_id (the POS id), slave_suppress_req.
#include "bsp/slavemain.h"

// Clock, tick timers, random numbers and the engine's version.
#include "bsp/rand.h"
#include "bsp/rtc.h"
#include "bsp/timer.h"
#include "bsp/version.h"

// TEA: wrapped DES keys; the key-encryption key's file; DES, and clearing
// key material after use.
#include "bsp/hex.h"
#include "bsp/key_file.h"
#include "bsp/tea.h"
#include "bsp/wipe.h"
#include "des/des.h"

// The configuration image: chunks loaded by path.
#include "bsp/romfs.h"

// The site link, its service requests and their payload values; properties.
#include "net/net.h"
#include "support/object.h"
#include "support/properties.h"
#include "support/service.h"

// UTF-8 and UCS-2 text.
#include "app/util/utf8.h"
#include "app/util/xwchar.h"

// The configuration record: parseOpts.
#include "app/config/config.h"

// Logical ports: a heap trace writes to PRNPORT.
#include "app/road/gizmoio.h"

// Data blocks, their kinds, GUIDs and site parameters; the little-endian
// fields of their headers and of action lists.
#include "app/blocks/datablocks.h"
#include "bsp/byteorder.h"

// The value table, the field resolver, the value-service pool and the
// parameter text of its blocks.
#include "app/value/fields.h"
#include "app/value/vtable.h"
#include "app/value/vvm_params.h"
#include "app/value/vvm_pool.h"

// Transaction fields, persistent fields and the receipt's printed lines.
#include "app/receipt/trandata.h"
#include "app/receipt/tranlines.h"

// Fired triggers: rolled back by level.
#include "app/trigger/trigfired.h"

// Action lists: the layout of a print job's items.
#include "app/trigger/trigactions.h"

// Parse results: a product given as labelled fields.
#include "app/receipt/parser.h"

// Scanner output to the POS.
#include "app/device/scanner.h"

// The job queue's bounds: jobs, their heap, a job's parameters.
#include "app/receipt/chit.h"

// Print jobs: queued with copies of the action list and of params (the
// caller keeps both). False, and logged, when the job cannot be built, when
// the jobs waiting to print are at their bound (CHITQ_MAX_JOBS, or
// CHITQ_MAX_BYTES of heap), or when it would lengthen a chain of jobs each
// queued by the one before past RECEIPT_MAX_JOB_CHAIN, or when params hold
// more than CHIT_MAX_PARAMS entries or CHITQ_MAX_BYTES.
bool receiptAddJob(const uint8_t *actions, const vtable_t *params, bool immediate);
void receiptFlagDuplicate();

// Products: one given as labelled fields is completed and recorded in the
// transaction data at once, as a printed one is; the product triggers of
// the current line have run by then, so none of them sees it. TRANDATA_FULL
// when the transaction data refused any of its fields at a bound.
trandata_result filter_saveProduct(RESULTREC *fields);

// The receipt filter: its state, and the print and suppression controls.
bool filterIdle();
// No receipt is under way: its last line was followed by a cut, or by the
// filter's idle time (5 s without a line of the POS). A till that never
// cuts ends its receipts so.
bool filterReceiptEnded();
bool filter_data_printed();
void filter_clear_feed_buffer();
bool filter_is_receipt();
bool filter_suppressed_mode();
bool filter_output_suppressed();
bool filter_journal_valid();
void filter_cancel_doc();
void filterForcePrint(bool force);
void filterForceSuppress(bool force);
void filter_scan_enable(bool on);
bool filter_product_scanning();
void filter_force_signs(bool negative);
bool filter_voucher_after_receipt();

// Scripts' own work of that kind (timer callbacks, jobs they or other
// programs' events set off) may start: the filter is between lines, no byte
// of the POS waits anywhere on the road or the work is overdue, and it is
// that kind's turn within the share of the engine's time that such work may
// take. A timer's callback also takes its turn while the road waits on a
// printer that takes nothing. Asking means such work waits.
bool filter_scripts_own_work_may_start(script_work kind);

// Where line assembly reads from: the POS, or a stored receipt replayed.
enum CHARSOURCE : int {
  csNormal = 0,   // the pre-parser
  csReceipt = 1,  // the stored receipt, read once
  csReprint = 2,  // the stored receipt for a reprint
};
CHARSOURCE inputSelected();

// Events: raises the named event through the event triggers.
void filter_event(const char *name);

// Rendering: text (escapes and all) that the host renders; `guid` names
// whose text it is (a render block's or a script's GUID) where it is cut.
void filter_render_block(const uint8_t *data, int bytes, const char *guid);

// The heap's blocks on the debug port, the scriptlets' own left out, after
// the first `skip`.
void filter_dump_heap(int skip);

// An input from the host (an operator window's answer among them) of more
// characters than this reaches no trigger.
constexpr int DEVMGR_INPUT_MAX = 255;

// The host's devices: keystrokes into the POS, the block the host's
// activation prints (null clears it), and a code a script resolved, through
// the scanner triggers (with `resolved` only those for resolved codes).
void devmgr_pos_send_keys(const uint8_t *data, int len);
void devmgr_set_activation(const char *guid);
bool devmgr_handleScannerData(const uint8_t *data, int len, bool resolved);
