// Work the engine does for whoever called it, counted where it is done:
// host callbacks made, list entries walked, files read and written. A script's budget reads how
// far the count went while the script ran, so that work a library call
// hands on to the engine's modules or to the host costs the script what it
// costs the engine. Counting is one addition; nobody here acts on it.
#pragma once

#include <cstdint>

// The meter's unit: a hundredth of one interpreter instruction's time. The
// weights are measured by bench/work_meter_bench against a loop of everyday
// instructions (5.7 ns each where they were measured); the ratios hold on
// a faster or slower core alike.
constexpr uint32_t WORK_UNITS_PER_INSTRUCTION = 100;
// One call of a host callback (a debug character, a message):
// about 6 ns with the test host's callbacks.
constexpr uint32_t WORK_HOST_CALL = 100;
// One list entry walked and its key compared: about 4 ns when every key
// shares its first byte with the one sought. A long table's index counts
// each slot it looks at as one, a lookup one or two: some 13 ns a slot
// while the index is in the cache, more in a table far larger than it.
constexpr uint32_t WORK_ENTRY_STEP = 70;
// A small file opened, read and closed: a persistent value the host reads
// back (about 10 us), a key file the engine reads (about 6 us).
constexpr uint32_t WORK_FILE_READ = 150'000;
// A persistent value's file the host writes or removes: about 160 us, for
// the printer waits while the disk takes it. The value's bytes add under
// 1 ns each, nothing beside this for the few that a persistent value holds.
constexpr uint32_t WORK_HOST_FILE_WRITE = 2'800'000;
// One allocation, reallocation or free of the scripts' interpreter on the
// engine's heap, with the host's report of it.
constexpr uint32_t WORK_LUA_HEAP_CALL = 300;
// And the bytes it takes, by size: fresh memory costs the system a page
// fault every 4 KiB (about 2 ns a byte where it was measured, for a text
// grown piece by piece), which the copy into it (64 bytes an instruction)
// does not pay for. Charged at the copy's rate, so that a run that may copy
// a text may also make it.
constexpr uint32_t WORK_LUA_HEAP_BYTES_PER_INSTRUCTION = 64;

// The count so far; it wraps after centuries of work, so readers take
// differences.
inline uint64_t work_meter_units = 0;

inline void work_meter_add(uint64_t units) { work_meter_units += units; }
