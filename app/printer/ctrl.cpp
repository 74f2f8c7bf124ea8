#include "app/printer/ctrl.h"

#include "app/road/gizmoio.h"

#include <cstdint>
#include <cstring>
#include <functional>

#include "app/config/config.h"
#include "app/logger.h"
#include "app/printer/codepage.h"
#include "app/printer/statuscache.h"
#include "bsp/byteorder.h"
#include "bsp/heap.h"
#include "support/properties.h"

namespace {

// Offsets inside a packed record and its status part.
constexpr uint32_t REC_ACTION = 0;
constexpr uint32_t REC_FLAGS = 1;
constexpr uint32_t REC_METHOD = 2;
constexpr uint32_t REC_EXTRA = 3;
constexpr uint32_t REC_CODESIZE = 5;
constexpr uint32_t REC_REPLACESIZE = 6;
constexpr uint32_t MASK_SIZE = 2;
constexpr uint32_t STAT_PAPEROUT = 4;
constexpr uint32_t STAT_PAPERLOW = 8;
constexpr uint32_t STAT_ERROR = 12;
constexpr uint32_t STAT_DEFVALUE = 16;

constexpr uint8_t END_MARKER = 0xFF;
constexpr uint8_t NUMBER_PLACE = 0xFF;  // where a page or region number goes in a command
constexpr uint8_t RS = 0x1E;
constexpr uint16_t WORK_AREA_SIZE = 24;
constexpr uint8_t OVERFLOW_MARK = '*';
constexpr uint8_t MOTION_MAX = sizeof(PRINTERSTATE{}.motioncmd);

// Bytes that start a sequence search: control bytes, but not NUL, BS, HT, LF and CR.
constexpr uint32_t CTRL_KEYS = ~(1u << 0x00 | 1u << 0x08 | 1u << 0x09 | 1u << 0x0A | 1u << 0x0D);

uint8_t *control_file;  // the heap copy of the table; code and replacement point into it
controlrec *records;    // the records before the end marker, parsed once
int record_count;
// For each byte, the first record whose code starts with it (record_count
// when none does): a sequence search starts there, as every record before
// it fails on the first byte.
int first_record_of[256];
// Sequences start with a control byte. For such a first byte and any second
// byte, the first record whose code starts with both: a search over two or
// more collected bytes starts there, as every record before it is too short
// or differs in one of them.
constexpr uint8_t PAIR_FIRST_LIMIT = 0x20;
int first_record_of_pair[PAIR_FIRST_LIMIT][256];
// What a search over one collected byte, or over two starting with a
// control byte, found: nearly every sequence is framed by such searches,
// and their answer depends on the table and the side only. Kept per table,
// filled as searches are made: 0 not searched yet, a record as its index
// plus one, or one of these.
constexpr int16_t FOUND_NOTHING_YET = -1;  // a longer sequence may still match
constexpr int16_t FOUND_BAD = -2;
constexpr int REMEMBERED_MAX = INT16_MAX - 1;  // larger tables are searched every time
int16_t found_for_byte[2][256];
int16_t found_for_pair[2][PAIR_FIRST_LIMIT][256];

void index_first_bytes() {
  for (int &at : first_record_of) at = record_count;
  for (auto &row : first_record_of_pair)
    for (int &at : row) at = record_count;
  for (int i = record_count - 1; i >= 0; --i) {
    const controlrec &r = records[i];
    if (r.codesize > 0) first_record_of[r.code[0]] = i;
    if (r.codesize > 1 && r.code[0] < PAIR_FIRST_LIMIT) first_record_of_pair[r.code[0]][r.code[1]] = i;
  }
}

int search_start(const uint8_t *collected, uint16_t n) {
  if (n > 1 && collected[0] < PAIR_FIRST_LIMIT) return first_record_of_pair[collected[0]][collected[1]];
  return first_record_of[collected[0]];
}

PRINTERSTATE primary;
PRINTERSTATE secondary;

bool isctrl(uint8_t key) { return key < 0x20 && (CTRL_KEYS >> key & 1u); }

uint32_t record_size(uint8_t flags, uint8_t method, uint8_t codesize, uint8_t replacesize) {
  uint32_t size = CTRL_RECORD_HEADER_SIZE + uint32_t{codesize} + replacesize;
  if (method == sc1moreonmask) size += MASK_SIZE;
  if (flags & CTRL_HAS_STATUS) size += CTRL_STATUS_SIZE;
  return size;
}

void parse_status(const uint8_t *p, ctrlstatrec *s) {
  s->replybytes = p[0];
  s->replyflags = p[1];
  s->ASBmask = p[2];
  s->ASBtest = p[3];
  s->paperoutmask = get_le32(p + STAT_PAPEROUT);
  s->paperlowmask = get_le32(p + STAT_PAPERLOW);
  s->errormask = get_le32(p + STAT_ERROR);
  s->defvalue = get_le32(p + STAT_DEFVALUE);
}

// `p` holds a whole record (controlsize has been checked against the table).
void parse_record(const uint8_t *p, controlrec *r) {
  *r = controlrec{};
  r->action = p[REC_ACTION];
  r->flags = p[REC_FLAGS];
  r->datasizemethod = p[REC_METHOD];
  r->extra = get_le16(p + REC_EXTRA);
  r->codesize = p[REC_CODESIZE];
  r->replacesize = p[REC_REPLACESIZE];
  const uint8_t *at = p + CTRL_RECORD_HEADER_SIZE;
  r->code = at;
  at += r->codesize;
  r->replacement = at;
  at += r->replacesize;
  if (r->datasizemethod == sc1moreonmask) {
    r->mask = at[0];
    r->test = at[1];
    at += MASK_SIZE;
  }
  if (r->flags & CTRL_HAS_STATUS) parse_status(at, &r->status);
}

// Records up to the end marker; a record that would run past the end of the
// table ends it too, so every later walk stays inside the copy.
template <class Visit>
int walk_table(const uint8_t *table, uint32_t size, Visit visit) {
  int n = 0;
  for (uint32_t at = 0; at < size;) {
    if (table[at] == acnone || table[at] == END_MARKER) break;
    uint32_t rec = controlsize(table + at, size - at);
    if (rec == 0 || rec > size - at) break;
    visit(table + at, n++);
    at += rec;
  }
  return n;
}

// The bytes of one sequence, as far as the table fixes them.
uint32_t fixed_sequence_bytes(const controlrec &r) { return uint32_t{r.codesize} + r.extra; }

// A status request or real-time command is not passed on with the line: the
// pre-parser queues it for the printer, as the POS sent it or replaced,
// and a fake answer queues the POS's request with the replacement as its
// answer. The queue takes no request or answer longer than its room.
bool polls_pos_bytes(const controlrec &r) {
  const ctrlstatrec *status = getctrlstat(&r);
  const uint8_t flags = status ? status->replyflags : 0;
  return !(r.flags & CTRL_REPLACE) || (r.action == acStatus && (flags & (STAT_NO_CACHE | STAT_FAKE)));
}

bool polls_replacement(const controlrec &r) {
  const ctrlstatrec *status = getctrlstat(&r);
  const uint8_t flags = status ? status->replyflags : 0;
  const bool pos_bytes_only = r.action == acStatus && (flags & STAT_NO_CACHE) && !(flags & STAT_FAKE);
  return (r.flags & CTRL_REPLACE) && !pos_bytes_only;
}

// Calls `report` (field, value, bytes, room, holder, misreads) for each
// fixed count of the record that cannot be held. A sequence that passes at
// once goes from the pre-parser to the status-poll queue and never on to
// line assembly; a deactivation is taken by the pre-parser before that. A
// sequence longer than a collector cannot be framed: the stream after it
// would be misread. Bytes the queue cannot hold are only not queued: the
// sequence is still framed whole.
template <class Report>
void check_record(const controlrec &r, Report report) {
  const uint32_t sequence = fixed_sequence_bytes(r);
  if (sequence > PP_COLLECTOR_ROOM) {
    report("extra", r.extra, sequence, PP_COLLECTOR_ROOM, "the pre-parser's collector", true);
    return;
  }
  if (!(r.flags & CTRL_PASS_AT_ONCE) || r.action == acdeactivate) {
    if (sequence > LINE_COLLECTOR_ROOM)
      report("extra", r.extra, sequence, LINE_COLLECTOR_ROOM, "line assembly's collector", true);
    return;
  }
  if (polls_pos_bytes(r) && sequence > POLL_MAX_BYTES)
    report("extra", r.extra, sequence, POLL_MAX_BYTES, "the status-poll queue", false);
  if (polls_replacement(r) && r.replacesize > POLL_MAX_BYTES)
    report("replacesize", r.replacesize, r.replacesize, POLL_MAX_BYTES, "the status-poll queue", false);
}

void free_table() {
  std::memset(found_for_byte, 0, sizeof found_for_byte);
  std::memset(found_for_pair, 0, sizeof found_for_pair);
  if (records) heap_free(records, HEAP_TAG);
  if (control_file) heap_free(control_file, HEAP_TAG);
  records = nullptr;
  control_file = nullptr;
  record_count = 0;
}

template <class Pred>
const controlrec *first_record(Pred pred, int from = 0) {
  for (int i = from; i < record_count; ++i)
    if (pred(records[i])) return &records[i];
  return nullptr;
}

bool takes_part(const controlrec &r, bool printer) {
  if (printer) return !(r.flags & CTRL_WHILE_DEACTIVATED);
  if (r.action == acactivate || r.action == acdeactivate) return true;
  return r.action == acignore && (r.flags & CTRL_WHILE_DEACTIVATED);
}

// Whether `code` begins with the n collected bytes. Most records of a
// searched first byte differ in the byte just collected, so that one is
// looked at first; the collections are a few bytes, too short for memcmp.
bool same_start(const uint8_t *code, const uint8_t *collected, uint16_t n) {
  for (uint16_t k = n; k > 0; --k)
    if (code[k - 1] != collected[k - 1]) return false;
  return true;
}

// Where the answer of a search over these bytes is kept; none for longer
// collections.
int16_t *remembered(const uint8_t *collected, uint16_t n, bool printer) {
  if (record_count > REMEMBERED_MAX) return nullptr;
  if (n == 1) return &found_for_byte[printer][collected[0]];
  if (n == 2 && collected[0] < PAIR_FIRST_LIMIT) return &found_for_pair[printer][collected[0]][collected[1]];
  return nullptr;
}

// The first record taking part whose code begins with the collected bytes
// decides: its index, or FOUND_NOTHING_YET when its code goes on.
int search_records(const uint8_t *collected, uint16_t n, bool printer) {
  for (int i = search_start(collected, n); i < record_count; ++i) {
    const controlrec &r = records[i];
    if (r.codesize < n || !same_start(r.code, collected, n) || !takes_part(r, printer)) continue;
    return r.codesize > n ? FOUND_NOTHING_YET : i;
  }
  return FOUND_BAD;
}

void log_bad_sequence(const CTRLDATA *ctrl) { logger_log(LOG_BAD_CTRL, ctrl->controlbuf.ptr, ctrl->controlbuf.cnt); }

void complete(CTRLDATA *ctrl, uint8_t key) {
  const controlrec *r = ctrl->currentseq;
  if (r && r->datasizemethod == scnone && !(r->flags & CTRL_HAS_STATUS)) {
    // Most commands: no data follows and no reply is awaited.
    ctrl->remaindercount = 0;
    ctrl->replybytes = 0;
  } else {
    ctrl->remaindercount = ctrlremainingbytes(r, key, ctrl->prevchar, ctrl->prevchar1, ctrl->prevchar2);
    const ctrlstatrec *status = getctrlstat(r);
    ctrl->replybytes = status ? status->replybytes : 0;
  }
  ctrl->state = cs_complete;
}

// The record index the collected bytes frame to, or FOUND_NOTHING_YET or
// FOUND_BAD: remembered where the answer can be, searched otherwise.
int found_for(const uint8_t *collected, uint16_t n, bool printer) {
  int16_t *memo = remembered(collected, n, printer);
  if (memo && *memo != 0) return *memo > 0 ? *memo - 1 : *memo;
  const int found = search_records(collected, n, printer);
  if (memo) *memo = static_cast<int16_t>(found >= 0 ? found + 1 : found);
  return found;
}

// The collector holds at least the byte just added: only a missing table
// makes the search an error before it starts.
void search(CTRLDATA *ctrl, uint8_t key, bool isprn) {
  ctrl->state = cs_findctrlseq;
  const int found = control_file ? found_for(ctrl->controlbuf.ptr, ctrl->controlbuf.cnt, isprn) : FOUND_BAD;
  if (found == FOUND_BAD) {
    log_bad_sequence(ctrl);
    ctrl->state = cs_ctrlerror;
    return;
  }
  if (found < 0) return;
  const controlrec *record = &records[found];
  ctrl->currentseq = record;
  ctrl->action = record->action;
  if (record->extra) {
    ctrl->continuecount = record->extra;
    ctrl->state = cs_getextrabytes;
  } else {
    complete(ctrl, key);
  }
}

// A byte that a sequence search needs but the collector cannot hold ends the
// search as a bad sequence: searching again over the same bytes would wait forever.
void add_and_search(CTRLDATA *ctrl, uint8_t key, bool isprn) {
  if (buffer_add(&ctrl->controlbuf, key)) {
    search(ctrl, key, isprn);
    return;
  }
  log_bad_sequence(ctrl);
  ctrl->state = cs_ctrlerror;
}

void take_extra_byte(CTRLDATA *ctrl, uint8_t key) {
  buffer_add(&ctrl->controlbuf, key);
  --ctrl->continuecount;
  bool early_end = key == 0 && ctrl->currentseq->datasizemethod == scfixedorNULL;
  if (early_end || ctrl->continuecount <= 0) complete(ctrl, key);
}

// The bytes the engine sends for a record: its replacement where it says so.
void command_bytes(const controlrec *r, const uint8_t **bytes, uint8_t *n) {
  bool replace = r->flags & CTRL_REPLACE;
  *bytes = replace ? r->replacement : r->code;
  *n = replace ? r->replacesize : r->codesize;
}

// Switch commands gathered before they go out: a command is taken only
// when it fits whole.
struct work_area {
  uint8_t bytes[WORK_AREA_SIZE];
  uint16_t used = 0;

  void add(uint8_t action, int number = -1) {
    const controlrec *r = findCmd(action);
    if (!r) return;
    const uint8_t *src;
    uint8_t n;
    command_bytes(r, &src, &n);
    if (n >= WORK_AREA_SIZE - used) return;
    uint8_t *dst = bytes + used;
    std::memcpy(dst, src, n);
    used = static_cast<uint16_t>(used + n);
    if (number < 0) return;
    if (auto *place = static_cast<uint8_t *>(std::memchr(dst, NUMBER_PLACE, n)))
      *place = static_cast<uint8_t>(number);
  }

  // The commands, then `tail`; a single "*" when they exceed `max`. True
  // when the commands went out.
  bool emit(uint8_t *out, uint16_t *outlen, uint16_t max, const uint8_t *tail, uint16_t taillen) const {
    if (uint32_t{used} + taillen > max) {
      *outlen = 0;
      if (max > 0) out[(*outlen)++] = OVERFLOW_MARK;
      return false;
    }
    std::memcpy(out, bytes, used);
    if (taillen) std::memcpy(out + used, tail, taillen);
    *outlen = static_cast<uint16_t>(used + taillen);
    return true;
  }
};

}  // namespace

PRINTERSTATE *p_in = &primary;
PRINTERSTATE *p_out = &primary;

void ctrl_init() {
  uint32_t region;
  if (properties_get_int("printer.region", &region) == 0) setcontrolregion(static_cast<uint8_t>(region));
}

void ctrl_cleanup() { free_table(); }

void load_control_file() {
  free_table();
  uint32_t size = config_ctrlsize();
  if (size == 0) return;
  control_file = static_cast<uint8_t *>(heap_alloc(size, HEAP_TAG));
  if (!control_file) return;
  std::memcpy(control_file, config_ctrl(), size);
  int n = walk_table(control_file, size, [](const uint8_t *, int) {});
  if (n == 0) return;
  records = static_cast<controlrec *>(heap_alloc(static_cast<uint32_t>(n * sizeof(controlrec)), HEAP_TAG));
  if (!records) {
    free_table();
    return;
  }
  record_count = walk_table(control_file, size, [](const uint8_t *p, int i) { parse_record(p, &records[i]); });
  index_first_bytes();
}

void ctrlinit(CTRLDATA *ctrl, uint8_t *buffer, uint16_t buflen, bool ignore_nulls) {
  *ctrl = CTRLDATA{};
  buffer_setup(&ctrl->controlbuf, buffer, buflen);
  ctrl->ignore_nulls = ignore_nulls;
  ctrlreset(ctrl);
  // Inserted content keeps its own printer state when it goes to another port.
  p_out = PRMPORT != PRNPORT ? &secondary : &primary;
}

void ctrlreset(CTRLDATA *ctrl) {
  ctrl->controlbuf.cnt = 0;
  ctrl->state = cs_idle;
  ctrl->currentseq = nullptr;
  ctrl->remaindercount = 0;
  ctrl->action = acnone;
}

bool ctrlparse(uint8_t key, CTRLDATA *ctrl, bool isprn) {
  switch (ctrl->state) {
    case cs_idle:
      ctrlreset(ctrl);
      ctrl->continuecount = 0;
      ctrl->replybytes = 0;
      if (isctrl(key)) {
        add_and_search(ctrl, key, isprn);
      } else if (key == 0 && ctrl->ignore_nulls) {
        ctrl->controlbuf.cnt = 0;
      } else {
        buffer_add(&ctrl->controlbuf, key);
        ctrl->state = cs_complete;
      }
      break;
    case cs_findctrlseq: add_and_search(ctrl, key, isprn); break;
    case cs_getextrabytes: take_extra_byte(ctrl, key); break;
    default: break;
  }
  ctrl->prevchar2 = ctrl->prevchar1;
  ctrl->prevchar1 = ctrl->prevchar;
  ctrl->prevchar = key;
  return ctrl->state == cs_complete || ctrl->state == cs_ctrlerror;
}

void ctrlskip(CTRLDATA *ctrl, const uint8_t *run, uint16_t n) {
  if (n == 0) return;
  // What the last byte leaves behind: a completed character, then the reset.
  ctrlreset(ctrl);
  ctrl->continuecount = 0;
  ctrl->replybytes = 0;
  buffer_add(&ctrl->controlbuf, run[n - 1]);
  ctrlreset(ctrl);
  if (n >= 3) ctrl->prevchar2 = run[n - 3];
  else if (n == 2) ctrl->prevchar2 = ctrl->prevchar;
  else ctrl->prevchar2 = ctrl->prevchar1;
  ctrl->prevchar1 = n >= 2 ? run[n - 2] : ctrl->prevchar;
  ctrl->prevchar = run[n - 1];
}

// An empty collection matches nothing.
const controlrec *findctrlseqex(const buffer_t *cbuff, uint16_t *extrabytes, bool *error, bool printer) {
  *error = false;
  if (!control_file || !cbuff || cbuff->cnt == 0) {
    *error = true;
    return nullptr;
  }
  const int found = found_for(cbuff->ptr, cbuff->cnt, printer);
  if (found < 0) {
    *error = found == FOUND_BAD;
    return nullptr;
  }
  if (extrabytes) *extrabytes = records[found].extra;
  return &records[found];
}

const controlrec *findctrlseq(const buffer_t *cbuff, uint16_t *extrabytes, bool *error) {
  return findctrlseqex(cbuff, extrabytes, error, true);
}

const ctrlstatrec *getctrlstat(const controlrec *record) {
  return record && (record->flags & CTRL_HAS_STATUS) ? &record->status : nullptr;
}

const controlrec *findCmd(uint8_t action) {
  return first_record(
      [action](const controlrec &r) { return r.action == action && !(r.flags & CTRL_NOT_FOR_OUTPUT) && r.extra == 0; });
}

const controlrec *ctrlFindActivate() {
  return first_record([](const controlrec &r) { return r.action == acactivate; });
}

const controlrec *ctrlFindDeactivate() {
  return first_record([](const controlrec &r) { return r.action == acdeactivate; });
}

const ctrlstatrec *findASBdef() {
  const controlrec *r = first_record([](const controlrec &rec) {
    return (rec.flags & CTRL_HAS_STATUS) && (rec.status.replyflags & STAT_AUTOMATIC);
  });
  return getctrlstat(r);
}

// A record that is not one of the current table's starts the walk from the top.
const controlrec *findNextPoll(const controlrec *record) {
  int from = 0;
  std::less_equal<const controlrec *> le;
  if (record && record_count && le(records, record) && le(record, &records[record_count - 1]))
    from = static_cast<int>(record - records) + 1;
  return first_record(
      [](const controlrec &r) { return (r.flags & CTRL_HAS_STATUS) && (r.status.replyflags & STAT_POLL); }, from);
}

// A reply shorter than four bytes reads as if zeros followed it.
void interpretStatus(const ctrlstatrec *poll, const uint8_t *reply, uint16_t replylen, uint8_t *status,
                     uint8_t *statusBits) {
  if (!poll || !status || !statusBits) return;
  uint8_t bytes[4] = {};
  if (reply) std::memcpy(bytes, reply, replylen < sizeof bytes ? replylen : sizeof bytes);
  const uint32_t value = get_le32(bytes);
  const struct {
    uint32_t mask;
    uint8_t bit;
    uint8_t active_clear;
  } checks[] = {
      {poll->paperlowmask, STATUS_PAPER_LOW, STAT_PAPERLOW_ACTIVE_CLEAR},
      {poll->paperoutmask, STATUS_PAPER_OUT, STAT_PAPEROUT_ACTIVE_CLEAR},
      {poll->errormask, STATUS_ERROR, STAT_ERROR_ACTIVE_CLEAR},
  };
  for (const auto &c : checks) {
    if (c.mask == 0) continue;
    bool active = (c.mask & value) != 0;
    if (poll->replyflags & c.active_clear) active = !active;
    *status = static_cast<uint8_t>(active ? *status | c.bit : *status & ~c.bit);
    *statusBits |= c.bit;
  }
}

int ctrl_check_table(const uint8_t *table, uint32_t size, ctrl_fault_f fault, void *context) {
  if (!table) return 0;
  int misread = 0;
  walk_table(table, size, [&](const uint8_t *p, int index) {
    controlrec r;
    parse_record(p, &r);
    bool misreads = false;
    check_record(r, [&](const char *field, uint32_t value, uint32_t bytes, uint32_t room, const char *holder,
                        bool framing) {
      misreads = misreads || framing;
      if (fault)
        fault({index, static_cast<uint32_t>(p - table), &r, field, value, bytes, room, holder, framing}, context);
    });
    misread += misreads;
  });
  return misread;
}

uint32_t controlbytes(const controlrec *record) {
  return record_size(record->flags, record->datasizemethod, record->codesize, record->replacesize);
}

uint32_t controlsize(const uint8_t *buffer, uint32_t available) {
  if (!buffer || available < CTRL_RECORD_HEADER_SIZE) return 0;
  return record_size(buffer[REC_FLAGS], buffer[REC_METHOD], buffer[REC_CODESIZE], buffer[REC_REPLACESIZE]);
}

// Counts are worked out in 64 bits. A count that is negative, or that would
// reach the terminated-form codes (CTRL_REMAINDER_TERMINATED and above), is
// 0: a wild parameter must never turn into a count that swallows the stream.
uint32_t ctrlremainingbytes(const controlrec *record, uint8_t c, uint8_t p, uint8_t p1, uint8_t p2) {
  if (!record) return 0;
  const int64_t lh = p + 256 * c;
  int64_t count = 0;
  switch (record->datasizemethod) {
    case scxy8: count = int64_t{c} * 8 * p; break;
    case sclh: count = lh; break;
    case schl: count = 256 * p + c; break;
    case sc3lh: count = 3 * lh; break;
    case scNULL: return CTRL_REMAINDER_TO_NUL;
    case sc1moreonmask: {
      bool match = (c & record->mask) == record->test;
      if (record->flags & CTRL_MASK_INVERT) match = !match;
      count = match ? 1 : 0;
      break;
    }
    case scn: count = c; break;
    case sct85char: count = int64_t{(p_in->config & 1) ? 36 : 27} * (c + 1 - p); break;
    case scRS: return CTRL_REMAINDER_TO_RS;
    case sc24lh: count = 24 * lh; break;
    case scCRLF:
    case scCRLF_CS: return CTRL_REMAINDER_TO_CRLF;
    case sclhxlh: count = (p2 + int64_t{256} * p1) * lh; break;
    default: break;  // scnone, scEpsonNV, scfixedorNULL and unknown methods
  }
  if (count <= 0 || count >= CTRL_REMAINDER_TERMINATED) return 0;
  return static_cast<uint32_t>(count);
}

void setcontrolconfig(uint8_t key) { p_in->config = key; }
void setcontrolpage(uint8_t key) { p_in->page = key; }
void setcontrolregion(uint8_t key) { p_in->region = key & 15; }
void setcontroljistype(bool shift) { p_in->jisshift = shift; }
void setcontroljisenable(bool enabled) { p_in->jisenabled = enabled; }

void setcontrolmotion(const uint8_t *cmd, uint8_t len) {
  if (!cmd || len > MOTION_MAX) return;
  std::memcpy(p_in->motioncmd, cmd, len);
  p_in->motionlen = len;
}

void ctrlGetOutputPrinterState(PRINTERSTATE *prn) { *prn = *p_out; }
void ctrlSetOutputPrinterState(const PRINTERSTATE *prn) { *p_out = *prn; }

// The output state changes only when the commands go out: after a "*" the
// printer has not been switched.
void ctrlFormatOutput(uint8_t *ctrlbuf, uint16_t *ctrllen, uint16_t ctrlmax, const uint8_t *buf, uint16_t buflen,
                      uint16_t page, uint16_t region, uint8_t flags) {
  PRINTERSTATE next = *p_out;
  work_area area;
  if (!(flags & (TRANSLATE_JIS | TRANSLATE_SJIS))) {
    if (next.jisenabled) area.add(acJISDisable);
    next.jisenabled = false;
  } else {
    if (!next.jisenabled) area.add(acJISEnable);
    next.jisenabled = true;
    if (flags & TRANSLATE_SJIS) {
      if (!next.jisshift) area.add(acselectSJIS);
      next.jisshift = true;
    } else {
      if (next.jisshift) area.add(acselectJIS);
      next.jisshift = false;
    }
  }
  if (region != CTRL_NO_CHANGE && static_cast<uint8_t>(region) != next.region) {
    area.add(acselectregion, static_cast<uint8_t>(region));
    next.region = static_cast<uint8_t>(region);
  }
  if (page != CTRL_NO_CHANGE && static_cast<uint8_t>(page) != next.page) {
    uint16_t before = area.used;
    area.add(acselectpage, static_cast<uint8_t>(page));
    if (area.used != before) next.page = static_cast<uint8_t>(page);  // only a page the printer was told of
  }
  if (area.emit(ctrlbuf, ctrllen, ctrlmax, buf, buflen)) *p_out = next;
}

void ctrlRestorePrinter(const PRINTERSTATE *prn, uint8_t *ctrlbuf, uint16_t *ctrllen, uint16_t ctrlmax) {
  PRINTERSTATE next = *p_out;
  work_area area;
  if (prn->jisenabled != next.jisenabled) area.add(prn->jisenabled ? acJISEnable : acJISDisable);
  if (prn->jisshift != next.jisshift) area.add(prn->jisshift ? acselectSJIS : acselectJIS);
  if (prn->region != next.region) area.add(acselectregion, prn->region);
  if (prn->page != next.page) area.add(acselectpage, prn->page);
  next.jisenabled = prn->jisenabled;
  next.jisshift = prn->jisshift;
  next.region = prn->region;
  next.page = prn->page;
  if (area.emit(ctrlbuf, ctrllen, ctrlmax, nullptr, 0)) *p_out = next;
}
