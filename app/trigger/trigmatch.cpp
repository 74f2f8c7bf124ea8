#include "app/trigger/trigmatch.h"

#include <cstring>

#include "app/config/config.h"
#include "app/util/wstring.h"
#include "bsp/byteorder.h"
#include "bsp/heap.h"

namespace {

constexpr uint32_t PAIR_HASH_MULTIPLIER = 31;

constexpr uint16_t NO_GROUP = 0xFFFF;

struct prepared_pattern {
  uint32_t offset;  // of its record in the table
  uint8_t len;
  xwchar_t literal[TRIG_LITERAL_MAX];
  uint16_t group;  // shared match part, or NO_GROUP when no other pattern has it
};

// A match part shared by several patterns and its result on the input of
// the given stamp.
struct match_group {
  xwchar_t part[PARSER_PIECE_SIZE];
  uint16_t members;
  uint32_t stamp;
  bool matches;
};

xwchar_t parseBuff[TRIG_PARSEBUFF_SIZE];

// The cache belongs to one mapped table; another table leaves it unused.
const uint8_t *cache_table;
uint32_t cache_table_size;
uint32_t cache_generation;
prepared_pattern *cache;
uint32_t cache_count;
uint32_t cache_cursor;  // walks go in table order: the next entry is usually the one after
match_group *groups;
uint32_t group_count;
uint32_t input_stamp;

xwchar_t fold(xwchar_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<xwchar_t>(c - 'A' + 'a') : c; }

uint32_t pair_bit(xwchar_t a, xwchar_t b) { return (a * PAIR_HASH_MULTIPLIER + b) % TRIG_PAIR_BITS; }

bool has_pair(const trigger_input_t &in, xwchar_t a, xwchar_t b) {
  const uint32_t bit = pair_bit(a, b);
  return (in.pairs[bit / 64] >> (bit % 64) & 1) != 0;
}

xwchar_t search_char(const triggerrec_t &t, int i) { return fold(get_le16(t.searchtext + 2 * i)); }

bool is_pattern(const triggerrec_t &t) { return t.searchchars > 0 && get_le16(t.searchtext) == TRIG_PATTERN_MARK; }

xwchar_t input_char(const trigger_input_t &in, int i) { return in.prepared ? in.folded[i] : fold(in.text[i]); }

bool literal_in(const trigger_input_t &in, const xwchar_t *lit, int n) {
  if (n > in.len) return false;
  if (n >= 2 && !has_pair(in, lit[0], lit[1])) return false;
  for (int p = 0; p + n <= in.len; ++p) {
    if (in.folded[p] != lit[0]) continue;
    int i = 1;
    while (i < n && in.folded[p + i] == lit[i]) ++i;
    if (i == n) return true;
  }
  return false;
}

const prepared_pattern *cached(const uint8_t *rec) {
  if (!cache || config_trigger() != cache_table || config_trigger_size() != cache_table_size ||
      config_generation() != cache_generation) {
    return nullptr;
  }
  const auto offset = static_cast<uint32_t>(rec - cache_table);
  if (cache_cursor < cache_count && cache[cache_cursor].offset == offset) return &cache[cache_cursor++];
  uint32_t lo = 0;
  uint32_t hi = cache_count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (cache[mid].offset < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == cache_count || cache[lo].offset != offset) return nullptr;
  cache_cursor = lo + 1;
  return &cache[lo];
}

// The characters after the backquote, as a NUL-terminated list in parseBuff.
void copy_pattern(const triggerrec_t &t) {
  int n = 0;
  for (int i = 1; i < t.searchchars && n < TRIG_PARSEBUFF_SIZE - 1; ++i) parseBuff[n++] = get_le16(t.searchtext + 2 * i);
  parseBuff[n] = 0;
}

bool group_matches(match_group &g, const trigger_input_t &in) {
  if (g.stamp != in.stamp) {
    g.stamp = in.stamp;
    g.matches = parsetext(in.text, g.part, 0, nullptr) != 0;
  }
  return g.matches;
}

bool pattern_matches(const triggerrec_t &t, const trigger_input_t &in, RESULTREC *result) {
  if (in.prepared) {
    const prepared_pattern *p = cached(t.rec);
    if (p && p->len > 0 && !literal_in(in, p->literal, p->len)) return false;
    if (p && p->group != NO_GROUP && !group_matches(groups[p->group], in)) return false;
  }
  copy_pattern(t);
  return parsetext(in.text, parseBuff, 0, result) != 0;
}

// The group of the match part of the pattern in parseBuff, made when new.
uint16_t join_group() {
  xwchar_t part[PARSER_PIECE_SIZE];
  if (parser_match_part(parseBuff, 0, part, PARSER_PIECE_SIZE) <= 0) return NO_GROUP;
  for (uint32_t g = 0; g < group_count; ++g) {
    if (xwcscmp(groups[g].part, part) == 0) {
      ++groups[g].members;
      return static_cast<uint16_t>(g);
    }
  }
  match_group &g = groups[group_count];
  xwcscpy(g.part, part);
  g.members = 1;
  g.stamp = 0;
  g.matches = false;
  return static_cast<uint16_t>(group_count++);
}

}  // namespace

void trigmatch_text(const xwchar_t *text, trigger_input_t *out) {
  out->text = text;
  out->len = xwcslen(text);
  out->prepared = out->len < TRIG_INPUT_FOLD_SIZE;
  if (++input_stamp == 0) input_stamp = 1;  // 0 marks a group never tried
  out->stamp = input_stamp;
  if (!out->prepared) return;
  std::memset(out->pairs, 0, sizeof out->pairs);
  for (int i = 0; i < out->len; ++i) {
    out->folded[i] = fold(text[i]);
    if (i > 0) {
      const uint32_t bit = pair_bit(out->folded[i - 1], out->folded[i]);
      out->pairs[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  out->folded[out->len] = 0;
}

bool trigmatch_input(wbuffer_t *input, trigger_input_t *out) {
  if (!input || !input->ptr || !wbuffer_null_terminate(input)) return false;
  trigmatch_text(input->ptr, out);
  return true;
}

bool buffercontains(const triggerrec_t &t, const trigger_input_t &in, bool anchored, int *position) {
  const int n = t.searchchars;
  if (n == 0 || in.len < n) return false;
  const xwchar_t first = search_char(t, 0);
  if (in.prepared && n >= 2 && !has_pair(in, first, search_char(t, 1))) return false;
  const int last = anchored ? 0 : in.len - n;
  for (int p = 0; p <= last; ++p) {
    if (input_char(in, p) != first) continue;
    int i = 1;
    while (i < n && input_char(in, p + i) == search_char(t, i)) ++i;
    if (i == n) {
      if (position) *position = p;
      return true;
    }
  }
  return false;
}

int checkstring(const triggerrec_t &t, const trigger_input_t &in, bool anchored, RESULTREC *result, int *position,
                bool *expression) {
  // Fields at or past fieldcount are always empty: an empty record needs no walk.
  if (result && (result->fieldcount > 0 || result->ok || result->ready)) clearResultRec(result);
  if (expression) *expression = false;
  if (is_pattern(t)) {
    if (expression) *expression = true;
    return pattern_matches(t, in, result) ? 1 : 0;
  }
  return buffercontains(t, in, anchored, position) ? 1 : 0;
}

bool trigmatch_build() {
  trigmatch_release();
  const uint8_t *table = config_trigger();
  const uint32_t size = config_trigger_size();
  uint32_t count = 0;
  triggerrec_t t;
  for (const uint8_t *rec = nexttrigger(nullptr); rec; rec = nexttrigger(rec)) {
    if (trigger_read(rec, &t) && is_pattern(t)) ++count;
  }
  cache_table = table;
  cache_table_size = size;
  cache_generation = config_generation();
  if (count == 0) return true;
  cache = static_cast<prepared_pattern *>(heap_alloc(count * sizeof(prepared_pattern), HEAP_TAG));
  groups = static_cast<match_group *>(heap_alloc(count * sizeof(match_group), HEAP_TAG));
  if (!cache || !groups) {
    trigmatch_release();
    return false;
  }
  for (const uint8_t *rec = nexttrigger(nullptr); rec; rec = nexttrigger(rec)) {
    if (!trigger_read(rec, &t) || !is_pattern(t)) continue;
    prepared_pattern &p = cache[cache_count++];
    p.offset = static_cast<uint32_t>(rec - table);
    copy_pattern(t);
    p.len = static_cast<uint8_t>(parser_required_literal(parseBuff, 0, p.literal, TRIG_LITERAL_MAX));
    p.group = join_group();
  }
  // A part that only one pattern has is not worth testing on its own.
  for (uint32_t i = 0; i < cache_count; ++i) {
    if (cache[i].group != NO_GROUP && groups[cache[i].group].members < 2) cache[i].group = NO_GROUP;
  }
  return true;
}

void trigmatch_release() {
  if (cache) heap_free(cache, HEAP_TAG);
  if (groups) heap_free(groups, HEAP_TAG);
  cache = nullptr;
  groups = nullptr;
  group_count = 0;
  cache_count = 0;
  cache_cursor = 0;
  cache_table = nullptr;
  cache_table_size = 0;
}
