// What one script's run may spend: the budget's two limits, in a header of
// their own so that a program that only loads the engine can read them.
#pragma once

#include <cstdint>

constexpr int64_t SCRIPTLET_INSTRUCTION_LIMIT = 16'000'000;  // per run, timer callback or host call
constexpr int SCRIPTLET_HOOK_INTERVAL = 1000;                // instructions between two checks
// The count's limit takes a tenth of a second of plain instructions here;
// the ceiling leaves ten times that, so that a run within the count never
// meets it, on a slower till or with heavy library calls alike, while a
// path the count misses costs the printer a second at most. The sanitizer
// build runs the same work several times slower, and its allocator maps
// fresh pages for every large block: a text grown to 200 KB within the
// count took 9 s of CPU there on a busy machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t SCRIPTLET_CPU_CEILING_MS = 20000;
#else
constexpr uint32_t SCRIPTLET_CPU_CEILING_MS = 1000;
#endif
// What the script blocks of one receipt may spend between them: five runs'
// ceiling. A real receipt's blocks take a small part of it: a script on
// each of 10,000 items that builds a loyalty voucher, 0.2 to 0.5 s for the
// whole receipt here, 2.7 to 8 s in the sanitizer build on a busy machine;
// a slower till and a busy one must not meet it, for past it the rest of
// the receipt runs no scripts (a voucher not printed). A receipt waits for
// a configuration's runaway scripts no longer than this and one run.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t SCRIPTLET_RECEIPT_CPU_MS = 20000;
#else
constexpr uint32_t SCRIPTLET_RECEIPT_CPU_MS = 5 * SCRIPTLET_CPU_CEILING_MS;
#endif
// Where receipts end with neither a cut nor a pause, the allowance comes
// back at its whole size a minute: a runaway costs a till that never cuts
// no more than a twelfth of its time, once it has spent what the allowance
// held (its first minute took 10.3 s). Printing back to back at a serial
// port's pace, a 3 ms script on each of about 40 lines a second takes 144%
// of the allowance's rate: such a till spends the allowance in some two
// minutes without a pause, and its blocks then run as time gives it back.
constexpr uint32_t SCRIPTLET_RECEIPT_RENEW_MS = 60'000;
