// Error lines that scripts' runs repeat. A run (a script block, a timer
// callback, a host call) is named by what it runs, and runs of one name
// share what they have logged: a line of a kind that the name logged less
// than a minute ago is counted instead of logged, so that a script ignoring
// a refusal in a loop, or a timer meeting the same refusal on every pass,
// leaves a line a minute and not thousands. A run's end sums up in one line
// what its name left out: at once the first time, then at most once a
// minute.
//
// A kind is the line's text without its numbers ("Add job refused, 256 jobs
// waiting to print hold N bytes" is one kind whatever N is), and the topic
// that a caller may give. Lines outside a run are always logged.
#pragma once

#include <cstdint>

constexpr int LOG_REPEATS_KINDS = 16;  // kinds a name keeps; lines of further kinds are only counted
constexpr int LOG_REPEATS_NAMES = 8;   // names kept; the one least recently run gives way
constexpr uint32_t LOG_REPEATS_WINDOW_MS = 60'000;

void log_repeats_run_begin(const char *who);
void log_repeats_run_end();
// True when the line (its text as it would be logged) is to be logged; else
// it has been counted. `topic`, when given, names the kind in summaries.
bool log_repeats_admit(const char *topic, const char *text);
// Forgets every name, without a summary.
void log_repeats_reset();
