#include "app/receipt/parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "app/config/config.h"
#include "app/util/wstring.h"
#include "bsp/heap.h"

namespace {

constexpr xwchar_t TILDE = '~';
constexpr xwchar_t BACKSLASH = '\\';
constexpr xwchar_t DOUBLE_QUOTE = '"';
constexpr xwchar_t SINGLE_QUOTE = '\'';
constexpr xwchar_t BAR = '|';
constexpr xwchar_t CASE_SWITCH = '^';
constexpr xwchar_t SPACE = ' ';
constexpr xwchar_t MINUS = '-';
constexpr xwchar_t PLUS = '+';
constexpr int LENGTH_DIGITS = 2;
constexpr int NUMBER_GROUP = 3;  // characters a thousands separator must be followed by
constexpr int MEMO_COLUMNS = PARSER_LINE_MAX + 1;

using FIELDREC = PARSERFIELD;

// Where a descriptor's text lies on the successful path: in the line, or in
// the pattern for a literal's default.
struct Capture {
  int start;
  int len;
  bool space_lead;
  bool from_pattern;
};

// The pattern being parsed or matched, and the descriptors being matched.
const xwchar_t *pattern;
int pattern_len;
const PARSERPART *part;
const FIELDREC *fields;
int field_count;
// Scratch for the calls that take a pattern list.
PARSEDPATTERN scratch;
Capture captures[PARSER_MAX_FIELDS];
const xwchar_t *line;
int line_len;
uint32_t steps;
// memo[k][p] == memo_stamp: descriptors k.. cannot match from p in this match.
uint32_t memo[PARSER_MAX_FIELDS + 1][MEMO_COLUMNS];
uint32_t memo_stamp;

bool is_digit(xwchar_t c) { return c >= '0' && c <= '9'; }
bool is_label_char(xwchar_t c) { return (c >= 'a' && c <= 'z') || c == PLUS || c == MINUS; }
bool is_simple_type(xwchar_t c) {
  return c == '#' || c == '?' || c == 'D' || c == 'I' || c == 'N' || c == 'P' || c == 'F' || c == 'T' || c == '*';
}
bool is_number_type(xwchar_t c) { return c == '#' || c == 'D' || c == 'I' || c == 'N' || c == 'P' || c == 'F'; }
bool is_quote(xwchar_t c) { return c == DOUBLE_QUOTE || c == SINGLE_QUOTE; }
xwchar_t fold(xwchar_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<xwchar_t>(c - 'A' + 'a') : c; }

// ---- splitting ----

bool get_piece(const xwchar_t *text, xwchar_t separator, int index, xwchar_t *buf, int buflen) {
  if (!text || !buf || buflen <= 0 || index < 0 || !text[0]) return false;
  int piece = 0;
  int start = 0;
  xwchar_t quote = 0;
  int i = 0;
  for (;;) {
    const xwchar_t c = i < PARSER_LIST_MAX ? text[i] : 0;
    if (c == 0 || (c == separator && quote == 0)) {
      if (piece == index) {
        const int len = i - start;
        if (len >= PARSER_PIECE_SIZE || len + 1 > buflen) return false;
        std::memcpy(buf, text + start, sizeof(xwchar_t) * static_cast<size_t>(len));
        buf[len] = 0;
        return true;
      }
      if (c == 0) return false;
      ++piece;
      start = ++i;
    } else if (c == BACKSLASH) {
      i += (i + 1 < PARSER_LIST_MAX && text[i + 1]) ? 2 : 1;
    } else {
      if (quote == 0 && is_quote(c)) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      }
      ++i;
    }
  }
}

// ---- descriptors ----

int read_length(int *i) {
  int value = 0;
  for (int n = 0; n < LENGTH_DIGITS && *i < pattern_len && is_digit(pattern[*i]); ++n, ++*i)
    value = value * 10 + (pattern[*i] - '0');
  return value;
}

// The closing quote of the literal opening at `open`, or -1.
int literal_end(int open) {
  const xwchar_t quote = pattern[open];
  for (int i = open + 1; i < pattern_len; ++i) {
    if (pattern[i] == BACKSLASH) {
      ++i;
    } else if (pattern[i] == quote) {
      return i;
    }
  }
  return -1;
}

// A literal of one double-quoted alternative can match only where the line
// shows its first character (folded); 0 for any other literal, and for one
// whose first character is a space, case switch or escape.
xwchar_t literal_first(int open, int close) {
  if (pattern[open] != DOUBLE_QUOTE || close - open < 2) return 0;
  for (int i = open + 1; i < close; ++i) {
    if (pattern[i] == BAR) return 0;
  }
  const xwchar_t c = pattern[open + 1];
  return c == SPACE || c == CASE_SWITCH || c == BACKSLASH ? 0 : fold(c);
}

// Parses the descriptor at i into f; the index after it, or -1.
int parse_descriptor(int i, FIELDREC *f) {
  *f = FIELDREC{};
  f->minlen = read_length(&i);
  if (i < pattern_len && pattern[i] == '.') {
    ++i;
    f->maxlen = read_length(&i);
  }
  int kept = 0;
  if (i < pattern_len && (pattern[i] == PLUS || pattern[i] == MINUS)) {
    f->modifier = static_cast<uint8_t>(pattern[i++]);
    kept = 1;
  }
  int label_len = 0;
  for (; i < pattern_len && is_label_char(pattern[i]); ++i) {
    if (kept++ < PARSER_LABEL_SIZE - 1) f->label[label_len++] = pattern[i];
  }
  f->label_len = static_cast<uint8_t>(label_len);
  if (i >= pattern_len) return -1;
  f->fielddefindex = static_cast<uint8_t>(i);
  f->type = pattern[i];
  if (is_simple_type(pattern[i])) {
    f->fielddeflen = 1;
    return i + 1;
  }
  if (!is_quote(pattern[i])) return -1;
  const int close = literal_end(i);
  if (close < 0) return -1;
  f->fielddeflen = close - i + 1;
  f->first = literal_first(i, close);
  return close + 1;
}

// Parses descriptors from `from` up to a tilde or the end of the pattern into
// out and *count: the index where they stop, or -1 when one does not parse or
// a thirteenth would follow.
int scanFields(int from, FIELDREC *out, int *count) {
  *count = 0;
  int i = from;
  while (i < pattern_len && pattern[i] != TILDE) {
    if (*count == PARSER_MAX_FIELDS) return -1;
    i = parse_descriptor(i, &out[*count]);
    if (i < 0) return -1;
    ++*count;
  }
  return i;
}

// What the matcher may skip in a part; see PARSERPART.
void describe_part(PARSERPART *p) {
  int stars = 0;
  p->plain_tail = 0;
  for (int k = 0; k < p->count; ++k) {
    const xwchar_t type = p->fields[k].type;
    if (type == '*') {
      ++stars;
      p->plain_tail = 0;
    } else if (p->plain_tail >= 0) {
      p->plain_tail = is_simple_type(type) ? p->plain_tail + 1 : -1;
    }
  }
  p->uncapped = stars <= 1;
}

// Splits pattern `index` out of the list into c and parses both its parts.
// The tilde's index, or -1 when the match part does not parse; c->state
// says what parsetext answers before looking at a line.
int compile(const xwchar_t *patterns, int index, PARSEDPATTERN *c) {
  c->match.count = c->exclude.count = 0;
  c->needs_digit = false;
  if (!getpattern(patterns, index, c->text, PARSER_PIECE_SIZE)) {
    c->length = 0;
    c->state = -1;
    return -1;
  }
  pattern = c->text;
  pattern_len = c->length = xwcslen(c->text);
  c->state = 0;
  const int tilde = scanFields(0, c->match.fields, &c->match.count);
  if (tilde < 0) return -1;
  if (c->match.count == 0) return tilde;
  if (tilde < pattern_len && scanFields(tilde + 1, c->exclude.fields, &c->exclude.count) != pattern_len) return tilde;
  for (int k = 0; k < c->match.count; ++k) c->needs_digit |= is_number_type(c->match.fields[k].type);
  describe_part(&c->match);
  describe_part(&c->exclude);
  c->state = 1;
  return tilde;
}

// ---- resolving one field ----

void capture(int k, int start, int len, bool space_lead = false, bool from_pattern = false) {
  captures[k] = Capture{start, len, space_lead, from_pattern};
}

bool resolve_word(int k, int q, int *used) {
  const FIELDREC &f = fields[k];
  if (q >= line_len || line[q] == SPACE) return false;
  int n = 0;
  while (q + n < line_len && line[q + n] != SPACE) ++n;
  if (n < f.minlen || (f.maxlen && n > f.maxlen)) return false;
  capture(k, q, n);
  *used = n;
  return true;
}

bool resolve_number(int k, xwchar_t type, int q, int *used) {
  const FIELDREC &f = fields[k];
  const xwchar_t decimal = config->decimal;
  const xwchar_t thou = config->thou;
  const bool has_point = type == 'N' || type == 'P' || type == 'F';
  int n = 0;
  int last_sep = -1;
  bool point = false;
  while (!(f.maxlen && n == f.maxlen) && q + n < line_len) {
    const xwchar_t c = line[q + n];
    const bool grouped = last_sep < 0 || n - last_sep - 1 >= NUMBER_GROUP;
    if (is_digit(c)) {
    } else if (n == 0 && c == PLUS && type != 'D') {
    } else if (n == 0 && c == MINUS && type != 'D' && type != 'P') {
    } else if (c == decimal && has_point && !point && grouped) {
      point = true;
    } else if (c == thou && type != 'D' && !point && grouped) {
      last_sep = n;
    } else {
      break;
    }
    ++n;
  }
  // A short last group was not a group: the number ends before its separator,
  // wherever it stopped.
  if (last_sep >= 0 && n - last_sep - 1 < NUMBER_GROUP) {
    if (type == 'F') return false;
    n = last_sep;
  }
  if (n < 1 || n < f.minlen || !is_digit(line[q + n - 1])) return false;
  if (type == 'F' && !point) return false;
  capture(k, q, n);
  *used = n;
  return true;
}

// Literal alternatives; see the pattern syntax. `skipped`: spaces came before
// the field.
bool resolve_literal(int k, int q, bool skipped, int *used) {
  const FIELDREC &f = fields[k];
  const xwchar_t *lit = pattern + f.fielddefindex;
  const int end = f.fielddeflen - 1;  // the closing quote
  int i = 1;
  for (;;) {
    const bool space_led = i < end && lit[i] == SPACE;
    bool matched = !space_led || skipped;
    if (space_led) ++i;
    bool sensitive = false;
    int r = q;
    while (matched && i < end && lit[i] != BAR) {
      xwchar_t c = lit[i];
      if (c == CASE_SWITCH) {
        sensitive = !sensitive;
        ++i;
        continue;
      }
      if (c == BACKSLASH && i + 1 < end) c = lit[++i];
      const xwchar_t have = r < line_len ? line[r] : 0;
      if (have == 0 || (sensitive ? have != c : fold(have) != fold(c))) {
        matched = false;
      } else {
        ++r;
        ++i;
      }
    }
    if (matched) {
      const bool before_default = i + 1 < end && lit[i] == BAR && lit[i + 1] == BAR;
      const bool counts = r == q ? (skipped && space_led) : (skipped == space_led);
      if (!before_default || counts) {
        capture(k, q, r - q, space_led);
        *used = r - q;
        return true;
      }
      i += 2;
      break;
    }
    while (i < end && lit[i] != BAR) ++i;  // an escaped bar ends the alternative here too
    if (i >= end) {
      if (lit[0] == DOUBLE_QUOTE) return false;
      capture(k, q, 0);
      *used = 0;
      return true;
    }
    ++i;
    if (i < end && lit[i] == BAR) {
      ++i;
      break;
    }
  }
  capture(k, f.fielddefindex + i, end - i, false, true);  // the default, from after "||"
  *used = 0;
  return true;
}

bool resolve(int k, int q, bool skipped, int *used) {
  const xwchar_t type = fields[k].type;
  switch (type) {
    case '#':
      if (q >= line_len || !is_digit(line[q])) return false;
      capture(k, q, 1);
      *used = 1;
      return true;
    case '?':
      if (q >= line_len) return false;
      capture(k, q, 1);
      *used = 1;
      return true;
    case 'T':
      return resolve_word(k, q, used);
    case 'D':
    case 'I':
    case 'N':
    case 'P':
    case 'F':
      return resolve_number(k, type, q, used);
    default:
      return resolve_literal(k, q, skipped, used);
  }
}

// ---- matching descriptors ----

// p: where descriptor k may start; q: p with the spaces skipped.
bool match_from(int k, int p, int q);

int trimmed(int start, int len) {
  while (len > 0 && line[start + len - 1] == SPACE) --len;
  return len;
}

int skip_spaces(int p) {
  while (p < line_len && line[p] == SPACE) ++p;
  return p;
}

bool may_start_number(xwchar_t type, int q) {
  const xwchar_t c = line[q];
  if (is_digit(c)) return true;
  const bool has_point = type == 'N' || type == 'P' || type == 'F';
  const bool lead = (c == PLUS && type != 'D') || (c == MINUS && type != 'D' && type != 'P') ||
                    (c == config->decimal && has_point) || (c == config->thou && type != 'D');
  if (!lead || q + 1 >= line_len) return false;
  // Past its first character a number holds only digits and separators.
  const xwchar_t d = line[q + 1];
  return is_digit(d) || d == config->decimal || d == config->thou;
}

// False when field k surely cannot be resolved at q (the first character
// after any spaces): a cheap test before the full try.
bool may_start(int k, int q) {
  const FIELDREC &f = fields[k];
  const xwchar_t type = f.type;
  switch (type) {
    case '*': return true;
    case '#': return q < line_len && is_digit(line[q]);
    case '?':
    case 'T': return q < line_len;
    case 'D':
    case 'I':
    case 'N':
    case 'P':
    case 'F': return q < line_len && may_start_number(type, q);
    default: return f.first == 0 || (q < line_len && fold(line[q]) == f.first);
  }
}

// The shortest span of the part's only '*' (at q, where the line shows no
// space) that can lead to a match, and into *word where the next field then
// starts. The descriptors after the '*' are no literals: each takes one or
// more characters of a single word, so together they lie in the line's last
// plain_tail words and the first starts in one of those. A shorter span
// fails whatever it meets (a number with a space for a separator aside).
int first_hopeful_span(int q, int *word) {
  const int tail = part->plain_tail;
  *word = -1;
  if (tail <= 0 || q >= line_len || config->thou == SPACE || config->decimal == SPACE) return 0;
  // line[q] is no space: the space loops stop there.
  int at = line_len;
  for (int n = 0; n < tail && at > q; ++n) {
    while (line[at - 1] == SPACE) --at;
    while (at > q && line[at - 1] != SPACE) --at;
  }
  *word = at;
  // Spans that end in the spaces before that word reach it as well.
  while (at > q && line[at - 1] == SPACE) --at;
  return at - q;
}

bool match_star(int k, int q) {
  const FIELDREC &f = fields[k];
  const int rest = line_len - q;
  if (k == field_count - 1) {
    if (rest < f.minlen || (f.maxlen && rest > f.maxlen)) return false;
    capture(k, q, trimmed(q, rest));
    return true;
  }
  // Only spans within the length limits are tried, shortest first.
  const int longest = f.maxlen && f.maxlen < rest ? f.maxlen : rest;
  int next = -1;  // where the next field would start after a span: spaces skipped
  int shortest = f.minlen;
  if (part->uncapped) {
    const int hopeful = first_hopeful_span(q, &next);
    if (hopeful < shortest) next = -1;
    shortest = std::max(shortest, hopeful);
  }
  for (int span = shortest; span <= longest; ++span) {
    const int p = q + span;
    if (next < p) next = skip_spaces(p);
    // A try the next field cannot start fails at once: it still counts its
    // step, so the step cap cuts off the same lines as before.
    if (!may_start(k + 1, next)) {
      ++steps;
      continue;
    }
    if (match_from(k + 1, p, next)) {
      capture(k, q, trimmed(q, span));
      return true;
    }
  }
  return false;
}

bool match_at(int k, int p, int q) {
  if (k == field_count) return q == line_len;
  if (fields[k].type == '*') return match_star(k, q);
  int used = 0;
  if (!resolve(k, q, q > p, &used)) return false;
  const int end = q + used;
  return match_from(k + 1, end, skip_spaces(end));
}

bool match_from(int k, int p, int q) {
  if (++steps > PARSER_STEP_CAP) return false;
  if (memo[k][p] == memo_stamp) return false;
  if (match_at(k, p, q)) return true;
  memo[k][p] = memo_stamp;
  return false;
}

bool match_line(const PARSERPART &matched) {
  part = &matched;
  fields = matched.fields;
  field_count = matched.count;
  if (++memo_stamp == 0) {
    std::memset(memo, 0, sizeof memo);
    memo_stamp = 1;
  }
  steps = 0;
  return match_from(0, 0, skip_spaces(0));
}

// ---- field storage ----

// Labels and most captured texts are short: they take a slot of fixed
// storage instead of a heap block each (a product's dozen fields made two
// dozen blocks). A longer text, or any once every slot is taken, goes to the
// heap; field_free tells the two apart by address.
constexpr int SLOT_CHARS = 32;  // up to 31 characters and the 0
constexpr int SLOT_COUNT = 512;
xwchar_t slots[SLOT_COUNT][SLOT_CHARS];
// The indexes of the free slots are the first free_slots entries.
constinit std::array<uint16_t, SLOT_COUNT> free_slot = [] {
  std::array<uint16_t, SLOT_COUNT> all{};
  for (int i = 0; i < SLOT_COUNT; ++i) all[i] = static_cast<uint16_t>(SLOT_COUNT - 1 - i);
  return all;
}();
int free_slots = SLOT_COUNT;

// Room for n characters and the 0, or null.
[[gnu::always_inline]] inline xwchar_t *field_alloc(int n) {
  if (n < SLOT_CHARS && free_slots > 0) return slots[free_slot[--free_slots]];
  return static_cast<xwchar_t *>(heap_alloc(sizeof(xwchar_t) * static_cast<uint32_t>(n + 1), HEAP_TAG));
}

void field_free(xwchar_t *text) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(text) - reinterpret_cast<uintptr_t>(slots);
  if (at < sizeof slots) {
    free_slot[free_slots++] = static_cast<uint16_t>(at / sizeof slots[0]);
  } else {
    heap_free(text, HEAP_TAG);
  }
}

// ---- captures ----

// dup_text and dup_label are made inline: a product copies and adds a
// dozen fields, and the calls cost more than the copies of short texts.
[[gnu::always_inline]] inline xwchar_t *dup_text(const xwchar_t *text, int n) {
  xwchar_t *copy = field_alloc(n);
  if (!copy) return nullptr;
  if (n > 0) std::memcpy(copy, text, sizeof(xwchar_t) * static_cast<size_t>(n));
  copy[n] = 0;
  return copy;
}

// dup_text of the n characters of a label (no 0 among them). Labels are a
// character or two: copied one by one, cheaper than the library call a
// plain copy loop becomes.
[[gnu::always_inline]] inline xwchar_t *dup_label(const xwchar_t *label, int n) {
  xwchar_t *copy = field_alloc(n);
  if (!copy) return nullptr;
  int i = 0;
  do {
    copy[i] = label[i];
  } while (++i < n);
  copy[n] = 0;
  return copy;
}

// xwcscmp(a, b) == 0 without the call: labels are short.
bool same_label(const xwchar_t *a, const xwchar_t *b) {
  int i = 0;
  while (a[i] && a[i] == b[i]) ++i;
  return a[i] == b[i];
}

int bounded_len(const xwchar_t *text, int max) {
  if (!text) return 0;
  int n = 0;
  while (n < max && text[n]) ++n;
  return n;
}

// xwcslen without the call: the texts of a record are short.
int text_len(const xwchar_t *text) {
  if (!text) return 0;
  int n = 0;
  while (text[n]) ++n;
  return n;
}

void free_field(FIELDSTRUCT *field) {
  if (field->label) field_free(field->label);
  if (field->text) field_free(field->text);
  *field = FIELDSTRUCT{};
}

// Kept out of line: the empty records' path then saves no registers.
[[gnu::noinline]] void free_fields(RESULTREC *rec) {
  // Every field set raises fieldcount past it: the ones above are empty.
  const int used = std::min(rec->fieldcount, PARSER_MAX_FIELDS);
  for (int i = 0; i < used; ++i) free_field(&rec->fields[i]);
}

// The text of a default capture (from the pattern), at most 127
// characters, into out; its length.
int default_text(const Capture &c, xwchar_t *out) {
  int n = 0;
  for (int i = 0; i < c.len && n < PARSER_TEXT_MAX; ++i) {
    if (pattern[c.start + i] == BACKSLASH && i + 1 < c.len) ++i;
    out[n++] = pattern[c.start + i];
  }
  return n;
}

// A heap copy of the text of capture c, at most 127 characters: a line's
// text is copied straight from the line, its length known.
xwchar_t *capture_copy(const Capture &c) {
  if (c.from_pattern) {
    xwchar_t text[PARSER_TEXT_MAX + 1];
    return dup_text(text, default_text(c, text));
  }
  const int lead = c.space_lead ? 1 : 0;
  const int n = std::min(c.len + lead, PARSER_TEXT_MAX);
  xwchar_t *copy = field_alloc(n);
  if (!copy) return nullptr;
  if (lead) copy[0] = SPACE;
  if (n > lead) std::memcpy(copy + lead, line + c.start, sizeof(xwchar_t) * static_cast<size_t>(n - lead));
  copy[n] = 0;
  return copy;
}

// savefield of a capture: the label's length known, the line's text has no 0.
void save_capture(const FIELDREC &f, const Capture &c, int field, RESULTREC *rec) {
  FIELDSTRUCT *fs = &rec->fields[field];
  free_field(fs);
  fs->modifier = f.modifier;
  fs->label = dup_label(f.label, f.label_len);
  fs->text = capture_copy(c);
  if (field >= rec->fieldcount) rec->fieldcount = field + 1;
}

// Inline: products look up half a dozen labels each.
[[gnu::always_inline]] inline int labelled(const RESULTREC *rec, const xwchar_t *label) {
  if (!rec || !label || !label[0]) return -1;
  for (int i = 0; i < rec->fieldcount; ++i) {
    const xwchar_t *have = rec->fields[i].label;
    // Labels mostly differ in their first character: no call for those.
    if (have && have[0] == label[0] && same_label(have, label)) return i;
  }
  return -1;
}

FIELDSTRUCT *labelled_field(RESULTREC *rec, const xwchar_t *label) {
  const int i = labelled(rec, label);
  return i < 0 ? nullptr : &rec->fields[i];
}

// The text a one-alternative double-quoted literal must meet in the line,
// folded; -1 when the literal may match without its text.
int literal_text(const FIELDREC &f, xwchar_t *out, int outlen) {
  const xwchar_t *lit = pattern + f.fielddefindex;
  const int end = f.fielddeflen - 1;
  if (lit[0] != DOUBLE_QUOTE) return -1;
  // An escaped bar still splits alternatives once one has failed.
  for (int i = 1; i < end; ++i) {
    if (lit[i] == BAR) return -1;
  }
  int i = 1;
  if (i < end && lit[i] == SPACE) ++i;  // a leading space stands for skipped spaces
  int n = 0;
  for (; i < end && n < outlen; ++i) {
    xwchar_t c = lit[i];
    if (c == CASE_SWITCH) continue;
    if (c == BACKSLASH && i + 1 < end) c = lit[++i];
    out[n++] = fold(c);
  }
  return n;
}

}  // namespace

int parser_required_literal(const xwchar_t *patterns, int index, xwchar_t *buf, int buflen) {
  if (!buf || buflen <= 0) return 0;
  buf[0] = 0;
  if (compile(patterns, index, &scratch) < 0) return 0;
  xwchar_t text[PARSER_PIECE_SIZE];
  int best = 0;
  for (int k = 0; k < scratch.match.count; ++k) {
    const int n = literal_text(scratch.match.fields[k], text, buflen - 1);
    if (n > best) {
      std::memcpy(buf, text, sizeof(xwchar_t) * static_cast<size_t>(n));
      best = n;
    }
  }
  buf[best] = 0;
  return best;
}

int parser_match_part(const xwchar_t *patterns, int index, xwchar_t *buf, int buflen) {
  if (!buf || buflen <= 0) return -1;
  const int tilde = compile(patterns, index, &scratch);
  if (tilde < 0 || tilde >= buflen) return -1;
  std::memcpy(buf, scratch.text, sizeof(xwchar_t) * static_cast<size_t>(tilde));
  buf[tilde] = 0;
  return tilde;
}

int parsetext(const xwchar_t *text, const xwchar_t *patterns, int index, RESULTREC *rec) {
  compile(patterns, index, &scratch);
  return parser_match(text, &scratch, index, rec);
}

void parser_compile(const xwchar_t *patterns, int index, PARSEDPATTERN *out) {
  if (out) compile(patterns, index, out);
}

void parser_line(const xwchar_t *text, PARSERLINE *out) {
  *out = PARSERLINE{text, 0, false};
  if (!text) return;
  // One pass: up to the first digit, then on to the end.
  int n = 0;
  while (n <= PARSER_LINE_MAX && text[n] && !is_digit(text[n])) ++n;
  out->has_digit = n <= PARSER_LINE_MAX && text[n];
  if (out->has_digit) {
    while (n <= PARSER_LINE_MAX && text[n]) ++n;
  }
  out->length = n;
}

void parser_line_sized(const xwchar_t *text, int length, PARSERLINE *out) {
  if (!text || length < 0) {
    parser_line(text, out);
    return;
  }
  // No match looks past PARSER_LINE_MAX + 1 characters, as parser_line.
  const int n = std::min(length, PARSER_LINE_MAX + 1);
  // Amounts stand at the ends of receipt lines: from the end, a line with
  // a digit mostly shows one at once.
  int at = n;
  while (at > 0 && !is_digit(text[at - 1])) --at;
  *out = PARSERLINE{text, n, at > 0};
}

int parser_match(const xwchar_t *text, const PARSEDPATTERN *compiled, int index, RESULTREC *rec) {
  PARSERLINE measured;
  parser_line(text, &measured);
  return parser_match_line(&measured, compiled, index, rec);
}

int parser_match_line(const PARSERLINE *measured, const PARSEDPATTERN *compiled, int /*index*/, RESULTREC *rec) {
  if (!compiled || compiled->state <= 0) return compiled ? compiled->state : -1;
  line = measured->text;
  line_len = measured->length;
  if (line_len > PARSER_LINE_MAX) return 0;
  if (compiled->needs_digit && !measured->has_digit) return 0;
  pattern = compiled->text;
  pattern_len = compiled->length;
  if (!match_line(compiled->match)) return 0;
  if (compiled->exclude.count > 0) {
    // The exclusion part's match writes the same captures: keep the found ones.
    Capture found_at[PARSER_MAX_FIELDS];
    std::memcpy(found_at, captures, sizeof found_at);
    if (match_line(compiled->exclude)) return 0;
    std::memcpy(captures, found_at, sizeof found_at);
  }

  if (!rec) return 1;
  int stored = 0;  // below 12: one a descriptor
  for (int k = 0; k < compiled->match.count; ++k) {
    const FIELDREC &f = compiled->match.fields[k];
    if (f.label_len > 0) save_capture(f, captures[k], stored++, rec);
  }
  collate_results(rec);
  return 1;
}

uint32_t parser_steps() { return steps; }

const xwchar_t *findfield(const RESULTREC *rec, const xwchar_t *label) {
  const int i = labelled(rec, label);
  return i < 0 ? nullptr : rec->fields[i].text;
}

int firstfield(const RESULTREC *rec) {
  if (!rec) return -1;
  for (int i = 0; i < rec->fieldcount; ++i) {
    if (rec->fields[i].label) return i;
  }
  return -1;
}

void savefield(const xwchar_t *text, int length, const xwchar_t *label, uint8_t modifier, int /*pattern*/, int field,
               RESULTREC *rec) {
  if (!rec || !label || !label[0] || field < 0 || field >= PARSER_MAX_FIELDS) return;
  FIELDSTRUCT *fs = &rec->fields[field];
  if (field < rec->fieldcount) free_field(fs);  // the ones above are empty
  fs->modifier = modifier;
  fs->label = dup_label(label, bounded_len(label, PARSER_LABEL_SIZE - 1));
  fs->text = dup_text(text, bounded_len(text, length < PARSER_TEXT_MAX ? length : PARSER_TEXT_MAX));
  if (field >= rec->fieldcount) rec->fieldcount = field + 1;
}

xwchar_t *parser_add_field(RESULTREC *rec, const xwchar_t *label, const xwchar_t *text) {
  const int at = rec->fieldcount;
  if (at >= PARSER_MAX_FIELDS || !label || !label[0]) return nullptr;
  // savefield at fieldcount, whose field is empty.
  const int label_len = bounded_len(label, PARSER_LABEL_SIZE - 1);
  FIELDSTRUCT &added = rec->fields[at];
  added.modifier = 0;
  added.label = dup_label(label, label_len);
  // The texts added are mostly a few characters: copied one by one.
  const int text_n = bounded_len(text, PARSER_TEXT_MAX);
  added.text = text_n > 0 && text_n < SLOT_CHARS ? dup_label(text, text_n) : dup_text(text, text_n);
  rec->fieldcount = at + 1;
  // Earlier fields do not carry the label: the new one is the first that
  // does, unless the label was cut or not stored.
  return added.label && label[label_len] == 0 ? added.text : nullptr;
}

void clearResultRec(RESULTREC *rec) {
  if (!rec) return;
  // Most records come here empty: they skip the loop's setup.
  if (rec->fieldcount > 0) free_fields(rec);
  rec->fieldcount = 0;
  rec->ok = false;
  rec->ready = false;
}

void copyResultRec(RESULTREC *dest, const RESULTREC *src) {
  if (!dest || !src || dest == src) return;
  clearResultRec(dest);
  // Fields at or past fieldcount are empty in both records.
  const int used = std::min(src->fieldcount, PARSER_MAX_FIELDS);
  for (int i = 0; i < used; ++i) {
    const FIELDSTRUCT &from = src->fields[i];
    FIELDSTRUCT &to = dest->fields[i];
    to.modifier = from.modifier;
    if (from.label) to.label = dup_label(from.label, text_len(from.label));
    if (from.text) to.text = dup_text(from.text, text_len(from.text));
  }
  dest->fieldcount = src->fieldcount;
  dest->ok = src->ok;
  dest->ready = src->ready;
}

void collate_results(RESULTREC *rec) {
  if (!rec) return;
  for (int i = 0; i < rec->fieldcount; ++i) {
    FIELDSTRUCT &first = rec->fields[i];
    if (!first.label) continue;
    for (int j = i + 1; j < rec->fieldcount; ++j) {
      FIELDSTRUCT &later = rec->fields[j];
      if (!later.label || !same_label(later.label, first.label)) continue;
      const int have = text_len(first.text);
      const int add = text_len(later.text);
      if (have + add < PARSER_PIECE_SIZE && add > 0) {
        xwchar_t *joined = field_alloc(have + add);
        if (joined) {
          if (have) std::memcpy(joined, first.text, sizeof(xwchar_t) * static_cast<size_t>(have));
          std::memcpy(joined + have, later.text, sizeof(xwchar_t) * static_cast<size_t>(add + 1));
          if (first.text) field_free(first.text);
          first.text = joined;
        }
      }
      field_free(later.label);
      later.label = nullptr;
    }
  }
}

void merge_results(RESULTREC *rec, RESULTREC *added) {
  if (!rec || !added || rec == added) return;
  for (int i = 0; i < added->fieldcount && rec->fieldcount < PARSER_MAX_FIELDS; ++i) {
    FIELDSTRUCT &from = added->fields[i];
    if (!from.label) continue;
    free_field(&rec->fields[rec->fieldcount]);
    rec->fields[rec->fieldcount++] = from;
    from = FIELDSTRUCT{};
  }
  collate_results(rec);
}

bool parser_makenegative(RESULTREC *rec, const xwchar_t *label) {
  FIELDSTRUCT *field = labelled_field(rec, label);
  if (!field || !field->text) return false;
  if (field->text[0] == MINUS) return true;
  const int n = text_len(field->text);
  if (n >= PARSER_TEXT_MAX) return false;
  xwchar_t *signed_text = field_alloc(n + 1);
  if (!signed_text) return false;
  signed_text[0] = MINUS;
  std::memcpy(signed_text + 1, field->text, sizeof(xwchar_t) * static_cast<size_t>(n + 1));
  field_free(field->text);
  field->text = signed_text;
  return true;
}

bool parser_negnormalize(RESULTREC *rec, const xwchar_t *label) {
  return parser_negnormalize_text(parser_field_text(rec, label));
}

xwchar_t *parser_field_text(RESULTREC *rec, const xwchar_t *label) {
  FIELDSTRUCT *field = labelled_field(rec, label);
  return field ? field->text : nullptr;
}

bool parser_negnormalize_text(xwchar_t *text) {
  if (!text) return false;
  const int n = text_len(text);
  if (n < 2) return false;
  if (text[n - 1] == MINUS) {
    std::memmove(text + 1, text, sizeof(xwchar_t) * static_cast<size_t>(n - 1));
    text[0] = MINUS;
  }
  return true;
}

bool getpattern(const xwchar_t *list, int index, xwchar_t *buf, int buflen) {
  return get_piece(list, PARSER_LIST_SEPARATOR, index, buf, buflen);
}

bool getformat(const xwchar_t *layout, xwchar_t *buf, int buflen, int index) {
  return get_piece(layout, PARSER_FORMAT_SEPARATOR, index, buf, buflen);
}
