// Work the engine does for whoever called it, counted where it is done:
// host callbacks made and list entries walked. A script's budget reads how
// far the count went while the script ran, so that work a library call
// hands on to the engine's modules or to the host costs the script what it
// costs the engine. Counting is one addition; nobody here acts on it.
#pragma once

#include <cstdint>

// The meter's unit: a hundredth of one interpreter instruction's time.
constexpr uint32_t WORK_UNITS_PER_INSTRUCTION = 100;
// One call of a host callback (a debug character, a persistent value, a
// message), measured against an interpreter instruction.
constexpr uint32_t WORK_HOST_CALL = 300;
// One list entry walked and its key compared.
constexpr uint32_t WORK_ENTRY_STEP = 50;
// One allocation, reallocation or free of the scripts' interpreter on the
// engine's heap.
constexpr uint32_t WORK_LUA_HEAP_CALL = 300;

// The count so far; it wraps after centuries of work, so readers take
// differences.
inline uint64_t work_meter_units = 0;

inline void work_meter_add(uint64_t units) { work_meter_units += units; }
