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
// What the script blocks of one receipt may spend between them: three runs'
// ceiling. A real receipt's blocks take a small part of it: a script on
// each of 10,000 items that builds a loyalty voucher, 0.4 s for the whole
// receipt here and 2.7 s in the sanitizer build. Past it, the receipt waits
// for its scripts no longer: they stop running until it ends.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t SCRIPTLET_RECEIPT_CPU_MS = 20000;
#else
constexpr uint32_t SCRIPTLET_RECEIPT_CPU_MS = 3 * SCRIPTLET_CPU_CEILING_MS;
#endif
