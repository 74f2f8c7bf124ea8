#include "app/road/preparse.h"

#include <array>
#include <cstring>

#include "app/logger.h"
#include "app/printer/ctrl.h"
#include "app/printer/statuscache.h"
#include "app/road/gizmoio.h"
#include "app/util/buffer.h"
#include "app/util/ring.h"
#include "bsp/byte_path.h"
#include "bsp/heap.h"
#include "bsp/timer.h"
#include "support/bypass.h"

int pp_cut_off_marks;

namespace {

pp_event_f raise_event;

constexpr int FILTER_WINDOW = 31;    // bytes collected while a replacement may still match
constexpr int FILTER_BUF_SIZE = 32;  // replaced bytes waiting to be read
constexpr int LINE_COUNT = 10;
constexpr uint16_t LINE_SIZE = 256;
constexpr uint16_t CTRL_SIZE = PP_COLLECTOR_ROOM;
constexpr uint16_t IMMEDIATE_SIZE = 16384;
constexpr uint16_t CUT_SIZE = 32;
constexpr uint16_t PRE_BUFFER_SIZE = 1024;
constexpr uint16_t INACTIVE_SIZE = 512;
constexpr uint16_t POS_BUF_SIZE = 16384;
constexpr uint16_t TRIGGER_SIZE = 128;
constexpr const char *POS_BUF_TAG = "PP_POS";

constexpr uint32_t RESYNC_PAUSE_MS = 1000;
constexpr uint32_t ENABLE_REPEAT_MS = 120000;
constexpr uint8_t HEADGAP_WITHOUT_RING = 10;  // a head gap this large passes lines on as they come
constexpr uint8_t SMARTCUT_MAX_FEEDS = 15;
constexpr uint8_t TEARGAP_EXTRA = 3;  // a tear-bar gap of 0 is the head gap plus this
// Held lines, the line being filled and the oldest one being read must all
// fit the ring.
constexpr uint8_t TEARGAP_MAX = LINE_COUNT - 2;

constexpr uint8_t LF = 0x0A;
constexpr uint8_t FF = 0x0C;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t TAB = 0x09;
constexpr uint8_t SPACE = 0x20;

struct timeout_pair {
  uint32_t input;
  uint32_t smartcut;
};
constexpr timeout_pair timeout_table[] = {{100, 400}, {500, 1000}, {1500, 1500}};

enum states : uint8_t { ready = 0, resynch = 1, getremainder = 2 };

struct FILTER_REC {
  uint8_t data[PP_FILTER_DATA];
  int data_len;
  uint8_t replace[PP_FILTER_DATA];
  int replace_len;
};

struct LINE {
  bool available;  // released for output
  uint8_t data[LINE_SIZE];
  buffer_t bytes;
  bool blank;  // nothing visible in it
};

// Byte replacements.
FILTER_REC filters[PP_MAX_FILTERS];
int filter_total;
uint8_t filter_data[FILTER_WINDOW];
int filter_count;
uint8_t filter_buf[FILTER_BUF_SIZE];
int filter_head;
int filter_tail;
int filter_held;

// The line ring.
LINE lines[LINE_COUNT];
int linehead;
int linetail;
uint16_t byteindex;
// Complete lines not yet released (from linetail up to linehead): kept as
// lines are completed and released, not counted every line.
int held_count;

CTRLDATA ctrl;
uint8_t ctrl_data[CTRL_SIZE + 1];
uint8_t immediate_data[IMMEDIATE_SIZE];
buffer_t immediateBuf;
uint16_t immediate_read;
uint8_t pre_data[PRE_BUFFER_SIZE];
ring_t pre_buffer;
uint8_t inactive_data[INACTIVE_SIZE];
ring_t inactive_buffer;
uint8_t *pos_buf;
ring_t pos_ring;

states state;
bool overflow;
bool stale;
timer_val_t chartime;

// Where in what line assembly takes the pre-parser gave a sequence up: a
// pause cut it off, or the bytes passed on unframed ended. Line assembly
// frames the same bytes again and would otherwise go on waiting for the
// rest of that sequence in the bytes that follow. Positions count the bytes
// line assembly has taken (`taken`, wrapping), oldest first.
constexpr int CUT_OFF_MARKS = 8;
uint32_t taken;
uint32_t cut_off_at[CUT_OFF_MARKS];
int cut_off_first;
int &cut_off_count = pp_cut_off_marks;

// Where the data of the sequence in getremainder ends.
uint32_t remainder_left;
bool remainder_crlf_seen;
bool remainder_to_inactive;

// Printer settings.
uint8_t headgap;
uint8_t teargap;
uint8_t lineterm = LF;
bool status_ignore;
bool allow_smartcut;
uint8_t smartcut_trig[TRIGGER_SIZE];
uint8_t smartcut_trig_len;
uint8_t min_doc_len;
const controlrec *act_seq;
const controlrec *deact_seq;

uint32_t inputtimeout = timeout_table[FILTER_TIMEOUT_STANDARD].input;
uint32_t smartcuttimeout = timeout_table[FILTER_TIMEOUT_STANDARD].smartcut;
bool err_resync;

bool enabled = true;
bool enable_timer_active;
timer_val_t enable_timer;
bool cut_found;
int line_count;
bool inhibit_smartcut;
bool inactive;
bool pos_bypass;

int next_line(int i) { return i + 1 == LINE_COUNT ? 0 : i + 1; }
int line_back(int n) { return (linehead - n + LINE_COUNT) % LINE_COUNT; }
bool ring_in_use() { return headgap < HEADGAP_WITHOUT_RING; }

void clear_line(LINE &l) {
  buffer_setup(&l.bytes, l.data, LINE_SIZE);
  l.available = false;
  l.blank = true;
}

void clear_lines() {
  for (LINE &l : lines) clear_line(l);
  linehead = linetail = 0;
  byteindex = 0;
  held_count = 0;
}

// Released lines always precede held ones.
int held_lines() { return held_count; }

bool something_held() {
  const LINE &cur = lines[linehead];
  return held_lines() > 0 || (cur.bytes.cnt > 0 && !cur.available);
}

bool last_lines_blank(int n) {
  for (int back = 1; back <= n; ++back)
    if (!lines[line_back(back)].blank) return false;
  return true;
}

void release_oldest() {
  for (int i = linetail; i != linehead; i = next_line(i))
    if (!lines[i].available) {
      lines[i].available = true;
      --held_count;
      return;
    }
}

// The line being filled is released only when it has bytes: an empty one
// goes on holding what comes next.
void dump_all() {
  for (int i = linetail;; i = next_line(i)) {
    if (i != linehead || lines[i].bytes.cnt > 0) lines[i].available = true;
    if (i == linehead) break;
  }
  held_count = 0;
}

// Lines read to their end leave the ring, so that the state machine always
// finds it holding only what is still to be read or held.
void drop_read_lines() {
  for (int n = 0; n < LINE_COUNT && linetail != linehead; ++n) {
    LINE &l = lines[linetail];
    if (!l.available || byteindex < l.bytes.cnt) return;
    clear_line(l);
    byteindex = 0;
    linetail = next_line(linetail);
  }
}

// Kept apart from the checks before it, which are asked on every pass and
// mostly answer at once.
[[gnu::noinline]] bool unread_after_dropping() {
  drop_read_lines();
  return lines[linetail].available && byteindex < lines[linetail].bytes.cnt;
}

bool released_unread() {
  const LINE &tail = lines[linetail];
  if (!tail.available) return false;  // held: nothing to read and nothing to drop
  if (byteindex < tail.bytes.cnt) return true;
  if (linetail == linehead) return false;  // the line being filled stays, read or not
  return unread_after_dropping();
}
bool immediate_waiting() { return immediate_read < immediateBuf.cnt; }

// The state machine runs only on an empty immediateBuf, so everything it
// moves there (at most the collector's 16300 bytes) fits.
void to_immediate(const uint8_t *bytes, uint16_t n) {
  if (!buffer_add_block(&immediateBuf, bytes, n)) logger_log(LOG_ERROR, "pp immediate full", 17);
}

// Input is only taken while the inactive buffer has room for the whole
// collection, so this never drops.
void to_inactive(const uint8_t *bytes, uint16_t n) {
  for (uint16_t i = 0; i < n && ring_free(&inactive_buffer) > 0; ++i) ring_load(&inactive_buffer, bytes[i]);
}

void divert_collector() {
  if (inactive)
    to_inactive(ctrl.controlbuf.ptr, ctrl.controlbuf.cnt);
  else
    to_immediate(ctrl.controlbuf.ptr, ctrl.controlbuf.cnt);
  ctrl.controlbuf.cnt = 0;
}

// --- Cut-off marks ---

// Bytes ready for line assembly, in the order it gets them: the ring, then
// released lines not yet read (they always precede held ones), then
// immediateBuf.
uint32_t output_ready() {
  uint32_t n = ring_used(&pre_buffer) + (immediateBuf.cnt - immediate_read);
  for (int i = linetail;; i = next_line(i)) {
    const LINE &l = lines[i];
    if (l.available) n += l.bytes.cnt - (i == linetail ? byteindex : 0);
    if (i == linehead) return n;
  }
}

// How far ahead of what line assembly has taken a mark lies; negative once
// passed.
int32_t cut_off_ahead(int k) {
  return static_cast<int32_t>(cut_off_at[(cut_off_first + k) % CUT_OFF_MARKS] - taken);
}

void drop_passed_marks() {
  while (cut_off_count > 0 && cut_off_ahead(0) < 0) {
    cut_off_first = (cut_off_first + 1) % CUT_OFF_MARKS;
    --cut_off_count;
  }
}

// The end of everything ready so far ends the sequence given up. With every
// place taken the oldest mark goes: line assembly has long been stalled.
void mark_cut_off() {
  const uint32_t at = taken + output_ready();
  drop_passed_marks();
  const int last = (cut_off_first + cut_off_count - 1) % CUT_OFF_MARKS;
  if (cut_off_count > 0 && cut_off_at[last] == at) return;
  if (cut_off_count == CUT_OFF_MARKS) {
    cut_off_first = (cut_off_first + 1) % CUT_OFF_MARKS;
    --cut_off_count;
  }
  cut_off_at[(cut_off_first + cut_off_count) % CUT_OFF_MARKS] = at;
  ++cut_off_count;
}

// Starting afresh: the marks ahead are dropped, since the bytes they count
// on are dropped too, or the ring they lie in is set up anew. (A new
// configuration is applied only once line assembly has taken everything;
// a change of role does not wait, and a sequence cut off in the bytes it
// leaves in the ring then ends at the character time-out.) A mark at the
// bytes taken stays: line assembly may still have to end its sequence there.
void drop_marks_ahead() {
  drop_passed_marks();
  cut_off_count = cut_off_count > 0 && cut_off_ahead(0) == 0 ? 1 : 0;
}

// While deactivated nothing is resynchronised: every unknown sequence goes
// to the other device anyway.
void start_resync() {
  dump_all();
  divert_collector();
  if (!inactive) mark_cut_off();
  ctrlreset(&ctrl);
  // The sequence under way ends here: what it passed on stays passed on,
  // and the next one is taken whole.
  overflow = false;
  remainder_to_inactive = false;
  state = inactive ? ready : resynch;
  if (state == resynch) logger_log(LOG_RESYNCH, nullptr, 0);
}

// --- Input with replacements ---

bool raw_ready() { return pos_bypass ? !ring_empty(&pos_ring) : !InputEmpty(CMPPORT); }

bool raw_get(uint8_t *byte) {
  uint16_t c = pos_bypass ? ring_unload(&pos_ring) : GetChar(CMPPORT);
  if (c > 0xFF) return false;
  *byte = static_cast<uint8_t>(c);
  chartime = timer_ticks();
  return true;
}

void filter_out(uint8_t byte) {
  filter_buf[filter_head] = byte;
  filter_head = (filter_head + 1) % FILTER_BUF_SIZE;
  ++filter_held;
}

void window_release_oldest() {
  filter_out(filter_data[0]);
  --filter_count;
  std::memmove(filter_data, filter_data + 1, static_cast<size_t>(filter_count));
}

void match_window() {
  while (filter_count > 0) {
    bool candidate = false;
    for (int i = 0; i < filter_total; ++i) {
      const FILTER_REC &f = filters[i];
      if (f.data_len < filter_count || std::memcmp(f.data, filter_data, static_cast<size_t>(filter_count)) != 0)
        continue;
      if (f.data_len == filter_count) {
        for (int k = 0; k < f.replace_len; ++k) filter_out(f.replace[k]);
        filter_count = 0;
        return;
      }
      candidate = true;
    }
    if (candidate) return;
    window_release_oldest();
  }
}

void fill_window() {
  uint8_t byte;
  while (filter_count < FILTER_WINDOW && filter_held == 0 && raw_ready() && raw_get(&byte)) {
    filter_data[filter_count++] = byte;
    match_window();
  }
  if (filter_count == FILTER_WINDOW) window_release_oldest();
}

// A partial match at the end of a job would otherwise wait for the next one.
void release_window_after(uint32_t limit) {
  if (filter_count == 0 || filter_held > 0 || timer_elapsed(chartime) <= limit) return;
  while (filter_count > 0) window_release_oldest();
}

bool input_ready() {
  if (filter_held > 0) return true;
  if (filter_total == 0) return raw_ready();
  fill_window();
  return filter_held > 0;
}

bool input_fetch(uint8_t *byte) {
  if (filter_held == 0) return filter_total == 0 && raw_get(byte);
  *byte = filter_buf[filter_tail];
  filter_tail = (filter_tail + 1) % FILTER_BUF_SIZE;
  --filter_held;
  return true;
}

// input_fetch as the loop below asks it, most often with nothing replaced:
// that read goes straight to the port.
bool next_input(uint8_t *byte) {
  return filter_total == 0 && filter_held == 0 ? raw_get(byte) : input_fetch(byte);
}

bool room_for_input() { return !inactive || ring_free(&inactive_buffer) > ctrl.controlbuf.cnt; }

// --- Processing a complete sequence ---

void join_line(const uint8_t *seq, uint16_t n) {
  if (!ring_in_use()) {
    to_immediate(seq, n);
    return;
  }
  if (buffer_add_block(&lines[linehead].bytes, seq, n)) return;
  dump_all();
  to_immediate(seq, n);
}

void check_wrap() {
  if (held_lines() > teargap) release_oldest();
}

void complete_line() {
  if (!lines[linehead].available) ++held_count;
  linehead = next_line(linehead);
  // A head that comes round to the tail leaves no complete line behind it.
  if (linehead == linetail) held_count = 0;
  clear_line(lines[linehead]);
  ++line_count;
  cut_found = false;
  if (!enabled)
    dump_all();
  else
    check_wrap();
}

// Status requests and real-time commands are not held and do not go on to
// line assembly: the cache sends them to the printer, so it gets each once.
void pass_at_once(const controlrec *rec, const uint8_t *seq, uint16_t n) {
  if (pos_bypass) return;
  const bool replace = rec->flags & CTRL_REPLACE;
  const uint8_t *out = replace ? rec->replacement : seq;
  const uint16_t out_len = replace ? rec->replacesize : n;
  if (rec->action != acStatus) {
    statusputpoll(out, out_len, 0, false);
    return;
  }
  if (status_ignore) return;
  const ctrlstatrec *st = getctrlstat(rec);
  const uint8_t flags = st ? st->replyflags : 0;
  const uint8_t replybytes = st ? st->replybytes : 0;
  const bool cacheable = !(flags & STAT_NO_CACHE);
  if ((flags & STAT_NO_CACHE) && !(flags & STAT_FAKE)) {
    statusputpoll(seq, n, (flags & STAT_AUTOMATIC) ? 0 : replybytes, false);
  } else if (!replace) {
    statusputpoll(seq, n, replybytes, cacheable);
  } else if (flags & STAT_FAKE) {
    statusfakepoll(seq, n, rec->replacement, rec->replacesize);
  } else {
    statusputpoll(out, out_len, replybytes, cacheable);
  }
}

bool has_parameters(const controlrec *rec) { return rec->datasizemethod != scnone || rec->extra != 0; }

void process_cut(const controlrec *rec, const uint8_t *seq, uint16_t n) {
  cut_found = true;
  line_count = 0;
  const int held = held_lines();
  const int back = headgap < held ? headgap : held;
  if (!ring_in_use() || has_parameters(rec) || last_lines_blank(back)) {
    dump_all();
    to_immediate(seq, n);
    return;
  }
  uint8_t cut_data[CUT_SIZE + 1];
  buffer_t cutBuf;
  buffer_setup(&cutBuf, cut_data, sizeof cut_data);
  bool built = true;
  for (int i = 0; i < headgap && built; ++i) built = buffer_add(&cutBuf, lineterm);
  built = built && buffer_add_block(&cutBuf, seq, n);
  bool placed = built && buffer_prepend_block(&lines[line_back(back)].bytes, cutBuf.ptr, cutBuf.cnt);
  dump_all();
  if (!placed) to_immediate(seq, n);
}

void process_feed(const uint8_t *seq, uint16_t n) {
  join_line(seq, n);
  if (n == 1 && (seq[0] == lineterm || seq[0] == LF))
    complete_line();
  else
    dump_all();
}

void process_data(const controlrec *rec, const uint8_t *seq, uint16_t n) {
  LINE &cur = lines[linehead];
  bool feed = false;
  if (!rec) {
    const uint8_t c = seq[0];
    feed = c == FF || c == lineterm || c == LF;
    // A line end is no visible character: a line of feeds alone stays blank.
    if (!feed && c != SPACE && c != TAB && c != CR) cur.blank = false;
  } else {
    if (rec->action == acdeactivate) {
      inactive = true;
      return;
    }
    if (rec->action == acdrawerkick && raise_event) raise_event("SYS_DRAWER_KICK");
    feed = rec->flags & CTRL_FEEDS;
    if (rec->flags & CTRL_PASS_AT_ONCE) {
      pass_at_once(rec, seq, n);
      return;
    }
    if (rec->flags & CTRL_PRINTS) cur.blank = false;
  }
  const uint8_t action = rec ? rec->action : uint8_t{acnone};
  if (action == acfeed) feed = true;
  switch (action) {
    case acactivate:
      inactive = false;
      join_line(seq, n);
      return;
    case accut: process_cut(rec, seq, n); return;
    case acdisable:
      dump_all();
      join_line(seq, n);
      enabled = false;
      return;
    case acenable:
      if (enable_timer_active && timer_elapsed(enable_timer) <= ENABLE_REPEAT_MS) return;
      enable_timer = timer_ticks();
      enable_timer_active = true;
      join_line(seq, n);
      enabled = true;
      return;
    default: break;
  }
  if (feed)
    process_feed(seq, n);
  else
    join_line(seq, n);
}

// --- Smart cut ---

bool trigger_in_last_lines(int n) {
  for (int back = 1; back <= n; ++back)
    if (buffer_contains(&lines[line_back(back)].bytes, smartcut_trig, smartcut_trig_len)) return true;
  return false;
}

void try_smartcut() {
  if (!allow_smartcut || inhibit_smartcut || line_count < min_doc_len || !ring_in_use() || cut_found) return;
  const int held = held_lines();
  const int tear_back = teargap < held ? teargap : held;
  if (!trigger_in_last_lines(tear_back)) return;
  const controlrec *cut = findCmd(accut);
  if (!cut) return;
  const bool replace = cut->flags & CTRL_REPLACE;
  const uint8_t *code = replace ? cut->replacement : cut->code;
  const uint8_t code_len = replace ? cut->replacesize : cut->codesize;
  const uint8_t feeds = headgap >= 1 && headgap <= SMARTCUT_MAX_FEEDS ? headgap : 0;
  if (code_len == 0 || feeds + code_len >= CUT_SIZE) return;  // no usable cut record
  uint8_t buf[CUT_SIZE];
  std::memset(buf, lineterm, feeds);
  std::memcpy(buf + feeds, code, code_len);
  const uint8_t *insert = buf;
  uint16_t insert_len = static_cast<uint16_t>(feeds + code_len);
  int back;
  if (held < teargap || last_lines_blank(teargap)) {
    if (held >= headgap && last_lines_blank(headgap)) {
      insert += feeds;
      insert_len = static_cast<uint16_t>(insert_len - feeds);
    }
    back = 1;
  } else {
    back = teargap;
  }
  buffer_prepend_block(&lines[line_back(back)].bytes, insert, insert_len);
  // The lines behind the inserted cut are on the next piece of paper: they
  // count towards the next document. Counting from 0 made a receipt shorter
  // than the smallest document plus the tear-bar gap look too short to cut,
  // so every second one of a run of short receipts stayed joined to the next.
  line_count = back;
  cut_found = false;
}

// --- The state machine ---

void finish_sequence() {
  const controlrec *rec = ctrl.currentseq;
  if (remainder_to_inactive || overflow) {
    // already passed on byte by byte
  } else if (!inactive || (rec && rec->action == acactivate)) {
    process_data(rec, ctrl.controlbuf.ptr, ctrl.controlbuf.cnt);
  } else {
    to_inactive(ctrl.controlbuf.ptr, ctrl.controlbuf.cnt);
  }
  ctrlreset(&ctrl);
  overflow = false;
  remainder_to_inactive = false;
  state = ready;
}

void begin_remainder() {
  remainder_left = ctrl.remaindercount;
  remainder_crlf_seen = false;
  state = getremainder;
  if (inactive) {
    divert_collector();
    remainder_to_inactive = true;
  }
}

// True when `byte` ends the data of the sequence in getremainder.
bool remainder_ends(uint8_t byte) {
  const uint8_t method = ctrl.currentseq->datasizemethod;
  if (method == scCRLF || method == scCRLF_CS) {
    if (remainder_crlf_seen) return true;  // the check byte
    if (byte != CR && byte != LF) return false;
    remainder_crlf_seen = true;
    return method == scCRLF;
  }
  if (remainder_left >= CTRL_REMAINDER_TERMINATED) return byte == static_cast<uint8_t>(remainder_left & 0xFF);
  return --remainder_left == 0;
}

// The byte steps say whether they may have released lines or passed bytes
// on at once: a byte that only joins the collector does neither.
bool remainder_byte(uint8_t byte) {
  const bool end = remainder_ends(byte);
  bool passed = false;
  if (remainder_to_inactive) {
    to_inactive(&byte, 1);
  } else if (overflow) {
    to_immediate(&byte, 1);
    passed = true;
  } else if (!buffer_add(&ctrl.controlbuf, byte)) {
    dump_all();
    divert_collector();
    to_immediate(&byte, 1);
    overflow = true;
    passed = true;
  }
  if (!end) return passed;
  finish_sequence();
  return true;
}

bool ready_byte(uint8_t byte) {
  if (!ctrlparse(byte, &ctrl, !inactive)) {
    if (ctrl.controlbuf.cnt < ctrl.controlbuf.len) return false;
    start_resync();
    return true;
  }
  if (ctrl.state == cs_ctrlerror) {
    if (inactive) {
      divert_collector();
      ctrlreset(&ctrl);
    } else if (err_resync) {
      start_resync();
    } else {
      ctrlreset(&ctrl);
    }
    return true;
  }
  if (ctrl.remaindercount != 0) {
    begin_remainder();
    return true;
  }
  finish_sequence();
  return true;
}

// --- Runs of plain bytes ---
//
// Between sequences most of a receipt is text that the byte rule would only
// frame as plain characters and append to the held line. Such a run is
// taken in one step. Appending to a held line releases nothing and passes
// nothing on at once, so the loop would have gone on reading after every
// byte of it: the run reads exactly the bytes the byte rule would, and
// stops where the line is full, leaving that byte to the byte rule.

enum run_end : uint8_t { run_next_byte, run_stopped, run_input_ended, run_ring_full };

// Bytes that frame as plain characters and do not end a line ended by
// `term` (and LF).
std::array<bool, 256> line_plain_for(uint8_t term) {
  std::array<bool, 256> table = ctrl_plain_byte;
  table[LF] = false;
  table[term] = false;
  return table;
}

// For the line terminator in force: rebuilt whenever it is set.
std::array<bool, 256> line_plain = line_plain_for(LF);

bool plain_in_line(uint8_t byte) { return line_plain[byte]; }

bool visible_byte(uint8_t byte) { return byte != SPACE && byte != TAB && byte != CR; }

// How many of the first `limit` bytes of `run` are plain in the line; sets
// *visible when one of them is.
uint16_t plain_span(const uint8_t *run, uint16_t limit, bool *visible) {
  // A pointer walk: the loop is a look-up and a compare a byte.
  const uint8_t *p = run;
  const uint8_t *const end = run + limit;
  while (p != end && line_plain[*p]) ++p;
  const auto k = static_cast<uint16_t>(p - run);
  for (uint16_t i = 0; i < k && !*visible; ++i) *visible = visible_byte(run[i]);
  return k;
}

// Neither byte replacements nor the POS bypass: the bytes read are the
// bytes the port holds.
bool bytes_as_read() { return !pos_bypass && filter_total == 0 && filter_held == 0 && filter_count == 0; }

// What both kinds of run need. Most bytes that come here are a sequence's,
// so the byte and the collector are looked at first.
bool run_may_start(uint8_t byte) {
  return plain_in_line(byte) && ctrl.state == cs_idle && state == ready && !byte_path_only() && !inactive &&
         !overflow && ring_in_use();
}

// The byte that ended a run (with the collector idle, framing ready and the
// run allowed, as run_may_start found them) when an idle collector completes
// it at once as a character and finish_sequence would hand it on as it is:
// the line end, mostly.
bool frames_alone_after_run(uint8_t byte) { return ctrl_plain_byte[byte] && !remainder_to_inactive; }

// Framed without the collector's sequence search: the collector ends as
// ctrlparse and finish_sequence leave it, and the byte goes the same way on.
void frame_alone(uint8_t byte) {
  ctrlskip(&ctrl, &byte, 1);
  process_data(nullptr, &byte, 1);
}

// With run_may_start: a run that joins the held line.
bool joins_held_line() {
  const LINE &cur = lines[linehead];
  return !cur.available && cur.bytes.cnt < cur.bytes.len;
}

// The bytes waiting on the POS port are looked at in place and only those
// the byte rule would have read are taken, so the raw-input log and the room
// on the POS stream end up as they would byte by byte. True when the run
// ends here (line full, or *next holds the byte read after it); false when
// nothing more waits in view and the next read is the byte rule's own.
bool take_waiting(buffer_t &b, bool *visible, uint8_t *next, run_end *end) {
  const uint8_t *run = nullptr;
  for (uint16_t waiting; (waiting = PeekData(CMPPORT, &run)) > 0;) {
    const uint16_t room = static_cast<uint16_t>(b.len - b.cnt);
    const uint16_t k = plain_span(run, waiting < room ? waiting : room, visible);
    std::memcpy(b.ptr + b.cnt, run, k);
    b.cnt = static_cast<uint16_t>(b.cnt + k);
    if (k < waiting && k < room) {
      *next = run[k];
      DropData(CMPPORT, static_cast<uint16_t>(k + 1));
      *end = run_next_byte;
      return true;
    }
    DropData(CMPPORT, k);
    if (b.cnt >= b.len) return true;  // the byte rule stops before reading on
  }
  return false;
}

// Joins `first` and the plain bytes after it to the current line. With
// run_next_byte the byte after the run has been read into *next.
run_end take_run(uint8_t first, uint8_t *next) {
  LINE &cur = lines[linehead];
  buffer_t &b = cur.bytes;
  const uint16_t start = b.cnt;
  bool visible = false;
  uint8_t byte = first;
  run_end end = run_stopped;
  if (filter_total == 0) {
    for (;;) {
      visible |= visible_byte(byte);
      b.ptr[b.cnt++] = byte;
      if (b.cnt >= b.len) break;
      if (!pos_bypass && take_waiting(b, &visible, next, &end)) break;
      const uint16_t c = pos_bypass ? ring_unload(&pos_ring) : GetChar(CMPPORT);
      if (c > 0xFF) {
        end = run_input_ended;
        break;
      }
      byte = static_cast<uint8_t>(c);
      if (!plain_in_line(byte)) {
        *next = byte;
        end = run_next_byte;
        break;
      }
    }
    // The clock stands still through a poll step: one read is every read.
    chartime = timer_ticks();
  } else {
    // Replaced bytes can be looked at before they are taken.
    for (;;) {
      visible |= visible_byte(byte);
      b.ptr[b.cnt++] = byte;
      if (b.cnt >= b.len) break;
      if (!input_ready()) {
        end = run_input_ended;
        break;
      }
      if (!plain_in_line(filter_buf[filter_tail])) break;
      input_fetch(&byte);
    }
  }
  if (visible) cur.blank = false;
  ctrlskip(&ctrl, b.ptr + start, static_cast<uint16_t>(b.cnt - start));
  return end;
}

// Once the line being filled is released and read, the byte rule hands
// every plain byte on to line assembly as it comes: it joins the line, the
// loop ends, the byte goes to the ring and the line is emptied, and the next
// pass of the loop finds the clock standing still and the port as it was.
// Such a run goes to the ring at once, as far as the ring has room.
// With run_may_start: a run that flows on.
bool flows_on() {
  if (!bytes_as_read() || linetail != linehead || immediate_waiting()) return false;
  const LINE &cur = lines[linehead];
  return cur.available && cur.bytes.cnt == 0;
}

// Hands `first` and the plain bytes waiting after it to line assembly. The
// byte after the run is read only where the byte rule reads it: when the
// ring still has room after the run and the port holds more.
run_end flow_run(uint8_t first, uint8_t *next) {
  bool visible = visible_byte(first);
  ring_load(&pre_buffer, first);
  ctrlskip(&ctrl, &first, 1);
  run_end end = run_input_ended;  // the byte rule then finds the port empty and reads no more
  const uint8_t *run = nullptr;
  for (uint16_t waiting; (waiting = PeekData(CMPPORT, &run)) > 0;) {
    const uint16_t room = ring_free(&pre_buffer);
    if (room == 0) {
      end = run_ring_full;
      break;
    }
    const uint16_t k = plain_span(run, waiting < room ? waiting : room, &visible);
    ring_load_block(&pre_buffer, run, k);
    ctrlskip(&ctrl, run, k);
    if (k < waiting && k < room) {
      *next = run[k];
      DropData(CMPPORT, static_cast<uint16_t>(k + 1));
      end = run_next_byte;
      break;
    }
    DropData(CMPPORT, k);
  }
  if (end == run_input_ended && ring_full(&pre_buffer)) end = run_ring_full;
  if (visible) lines[linehead].blank = false;
  chartime = timer_ticks();
  return end;
}

void pause_checks(uint32_t limit) {
  const uint32_t pause = timer_elapsed(chartime);
  switch (state) {
    case ready:
      if (pause > limit && something_held() && !stale) {
        try_smartcut();
        stale = true;
        dump_all();
      } else if (pause > RESYNC_PAUSE_MS && (ctrl.state == cs_findctrlseq || ctrl.state == cs_getextrabytes)) {
        start_resync();
      }
      break;
    case getremainder:
      if (pause > RESYNC_PAUSE_MS) start_resync();
      break;
    case resynch:
      if (pause > RESYNC_PAUSE_MS) {
        // Framing starts afresh here: line assembly, which framed the bytes
        // passed on, does so too.
        mark_cut_off();
        ctrlreset(&ctrl);
        overflow = false;
        state = ready;
      }
      break;
  }
}

// Released lines go out before bytes passed on at once, as they came. The
// line being filled, once read, stays released and empty so that what joins
// it flows on.
bool move_ready_bytes(ring_t *to) {
  if (released_unread()) {
    const LINE &l = lines[linetail];
    if (!byte_path_only())
      byteindex = static_cast<uint16_t>(byteindex + ring_load_block(to, l.data + byteindex, l.bytes.cnt - byteindex));
    else
      while (byteindex < l.bytes.cnt && !ring_full(to)) ring_load(to, l.data[byteindex++]);
    return true;
  }
  if (linetail == linehead && lines[linetail].available) lines[linetail].bytes.cnt = byteindex = 0;
  if (!immediate_waiting()) return false;
  if (!byte_path_only())
    immediate_read = static_cast<uint16_t>(
        immediate_read + ring_load_block(to, immediateBuf.ptr + immediate_read, immediateBuf.cnt - immediate_read));
  else
    while (immediate_read < immediateBuf.cnt && !ring_full(to)) ring_load(to, immediateBuf.ptr[immediate_read++]);
  if (immediate_read == immediateBuf.cnt) immediate_read = immediateBuf.cnt = 0;
  return true;
}

// A line released in the loop below goes to line assembly through pp_poll,
// which then calls back in. The clock stands still through a poll step, and
// the checks on entry ran at the start of this call: the pause is none, the
// repeat timer and the raw-input packet can only have started now. So
// without replacements or the POS bypass the call back would do nothing
// but read on, and the loop passes the bytes on itself, just as pp_poll
// would. False where pp_poll would stop: the ring towards line assembly is
// full.
bool pass_on_in_place() {
  move_ready_bytes(&pre_buffer);
  while (!ring_full(&pre_buffer))
    if (!move_ready_bytes(&pre_buffer)) return true;
  return false;
}

bool may_pass_on_in_place() {
  return !byte_path_only() && bytes_as_read();
}

// True when it stopped with the ring towards line assembly full.
bool pp_poll_data() {
  const uint32_t limit = allow_smartcut ? smartcuttimeout : inputtimeout;
  if (enable_timer_active && timer_elapsed(enable_timer) > ENABLE_REPEAT_MS) enable_timer_active = false;
  release_window_after(limit);
  // Input that waits is no pause, even when it was refused for a while.
  if (!input_ready()) {
    pause_checks(limit);
    return false;
  }
  // Without replacements a read that finds nothing ends the loop: the port
  // is not asked twice for every byte.
  uint8_t byte;
  while (room_for_input() && (filter_total == 0 || input_ready()) && next_input(&byte)) {
    stale = false;
    bool after_run = false;
    if (run_may_start(byte)) {
      if (flows_on()) {
        const run_end end = flow_run(byte, &byte);
        if (end != run_next_byte) break;
        after_run = true;
      } else if (joins_held_line()) {
        const run_end end = take_run(byte, &byte);
        if (end == run_input_ended) break;
        if (end == run_stopped) continue;
        after_run = true;
      }
    }
    // Nothing was released or waiting before the byte (the last look found
    // nothing), so only a byte that may have passed something on is followed
    // by a look.
    bool passed = true;
    if (after_run && frames_alone_after_run(byte)) {
      frame_alone(byte);
    } else {
      switch (state) {
        case ready: passed = ready_byte(byte); break;
        case getremainder: passed = remainder_byte(byte); break;
        case resynch: to_immediate(&byte, 1); break;
      }
    }
    if (passed && (released_unread() || immediate_waiting())) {
      if (!may_pass_on_in_place()) break;
      if (!pass_on_in_place()) return true;
    }
  }
  return false;
}

void pos_bypass_copy() {
  while (!InputEmpty(CMPPORT) && OutputFree(PRNPORT) > 0) {
    uint16_t c = GetChar(CMPPORT);
    if (c == PORT_NO_BYTE) break;
    PutChar(PRNPORT, static_cast<uint8_t>(c));
    ring_load(&pos_ring, static_cast<uint8_t>(c));
  }
  while (!InputEmpty(PRNPORT) && OutputFree(CMPPORT) > 0) {
    uint16_t c = GetChar(PRNPORT);
    if (c == PORT_NO_BYTE) break;
    PutChar(CMPPORT, static_cast<uint8_t>(c));
  }
}

void reset_state() {
  ctrlreset(&ctrl);
  clear_lines();
  buffer_setup(&immediateBuf, immediate_data, IMMEDIATE_SIZE);
  immediate_read = 0;
  drop_marks_ahead();
  overflow = stale = false;
  enable_timer_active = false;
  remainder_to_inactive = false;
  state = ready;
}

}  // namespace

void pp_set_event_sink(pp_event_f raise) { raise_event = raise; }

void pp_init(int timeouts, bool resync_on_error, bool bypass_pos) {
  ctrlinit(&ctrl, ctrl_data, sizeof ctrl_data, true);
  reset_state();
  filter_count = filter_head = filter_tail = filter_held = 0;
  ring_setup(&pre_buffer, pre_data, PRE_BUFFER_SIZE - 1);
  ring_setup(&inactive_buffer, inactive_data, INACTIVE_SIZE - 1);
  const int t = timeouts >= FILTER_TIMEOUT_SHORT && timeouts <= FILTER_TIMEOUT_LONG ? timeouts : FILTER_TIMEOUT_STANDARD;
  inputtimeout = timeout_table[t].input;
  smartcuttimeout = timeout_table[t].smartcut;
  err_resync = resync_on_error;
  enabled = true;
  inactive = false;
  cut_found = false;
  line_count = 0;
  chartime = timer_ticks();
  pos_bypass = false;
  if (bypass_pos) {
    if (!pos_buf) pos_buf = static_cast<uint8_t *>(heap_alloc(POS_BUF_SIZE, POS_BUF_TAG));
    if (pos_buf) {
      ring_setup(&pos_ring, pos_buf, POS_BUF_SIZE);
      pos_bypass = true;
    }
  }
}

void pp_reset() { reset_state(); }

void pp_printer_settings(uint8_t gap, uint8_t tearbar_gap, uint8_t terminator, bool ignore_status, bool smartcut,
                         const uint8_t *smartcuttrig, uint8_t smartcutmin) {
  headgap = gap;
  teargap = tearbar_gap ? tearbar_gap : static_cast<uint8_t>(gap + TEARGAP_EXTRA);
  if (teargap > TEARGAP_MAX) teargap = TEARGAP_MAX;
  lineterm = terminator;
  line_plain = line_plain_for(lineterm);
  status_ignore = ignore_status;
  allow_smartcut = smartcut;
  smartcut_trig_len = 0;
  if (smartcuttrig) {
    smartcut_trig_len = smartcuttrig[0] < TRIGGER_SIZE ? smartcuttrig[0] : TRIGGER_SIZE - 1;
    std::memcpy(smartcut_trig, smartcuttrig + 1, smartcut_trig_len);
  }
  min_doc_len = smartcutmin;
  act_seq = ctrlFindActivate();
  deact_seq = ctrlFindDeactivate();
  inactive = false;
}

bool pp_set_filter(const uint8_t *match, int match_len, const uint8_t *replace, int replace_len) {
  if (filter_total >= PP_MAX_FILTERS || !match || match_len <= 0 || match_len >= PP_FILTER_DATA ||
      replace_len < 0 || replace_len >= PP_FILTER_DATA || (replace_len > 0 && !replace))
    return false;
  FILTER_REC &f = filters[filter_total++];
  std::memcpy(f.data, match, static_cast<size_t>(match_len));
  f.data_len = match_len;
  if (replace_len > 0) std::memcpy(f.replace, replace, static_cast<size_t>(replace_len));
  f.replace_len = replace_len;
  return true;
}

// Bytes in the window are kept: they still go on, unreplaced.
void pp_clear_filter() {
  filter_total = 0;
  while (filter_count > 0 && filter_held + 1 <= FILTER_BUF_SIZE) window_release_oldest();
}

void pp_poll() {
  if (pos_bypass) pos_bypass_copy();
  if (bypass_get_mode() == BYPASS_PORT) return;
  while (!ring_full(&pre_buffer)) {
    if (move_ready_bytes(&pre_buffer)) continue;
    if (pp_poll_data()) return;
    if (!move_ready_bytes(&pre_buffer)) break;
  }
}

bool pp_get_char(uint8_t *byte) {
  // Topped up only once line assembly has taken everything: the same bytes
  // in the same order, without a walk of the pre-parser for every byte.
  if (ring_empty(&pre_buffer)) pp_poll();
  uint16_t c = ring_unload(&pre_buffer);
  if (c == RING_EMPTY) return false;
  *byte = static_cast<uint8_t>(c);
  ++taken;
  return true;
}

uint16_t pp_peek(const uint8_t **run) {
  if (ring_empty(&pre_buffer)) pp_poll();
  uint16_t n = ring_front(&pre_buffer, run);
  if (cut_off_count == 0) return n;
  // A piece ends at the next mark ahead, so that a run stops there.
  drop_passed_marks();
  for (int k = 0; k < cut_off_count; ++k) {
    const int32_t ahead = cut_off_ahead(k);
    if (ahead == 0) continue;
    if (ahead < n) n = static_cast<uint16_t>(ahead);
    break;
  }
  return n;
}

void pp_drop(uint16_t n) {
  const uint16_t held = ring_used(&pre_buffer);
  ring_drop(&pre_buffer, n);
  taken += n < held ? n : held;
}

bool pp_at_cut_off_mark() {
  drop_passed_marks();
  return cut_off_count > 0 && cut_off_ahead(0) == 0;
}

bool pp_data_ready() { return !ring_empty(&pre_buffer); }

bool pp_holds_input() {
  if (!ring_empty(&pre_buffer) || immediate_waiting()) return true;
  for (int i = linetail;; i = next_line(i)) {
    if (lines[i].bytes.cnt > (i == linetail ? byteindex : 0)) return true;
    if (i == linehead) return false;
  }
}
bool pp_in_sequence() {
  return state == getremainder || ctrl.state == cs_findctrlseq || ctrl.state == cs_getextrabytes;
}
bool pp_pos_bypass() { return pos_bypass; }
void pp_inhibit_smartcut(bool value) { inhibit_smartcut = value; }
bool pp_is_inactive() { return inactive; }
bool pp_inactive_data_ready() { return !ring_empty(&inactive_buffer); }

bool pp_inactive_data_get(uint8_t *byte) {
  uint16_t c = ring_unload(&inactive_buffer);
  if (c == RING_EMPTY) return false;
  *byte = static_cast<uint8_t>(c);
  return true;
}

uint16_t pp_get_select(bool select, uint8_t *buf, uint16_t maxlen) {
  const controlrec *rec = select ? act_seq : deact_seq;
  if (!rec || !buf || rec->codesize > maxlen) return 0;
  std::memcpy(buf, rec->code, rec->codesize);
  return rec->codesize;
}

void pp_cleanup() {
  if (pos_buf) heap_free(pos_buf, POS_BUF_TAG);
  pos_buf = nullptr;
  pos_bypass = false;
  act_seq = deact_seq = nullptr;  // records of the control table, freed with it
}
