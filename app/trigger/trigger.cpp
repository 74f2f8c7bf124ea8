#include "app/trigger/trigger.h"

#include <algorithm>
#include <cstdint>

#include "app/config/config.h"
#include "app/logger.h"
#include "app/receipt/receipt.h"
#include "app/road/linebuff.h"
#include "app/trigger/trigfired.h"
#include "app/trigger/trigmatch.h"
#include "app/trigger/trigprereq.h"
#include "bsp/byteorder.h"
#include "bsp/cpu_ceiling.h"
#include "bsp/heap.h"

namespace {

constexpr int INPUT_LINE = -1;  // fired-table marks of an input trigger
constexpr int INPUT_TEXT_LINE = 0;

// What a matcher hands out when a trigger fires.
struct fire_out {
  const uint8_t **trigger;
  const uint8_t **actions;
  int *copies;
};

const uint8_t *table_end() { return config_trigger() + config_trigger_size(); }

// Every record of the table read once, in table order: the walks of each
// receipt line over the table look their records up here instead of reading
// them again. Kept for the table it was made from only.
const char DECODED_TAG[] = "trigger.decoded";
triggerrec_t *decoded;
uint32_t decoded_count;
uint32_t decoded_next;  // where the last look-up was, plus one: walks go in order
const uint8_t *decoded_table;
uint32_t decoded_size;
uint32_t decoded_generation;

bool read_record(const uint8_t *rec, triggerrec_t *out);

void decoded_release() {
  heap_free(decoded, DECODED_TAG);
  decoded = nullptr;
  decoded_count = decoded_next = 0;
  decoded_table = nullptr;
  decoded_size = 0;
}

void decoded_build() {
  decoded_release();
  const uint8_t *table = config_trigger();
  triggerrec_t t;
  uint32_t count = 0;
  for (const uint8_t *rec = table; read_record(rec, &t); rec += t.size) ++count;
  if (count == 0) return;
  decoded = static_cast<triggerrec_t *>(heap_alloc(count * sizeof(triggerrec_t), DECODED_TAG));
  if (!decoded) return;
  for (const uint8_t *rec = table; decoded_count < count && read_record(rec, &decoded[decoded_count]); ++decoded_count) {
    rec += decoded[decoded_count].size;
  }
  decoded_table = table;
  decoded_size = config_trigger_size();
  decoded_generation = config_generation();
}

const triggerrec_t *decoded_find(const uint8_t *rec) {
  if (!decoded || config_trigger() != decoded_table || config_trigger_size() != decoded_size ||
      config_generation() != decoded_generation) {
    return nullptr;
  }
  if (decoded_next < decoded_count && decoded[decoded_next].rec == rec) return &decoded[decoded_next++];
  const triggerrec_t *begin = decoded;
  const triggerrec_t *end = decoded + decoded_count;
  const triggerrec_t *at =
      std::lower_bound(begin, end, rec, [](const triggerrec_t &t, const uint8_t *p) { return t.rec < p; });
  if (at == end || at->rec != rec) return nullptr;
  decoded_next = static_cast<uint32_t>(at - begin) + 1;
  return at;
}

bool in_table(const uint8_t *p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto begin = reinterpret_cast<uintptr_t>(config_trigger());
  return p && at >= begin && at < begin + config_trigger_size();
}

// The next position of a walk: past the record, or null past the table.
const uint8_t *after(const triggerrec_t &t) {
  const uint8_t *next = t.rec + t.size;
  return next < table_end() ? next : nullptr;
}

// The records from *walk on, the position moved past each before it is
// looked at; a record that cannot be read ends the walk. Every matcher
// walks through here: a script's run past its CPU ceiling ends the walk as
// if the table ended, so that no input a script hands the triggers holds
// the engine longer than its run may take.
const triggerrec_t *next_record(const uint8_t **walk, triggerrec_t *scratch) {
  if (!walk || !*walk || cpu_ceiling_passed()) return nullptr;
  const triggerrec_t *t = decoded_find(*walk);
  if (!t) {
    if (!read_record(*walk, scratch)) {
      *walk = nullptr;
      return nullptr;
    }
    t = scratch;
  }
  *walk = after(*t);
  return t;
}

// referid: the actions run once for every firing of that trigger in this
// receipt, at most 255 times.
int copies_of(const triggerrec_t &t) {
  if (t.referid == 0) return 1;
  int firings = 0;
  getTrigData(t.referid, &firings, nullptr, nullptr);
  return std::clamp(firings, 0, TRIG_COPIES_MAX);
}

void record_firing(const triggerrec_t &t, int line, int textline, int qty, int32_t value) {
  triggerfired(hastriggerfired(t.id), t.id, line, textline, qty, value);
}

int fire(const triggerrec_t &t, int copies, const fire_out &out) {
  if (out.trigger) *out.trigger = t.rec;
  if (out.actions) *out.actions = t.actions;
  if (out.copies) *out.copies = copies;
  return 1;
}

bool examined_for_copy(const triggerrec_t &t, bool firstCopy) {
  return (t.options & TRIG_OPT_ALL_COPIES) != 0 || firstCopy;
}

bool once_done(const triggerrec_t &t) { return (t.options & TRIG_OPT_ONCE) != 0 && hastriggerfired(t.id) >= 0; }

bool text_kind_wanted(uint8_t kind, int datakind, int linesfromcut) {
  if (datakind == TRIG_DATA_EVENT) return kind == tkevent;
  if (linesfromcut <= 0) return false;
  if (datakind == TRIG_DATA_LINE || datakind == TRIG_DATA_FEEDBACK) return kind == tktext;
  return kind == tktext || kind == tkevent;
}

bool line_position_matches(const triggerrec_t &t, int linesfromcut) {
  if (t.sincetrigger == 0) {
    return t.linenum == linesfromcut ||
           (linesfromcut == TRIG_LINE_SPECIAL_A && t.linenum == TRIG_LINE_SPECIAL_BASE + TRIG_LINE_SPECIAL_A) ||
           (linesfromcut == TRIG_LINE_SPECIAL_B && t.linenum == TRIG_LINE_SPECIAL_BASE + TRIG_LINE_SPECIAL_B);
  }
  firedtrigger_t since{};
  return trigger_fired_entry(hastriggerfired(t.sincetrigger), &since) && t.linenum == linesfromcut - since.line;
}

int recorded_line(int linesfromcut) {
  const bool special = linesfromcut == TRIG_LINE_SPECIAL_A || linesfromcut == TRIG_LINE_SPECIAL_B;
  return special ? linesfromcut + TRIG_LINE_SPECIAL_BASE : linesfromcut;
}

using kind_filter = bool (*)(uint8_t kind);

struct input_rule {
  kind_filter kinds;
  bool prerequisites;
  bool anchored;
  const char *log;
};

// The four input matchers differ only in kinds, checks, anchoring and log text.
int check_input(const input_rule &rule, wbuffer_t *input, const uint8_t **walk, RESULTREC *result,
                const uint8_t **trigger, const uint8_t **actions, int *position, bool *expression) {
  if (inputSelected() != csNormal) return 0;
  trigger_read_clock();
  trigger_input_t in;
  if (!trigmatch_input(input, &in)) return 0;
  triggerrec_t scratch;
  for (const triggerrec_t *record; (record = next_record(walk, &scratch)) != nullptr;) {
    const triggerrec_t &t = *record;
    if (!rule.kinds(t.kind)) continue;
    if (rule.prerequisites && !prerequisites(t)) continue;
    if (!checkstring(t, in, rule.anchored, result, position, expression)) continue;
    if (rule.prerequisites && !extprerequisites(t, in.len)) continue;
    record_firing(t, INPUT_LINE, INPUT_TEXT_LINE, 1, 0);
    logger_trace(rule.log, static_cast<int>(t.id));
    return fire(t, 1, fire_out{trigger, actions, nullptr});
  }
  return 0;
}

bool scan_kinds(uint8_t k) { return k == tkvoucherscan || k == tkloyaltyscan || k == tkgeneralscan; }
bool resolved_kinds(uint8_t k) { return k == tkresolved; }
bool nimbrel_kinds(uint8_t k) { return k == tknimbrel; }
bool keyboard_kinds(uint8_t k) { return k == tkloyaltykbd || k == tkvoucherkbd || k == tkgeneralkbd; }
bool magcard_kinds(uint8_t k) { return k == tkloyaltymag || k == tkgeneralmag; }

}  // namespace

void trigger_init() {
  trigger_load_role();
  decoded_build();
  trigmatch_build();
}

void trigger_release() {
  decoded_release();
  trigmatch_release();
}

bool trigger_read(const uint8_t *rec, triggerrec_t *out) {
  if (!out) return false;
  if (const triggerrec_t *known = decoded_find(rec)) {
    *out = *known;
    return true;
  }
  return read_record(rec, out);
}

namespace {

bool read_record(const uint8_t *rec, triggerrec_t *out) {
  if (!in_table(rec) || !out) return false;
  const auto avail = static_cast<uint32_t>(table_end() - rec);
  if (avail < TRIG_DATA_OFFSET) return false;
  triggerrec_t t{};
  t.rec = rec;
  t.kind = rec[TRIG_KIND_OFFSET];
  if (t.kind == tknone || t.kind > TRIGGER_KIND_MAX) return false;
  t.id = get_le16(rec + TRIG_ID_OFFSET);
  t.tag = get_le32(rec + TRIG_TAG_OFFSET);
  t.validfrom = get_le32(rec + TRIG_VALIDFROM_OFFSET);
  t.validto = get_le32(rec + TRIG_VALIDTO_OFFSET);
  t.product = static_cast<int16_t>(get_le16(rec + TRIG_PRODUCT_OFFSET));
  t.vendor = static_cast<int16_t>(get_le16(rec + TRIG_VENDOR_OFFSET));
  t.options = get_le16(rec + TRIG_OPTIONS_OFFSET);
  t.switches = get_le16(rec + TRIG_SWITCHES_OFFSET);
  t.referid = get_le16(rec + TRIG_REFERID_OFFSET);
  uint32_t at = TRIG_DATA_OFFSET;
  if (t.kind == tkline) {
    if (avail < at + TRIG_LINE_DATA_SIZE) return false;
    t.linenum = get_le16(rec + at);
    t.sincetrigger = get_le16(rec + at + 2);
    at += TRIG_LINE_DATA_SIZE;
  } else if (t.kind != tktimeout) {
    if (avail < at + TRIG_SEARCH_HEAD_SIZE) return false;
    t.searchchars = rec[at];
    t.searchtext = rec + at + TRIG_SEARCH_HEAD_SIZE;
    at += TRIG_SEARCH_HEAD_SIZE + 2u * t.searchchars;
  }
  if (avail < at + TRIGACTIONS_HEADER_SIZE) return false;
  t.actions = rec + at;
  at += TRIGACTIONS_HEADER_SIZE + get_le16(rec + at);
  if (avail < at) return false;
  t.size = at;
  *out = t;
  return true;
}

}  // namespace

const uint8_t *triggeractions(const uint8_t *rec) {
  triggerrec_t t;
  return trigger_read(rec, &t) ? t.actions : nullptr;
}

int memtriggersize(const uint8_t *rec) {
  triggerrec_t t;
  return trigger_read(rec, &t) ? static_cast<int>(t.size) : -1;
}

const uint8_t *nexttrigger(const uint8_t *rec) {
  triggerrec_t t;
  if (!rec) return trigger_read(config_trigger(), &t) ? config_trigger() : nullptr;
  if (!trigger_read(rec, &t)) return nullptr;
  const uint8_t *next = after(t);
  return next && trigger_read(next, &t) ? next : nullptr;
}

const uint8_t *trigger_find(uint16_t id) {
  triggerrec_t t;
  for (const uint8_t *rec = nexttrigger(nullptr); rec; rec = nexttrigger(rec)) {
    if (trigger_read(rec, &t) && t.id == id) return rec;
  }
  return nullptr;
}

bool trigger_is_async(uint8_t kind) {
  return (kind >= tkvoucherscan && kind <= tkgeneralkbd) || kind == tkresolved || kind == tknimbrel;
}

int checklinetriggers(int linesfromcut, int textlines, wbuffer_t *line, const uint8_t **actions, int *copies,
                      const uint8_t **walk, bool firstCopy, bool isblank, RESULTREC *result,
                      const uint8_t **trigger, int datakind) {
  trigger_read_clock();
  clearResultRec(result);
  const bool have_text = line && line->ptr && wbuffer_null_terminate(line);
  // The line is prepared for matching when the first text trigger needs it:
  // most lines meet none.
  trigger_input_t in;
  bool prepared = false;
  const fire_out out{trigger, actions, copies};
  triggerrec_t scratch;
  for (const triggerrec_t *record; (record = next_record(walk, &scratch)) != nullptr;) {
    const triggerrec_t &t = *record;
    if (!examined_for_copy(t, firstCopy) || (t.options & TRIG_OPT_PRODUCT)) continue;
    if (t.kind == tktext || t.kind == tkevent) {
      if (!text_kind_wanted(t.kind, datakind, linesfromcut) || once_done(t) || !prerequisites(t)) continue;
      if ((t.options & TRIG_OPT_BLANK_OR_PRODUCTS) && receiptProductCount() == 0) continue;
      if (!have_text) continue;
      if (!prepared) trigmatch_text(line->ptr, &in);
      prepared = true;
      bool expression = false;
      if (!checkstring(t, in, false, result, nullptr, &expression)) continue;
      if (!extprerequisites(t, in.len)) continue;
      if (expression) receiptSaveField(result, true);
      record_firing(t, linesfromcut, textlines, 1, 0);
      const int n = copies_of(t);
      if (n == 0) continue;
      logger_trace("T Trig %d", static_cast<int>(t.id));
      return fire(t, n, out);
    }
    if (t.kind == tkline && datakind == TRIG_DATA_LINE) {
      if (!line_position_matches(t, linesfromcut) || !prerequisites(t) || !extprerequisites(t, 0)) continue;
      if ((t.options & TRIG_OPT_NOT_DUPLICATE) && receiptIsDuplicate()) continue;
      if ((t.options & TRIG_OPT_BLANK_OR_PRODUCTS) && !isblank) continue;
      record_firing(t, recorded_line(linesfromcut), textlines, 1, 0);
      const int n = copies_of(t);
      if (n == 0) continue;
      logger_trace("L Trig %d", static_cast<int>(t.id));
      return fire(t, n, out);
    }
  }
  return 0;
}

int checkproducttriggers(RESULTREC *product, int linesfromcut, int textlines, const uint8_t **actions, int *copies,
                         const uint8_t **walk, bool firstCopy, bool /*isblank*/, int qty, int32_t value,
                         const uint8_t **trigger) {
  trigger_read_clock();
  const fire_out out{trigger, actions, copies};
  triggerrec_t scratch;
  for (const triggerrec_t *record; (record = next_record(walk, &scratch)) != nullptr;) {
    const triggerrec_t &t = *record;
    if (t.kind != tktext || !(t.options & TRIG_OPT_PRODUCT) || !examined_for_copy(t, firstCopy)) continue;
    if (once_done(t) || !prerequisites(t)) continue;
    const xwchar_t *label = (t.options & TRIG_OPT_STOCK_FIELD) ? config->stockfield : config->descfield;
    const xwchar_t *field = findfield(product, label);
    if (!field) continue;
    trigger_input_t in;
    trigmatch_text(field, &in);
    RESULTREC captured{};
    bool expression = false;
    const bool matched = checkstring(t, in, false, &captured, nullptr, &expression) && extprerequisites(t, in.len);
    if (matched && expression) receiptSaveField(&captured, true);
    clearResultRec(&captured);
    if (!matched) continue;
    record_firing(t, linesfromcut, textlines, qty, value);
    const int n = copies_of(t);
    if (n == 0) continue;
    logger_trace("P Trig %d", static_cast<int>(t.id));
    return fire(t, n, out);
  }
  return 0;
}

int checktimertriggers(const uint8_t **trigger, const uint8_t **actions, int *copies, const uint8_t **walk,
                       bool firstCopy, uint16_t *id) {
  trigger_read_clock();
  triggerrec_t scratch;
  for (const triggerrec_t *record; (record = next_record(walk, &scratch)) != nullptr;) {
    const triggerrec_t &t = *record;
    if (t.kind != tktimeout) continue;
    if (id) *id = t.id;
    if (!examined_for_copy(t, firstCopy) || !prerequisites(t) || !extprerequisites(t, 0)) continue;
    const int n = copies_of(t);
    if (n == 0) continue;
    return fire(t, n, fire_out{trigger, actions, copies});
  }
  return 0;
}

int checkscannerinput(wbuffer_t *input, bool resolved, const uint8_t **walk, RESULTREC *result,
                      const uint8_t **trigger, const uint8_t **actions, int *position, bool *expression) {
  const input_rule rule{resolved ? resolved_kinds : scan_kinds, true, true, "S Trig %d"};
  return check_input(rule, input, walk, result, trigger, actions, position, expression);
}

int checknimbrelinput(wbuffer_t *input, const uint8_t **walk, RESULTREC *result, const uint8_t **trigger,
                      const uint8_t **actions, int *position, bool *expression) {
  return check_input(input_rule{nimbrel_kinds, true, true, "I Trig %d"}, input, walk, result, trigger, actions,
                     position, expression);
}

int checkkeyboardinput(wbuffer_t *input, const uint8_t **walk, RESULTREC *result, const uint8_t **trigger,
                       const uint8_t **actions, int *position, bool *expression) {
  return check_input(input_rule{keyboard_kinds, false, false, "K Trig %d"}, input, walk, result, trigger, actions,
                     position, expression);
}

int checkmagcardinput(wbuffer_t *input, const uint8_t **walk, RESULTREC *result, const uint8_t **trigger,
                      const uint8_t **actions, int *position, bool *expression) {
  return check_input(input_rule{magcard_kinds, false, true, "M Trig %d"}, input, walk, result, trigger, actions,
                     position, expression);
}
