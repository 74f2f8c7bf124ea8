// Error lines that scripts' runs repeat. A run (a script block, a timer
// callback, a host call) is named by what it runs, and runs of one name
// share what they have logged: a line of a kind logged already for that
// name is counted instead of logged, so that a script ignoring a refusal in
// a loop, or a timer meeting the same refusal on every pass, leaves one line
// and not thousands. A run's end sums up in one line what its name left
// out: at once the first time, then at most once a minute; after a summary
// each kind is logged again the next time it comes, with its reason.
//
// A kind is the line's format, or a topic and detail that the caller gives
// (a function and its reason). Lines outside a run are always logged.
#pragma once

#include <cstdint>

constexpr int LOG_REPEATS_KINDS = 16;  // kinds a name keeps; lines of further kinds are only counted
constexpr int LOG_REPEATS_NAMES = 8;   // names kept; the one least recently run gives way
constexpr uint32_t LOG_REPEATS_SUMMARY_MS = 60'000;

void log_repeats_run_begin(const char *who);
void log_repeats_run_end();
// True when the line is to be logged; else it has been counted.
bool log_repeats_admit(const char *topic, const char *detail, const char *fmt);
// Forgets every name, without a summary.
void log_repeats_reset();
