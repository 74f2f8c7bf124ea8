#include "app/log_repeats.h"

#include <cstdint>
#include <cstring>

#include "app/logger.h"
#include "bsp/debug.h"
#include "bsp/timer.h"
#include "bsp/xprint.h"

namespace {

constexpr size_t NAME_SIZE = 80;
constexpr size_t LABEL_SIZE = 48;
constexpr int SUMMARY_SIZE = 400;

struct kind {
  uint32_t key;
  timer_val_t logged_at;
  uint32_t left_out;  // since the name's last summary
  char label[LABEL_SIZE];  // how the summary names it
};

struct source {
  bool used;
  bool summed;  // a summary was written
  timer_val_t summed_at;
  uint32_t last_run;  // when it last began a run, in runs begun
  int kinds;
  uint32_t unnamed_left_out;  // lines of kinds it had no room for
  kind kind_of[LOG_REPEATS_KINDS];
  timer_val_t lines_since;   // when its minute of debug lines began
  uint32_t lines;            // debug lines written in that minute
  uint32_t lines_left_out;   // since the last summary
  char who[NAME_SIZE];
};

source sources[LOG_REPEATS_NAMES];
source *running = nullptr;
bool run_stopped = false;  // a limit stopped the run under way
uint32_t runs_begun = 0;

// All runs together: the minute their lines are counted in (it begins with
// a run, as a name's does), and what was left out since the last summary.
// Debug and error lines are counted apart, so that no flood of the one
// holds back the other.
struct all_runs_t {
  bool counting;
  timer_val_t since;
  uint32_t lines[2];     // debug lines, error lines
  uint32_t left_out[2];  // the same
  bool summed;
  timer_val_t summed_at;
};
all_runs_t all_runs;

enum line_kind { DEBUG_LINE = 0, ERROR_LINE = 1 };

// True when a line of a run may be written by the bound of all runs; else
// it has been counted. The lines of a stopped run say why it stopped: they
// always pass, and a run stops once.
bool all_runs_admit(line_kind kind) {
  if (all_runs.lines[kind] < LOG_REPEATS_ALL_LINES || (kind == ERROR_LINE && run_stopped)) {
    ++all_runs.lines[kind];
    return true;
  }
  ++all_runs.left_out[kind];
  return false;
}

void sum_up_all_runs() {
  if (all_runs.left_out[DEBUG_LINE] == 0 && all_runs.left_out[ERROR_LINE] == 0) return;
  if (all_runs.summed && timer_elapsed(all_runs.summed_at) < LOG_REPEATS_WINDOW_MS) return;
  logger_error("Script runs : %lu more debug lines and %lu more error lines left out (at most %lu of each a minute "
               "for all runs together)",
               all_runs.left_out[DEBUG_LINE], all_runs.left_out[ERROR_LINE], LOG_REPEATS_ALL_LINES);
  all_runs.left_out[DEBUG_LINE] = 0;
  all_runs.left_out[ERROR_LINE] = 0;
  all_runs.summed = true;
  all_runs.summed_at = timer_ticks();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// FNV-1a of the text without its digits.
uint32_t key_of(const char *topic, const char *text) {
  uint32_t h = 2166136261u;
  for (const char *p : {topic, "\x1f", text})
    for (; p && *p; ++p)
      if (!is_digit(*p)) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
  return h;
}

// The topic, or the text up to its first number or comma ("receipt.c: Add
// job refused").
void set_label(kind &k, const char *topic, const char *text) {
  const char *from = topic ? topic : text;
  size_t n = 0;
  while (from[n] && n + 1 < LABEL_SIZE && (topic || (from[n] != ',' && !is_digit(from[n])))) ++n;
  while (n > 0 && (from[n - 1] == ' ' || from[n - 1] == ':' || from[n - 1] == '(')) --n;
  std::memcpy(k.label, from, n);
  k.label[n] = '\0';
}

uint32_t left_out(const source &s) {
  uint32_t total = s.unnamed_left_out;
  for (int i = 0; i < s.kinds; ++i) total += s.kind_of[i].left_out;
  return total;
}

// "GUID g : 9999 more error lines left out: tran.set 9999, receipt.c: Add
// job refused 12".
bool sum_up_errors(source &s) {
  const uint32_t total = left_out(s);
  if (total == 0) return false;
  char text[SUMMARY_SIZE];
  xprint_snf(text, sizeof text, "%s : %lu more error lines left out:", s.who, total);
  const char *separator = " ";
  auto append = [&](const char *label, uint32_t count) {
    const size_t at = std::strlen(text);
    xprint_snf(text + at, static_cast<int>(sizeof text - at), "%s%s %lu", separator, label, count);
    separator = ", ";
  };
  for (int i = 0; i < s.kinds; ++i) {
    if (s.kind_of[i].left_out) append(s.kind_of[i].label, s.kind_of[i].left_out);
    s.kind_of[i].left_out = 0;
  }
  if (s.unnamed_left_out) append("other kinds", s.unnamed_left_out);
  s.unnamed_left_out = 0;
  logger_error("%s", text);  // outside any run: logged
  return true;
}

bool sum_up_lines(source &s) {
  if (s.lines_left_out == 0) return false;
  logger_error("%s : %lu more debug lines left out (at most %lu a minute)", s.who, s.lines_left_out,
               LOG_REPEATS_DEBUG_LINES);
  s.lines_left_out = 0;
  return true;
}

void sum_up(source &s) {
  const bool errors = sum_up_errors(s);
  const bool lines = sum_up_lines(s);
  if (!errors && !lines) return;
  s.summed = true;
  s.summed_at = timer_ticks();
}

source &source_of(const char *who) {
  source *oldest = &sources[0];
  for (source &s : sources) {
    if (s.used && std::strcmp(s.who, who) == 0) return s;
    if (!s.used || (oldest->used && s.last_run < oldest->last_run)) oldest = &s;
  }
  if (oldest->used) sum_up(*oldest);  // what it left out is not lost with it
  *oldest = source{};
  oldest->used = true;
  xprint_snf(oldest->who, sizeof oldest->who, "%s", who);
  return *oldest;
}

// Room for a new kind: a free place, or that of a kind told over a minute
// ago with nothing left out since.
kind *room_for_kind(source &s) {
  if (s.kinds < LOG_REPEATS_KINDS) return &s.kind_of[s.kinds++];
  for (kind &k : s.kind_of)
    if (k.left_out == 0 && timer_elapsed(k.logged_at) >= LOG_REPEATS_WINDOW_MS) return &k;
  return nullptr;
}

// The debug channel's gate while a run is under way.
bool admit_debug_line() {
  if (!running) return true;
  source &s = *running;
  if (s.lines >= LOG_REPEATS_DEBUG_LINES) {
    ++s.lines_left_out;
    return false;
  }
  if (!all_runs_admit(DEBUG_LINE)) return false;
  ++s.lines;
  return true;
}

}  // namespace

void log_repeats_run_begin(const char *who) {
  debug_set_gate(nullptr);
  running = nullptr;  // the summary of a name given way is logged, not counted
  source &s = source_of(who ? who : "script");
  s.last_run = ++runs_begun;
  if (s.lines == 0 || timer_elapsed(s.lines_since) >= LOG_REPEATS_WINDOW_MS) {
    s.lines = 0;
    s.lines_since = timer_ticks();
  }
  if (!all_runs.counting || timer_elapsed(all_runs.since) >= LOG_REPEATS_WINDOW_MS) {
    all_runs.counting = true;
    all_runs.since = timer_ticks();
    all_runs.lines[DEBUG_LINE] = 0;
    all_runs.lines[ERROR_LINE] = 0;
  }
  running = &s;
  run_stopped = false;
  debug_set_gate(admit_debug_line);
}

void log_repeats_run_stopped() { run_stopped = running != nullptr; }

void log_repeats_run_end() {
  debug_set_gate(nullptr);  // the summary, and what follows the run, are written
  source *s = running;
  running = nullptr;
  run_stopped = false;
  if (s && (!s->summed || timer_elapsed(s->summed_at) >= LOG_REPEATS_WINDOW_MS)) sum_up(*s);
  sum_up_all_runs();
}

bool log_repeats_admit(const char *topic, const char *text) {
  if (!running) return true;
  source &s = *running;
  const uint32_t key = key_of(topic, text);
  for (int i = 0; i < s.kinds; ++i) {
    kind &k = s.kind_of[i];
    if (k.key != key) continue;
    if (timer_elapsed(k.logged_at) < LOG_REPEATS_WINDOW_MS) {
      ++k.left_out;
      return false;
    }
    if (!all_runs_admit(ERROR_LINE)) return false;
    k.logged_at = timer_ticks();  // told again, in full, once a minute
    return true;
  }
  kind *k = room_for_kind(s);
  if (!k) {
    ++s.unnamed_left_out;
    return false;
  }
  if (!all_runs_admit(ERROR_LINE)) return false;
  *k = kind{key, timer_ticks(), 0, {}};
  set_label(*k, topic, text);
  return true;
}

void log_repeats_reset() {
  debug_set_gate(nullptr);
  for (source &s : sources) s = source{};
  all_runs = all_runs_t{};
  running = nullptr;
  run_stopped = false;
  runs_begun = 0;
}
