#include "app/log_repeats.h"

#include <cstdint>
#include <cstring>

#include "app/logger.h"
#include "bsp/timer.h"
#include "bsp/xprint.h"

namespace {

constexpr size_t NAME_SIZE = 80;
constexpr size_t LABEL_SIZE = 48;
constexpr int SUMMARY_SIZE = 400;

struct kind {
  uint32_t key;
  uint32_t left_out;  // since the last summary
  char label[LABEL_SIZE];  // how the summary names it
};

struct source {
  bool used;
  bool summed;  // a summary was written
  timer_val_t summed_at;
  uint32_t last_run;  // when it last began a run, in runs begun
  int kinds;
  uint32_t unnamed_left_out;  // lines of kinds past LOG_REPEATS_KINDS
  kind kind_of[LOG_REPEATS_KINDS];
  char who[NAME_SIZE];
};

source sources[LOG_REPEATS_NAMES];
source *running = nullptr;
uint32_t runs_begun = 0;

uint32_t mix(uint32_t h, const char *text) {  // FNV-1a
  for (; text && *text; ++text) h = (h ^ static_cast<uint8_t>(*text)) * 16777619u;
  return h;
}

// The topic, or the format up to its first conversion or comma
// ("receipt.c: Add job refused").
void set_label(kind &k, const char *topic, const char *fmt) {
  const char *from = topic ? topic : fmt ? fmt : "";
  size_t n = 0;
  while (from[n] && n + 1 < LABEL_SIZE && (topic || (from[n] != '%' && from[n] != ','))) ++n;
  while (n > 0 && from[n - 1] == ' ') --n;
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
void sum_up(source &s) {
  const uint32_t total = left_out(s);
  if (total == 0) return;
  char text[SUMMARY_SIZE];
  xprint_snf(text, sizeof text, "%s : %lu more error lines left out:", s.who, total);
  const char *separator = " ";
  auto append = [&](const char *label, uint32_t count) {
    const size_t at = std::strlen(text);
    xprint_snf(text + at, static_cast<int>(sizeof text - at), "%s%s %lu", separator, label, count);
    separator = ", ";
  };
  for (int i = 0; i < s.kinds; ++i)
    if (s.kind_of[i].left_out) append(s.kind_of[i].label, s.kind_of[i].left_out);
  if (s.unnamed_left_out) append("other kinds", s.unnamed_left_out);
  // Kinds met again after a summary are told again, with their reasons.
  s.kinds = 0;
  s.unnamed_left_out = 0;
  s.summed = true;
  s.summed_at = timer_ticks();
  logger_error("%s", text);  // outside any run: logged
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

}  // namespace

void log_repeats_run_begin(const char *who) {
  running = nullptr;  // the summary of a name given way is logged, not counted
  source &s = source_of(who ? who : "script");
  s.last_run = ++runs_begun;
  running = &s;
}

void log_repeats_run_end() {
  source *s = running;
  running = nullptr;
  if (s && (!s->summed || timer_elapsed(s->summed_at) >= LOG_REPEATS_SUMMARY_MS)) sum_up(*s);
}

bool log_repeats_admit(const char *topic, const char *detail, const char *fmt) {
  if (!running) return true;
  source &s = *running;
  const uint32_t key = mix(mix(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fmt)), topic), detail);
  for (int i = 0; i < s.kinds; ++i) {
    if (s.kind_of[i].key == key) {
      ++s.kind_of[i].left_out;
      return false;
    }
  }
  if (s.kinds == LOG_REPEATS_KINDS) {
    ++s.unnamed_left_out;
    return false;
  }
  kind &k = s.kind_of[s.kinds++];
  k.key = key;
  k.left_out = 0;
  set_label(k, topic, fmt);
  return true;
}

void log_repeats_reset() {
  for (source &s : sources) s = source{};
  running = nullptr;
  runs_begun = 0;
}
