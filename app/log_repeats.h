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
//
// A run's other debug lines, whoever writes them (print.debug and
// print.string, the libraries, the engine for the script), are bounded
// too: a name's runs write at most LOG_REPEATS_DEBUG_LINES in a minute that
// begins with one of its runs, so no run writes more. The rest are counted
// and summed up with the error lines: "GUID g : 250000 more debug lines
// left out (at most 5000 a minute)". The lines of all runs together are
// bounded as well (LOG_REPEATS_ALL_LINES), debug and error lines each by
// their own count, and the error lines of a run that a limit stopped are
// always written. A "LOG:" text of print.debug goes to the event log only
// when its line is written.
#pragma once

#include <cstdint>

constexpr int LOG_REPEATS_KINDS = 16;  // kinds a name keeps; lines of further kinds are only counted
constexpr int LOG_REPEATS_NAMES = 8;   // names kept; the one least recently run gives way
constexpr uint32_t LOG_REPEATS_WINDOW_MS = 60'000;
// A script's debugging writes a line or two for each line of its receipt,
// and a run sees 100 of them: a script run on every line of the longest
// receipts a shop prints (some 2,000 lines, printed within a minute) that
// traces two lines each stays within this. Only a loop writes more.
constexpr uint32_t LOG_REPEATS_DEBUG_LINES = 5000;
// And all runs together, whatever their names (a timer that takes a new
// name each time it is set is a new name each run): five names' worth of
// debug lines in a minute, and as many error lines. Lines past it are
// counted and summed up in one line a minute: "Script runs : 250000 more
// debug lines and 0 more error lines left out (at most 25000 of each a
// minute for all runs together)".
constexpr uint32_t LOG_REPEATS_ALL_LINES = 5 * LOG_REPEATS_DEBUG_LINES;

void log_repeats_run_begin(const char *who);
// A limit stopped the run under way: its error lines say why, and pass the
// bound of all runs.
void log_repeats_run_stopped();
void log_repeats_run_end();
// True when the line (its text as it would be logged) is to be logged; else
// it has been counted. `topic`, when given, names the kind in summaries.
bool log_repeats_admit(const char *topic, const char *text);
// Forgets every name, without a summary.
void log_repeats_reset();
