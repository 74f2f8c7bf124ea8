#include "app/road/linebuff.h"

#include <algorithm>
#include <cstring>

#include "app/config/config.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/receipt/receipt.h"
#include "app/road/gizmoio.h"
#include "app/road/preparse.h"
#include "bsp/byte_path.h"
#include "bsp/timer.h"

namespace {

constexpr uint16_t CUT_BUFF_SIZE = 512;
// A line end may take the cut command in, the feeds take line ends of blank
// lines, and what the filter prints at once takes a line's codes and feeds.
constexpr uint16_t TERM_BUFF_SIZE = LINE_END_SIZE;
static_assert(TERM_BUFF_SIZE >= 512 + CUT_BUFF_SIZE, "a line end takes the cut in");
constexpr uint16_t FORCE_RING_SIZE = 256;
constexpr uint16_t TMP_FORCE_SIZE = 256;
constexpr uint16_t ANSWER_BUFF_SIZE = 512;
constexpr uint16_t COLLECTOR_SIZE = LINE_COLLECTOR_ROOM + 1;  // one byte stays free for a NUL
constexpr uint16_t CHARBUF_SIZE = 8;
constexpr uint16_t REPLACEMENT_MAX = UINT8_MAX;  // controlrec.replacesize is a byte
constexpr uint32_t ACTIVITY_MS[] = {500, 1000, 2000};  // by filter_timeouts_t
constexpr uint32_t ACTIVITY_DEFAULT_MS = ACTIVITY_MS[FILTER_TIMEOUT_STANDARD];

constexpr uint8_t LF = 0x0A, FF = 0x0C, CR = 0x0D, TAB = 0x09, SPACE = 0x20;
constexpr uint32_t TERMINATOR_MASK = 0xFFFF;
// A line's printer bytes and codes keep their memory for the next line up
// to this size; a long line's (an image's) goes back to the heap.
constexpr uint32_t LINE_BUFF_KEEP = 2 * XBUFFER_GRANULE;

xwchar_t line_text[LINE_TEXT_SIZE];
uint8_t term_storage[TERM_BUFF_SIZE];
uint8_t cut_storage[CUT_BUFF_SIZE];
uint8_t force_storage[FORCE_RING_SIZE];
uint8_t tmpforce_storage[TMP_FORCE_SIZE];
uint8_t answer_storage[ANSWER_BUFF_SIZE];
line_t line;
// The line's parts by their own names inside this module.
wbuffer_t &linebuff = line.linebuff;
xbuffer_t &currentbuff = line.currentbuff;
xbuffer_t &scavengebuff = line.scavengebuff;
buffer_t &termbuff = line.termbuff;
buffer_t &cutbuff = line.cutbuff;
ring_t &forcebuf = line.forcebuf;

buffer_t answerbuff;  // answers from the table waiting for room towards the POS
uint8_t collector_storage[COLLECTOR_SIZE];
buffer_t tmpforcebuff;

CTRLDATA ctrl;
uint8_t charbuf[CHARBUF_SIZE];
uint16_t charbuflen;

int willprint;
bool deferredwillprint;
bool linehasvisiblecodes;
bool invisible;       // the sequence just completed neither prints nor is passed at once
uint8_t lastaction;   // the action whose result is still to be reported
bool printtimeoutpending;
bool chartimeoutpending;
timer_val_t chartime;
CHARSOURCE charsource = csNormal;
int receiptOffset;
uint32_t activitytime = ACTIVITY_DEFAULT_MS;
bool err_resync = true;
bool pos_bypass_mode;
bool took_byte;  // the last processPOSInput read a byte
bool printer_enabled = true;

const controlrec *record() { return ctrl.currentseq; }
uint8_t record_flags() { return record() ? record()->flags : 0; }
bool data_due() { return ctrl.state == cs_complete && ctrl.remaindercount != 0; }
bool is_enable_or_disable() { return ctrl.action == acenable || ctrl.action == acdisable; }

void arm_print_timeout() {
  if (config->timeTrig != 0) printtimeoutpending = true;
}

void add_bytes(buffer_t *b, const uint8_t *p, uint16_t n) {
  for (uint16_t i = 0; i < n && buffer_add(b, p[i]); ++i) {
  }
}

void add_bytes(ring_t *r, const uint8_t *p, uint16_t n) {
  for (uint16_t i = 0; i < n && !ring_full(r); ++i) ring_load(r, p[i]);
}

// A line's heap buffer takes a run at once; should the heap refuse the run,
// byte by byte as the byte path would.
void add_bytes(xbuffer_t *b, const uint8_t *p, uint16_t n) {
  if (!xbuffer_add_block(b, p, n))
    for (uint16_t i = 0; i < n; ++i) xbuffer_add_block(b, p + i, 1);
}

// Status requests with a status part belong to the status-poll cache: the
// pre-parser hands them over, so they never go out from here as well. Only
// the answers the table itself supplies (replace + STAT_FAKE) are given here,
// and real-time commands without a status part go out through forcebuf.
// With POS bypass the bypass has already forwarded every byte.
enum class at_once_route { force, fake_answer, none };

at_once_route route_at_once(const controlrec *r) {
  const ctrlstatrec *status = getctrlstat(r);
  if (status && (r->flags & CTRL_REPLACE) && (status->replyflags & STAT_FAKE)) return at_once_route::fake_answer;
  if (status || pos_bypass_mode) return at_once_route::none;
  return at_once_route::force;
}

void save_char(uint8_t c) {
  if (charsource == csNormal && getEnabled() && !is_enable_or_disable()) receiptAdd(c);
}

void add_line_character(xwchar_t c) {
  if (c < SPACE && c != TAB) return;
  if (c == SPACE || c == TAB) {
    if (linebuff.cnt == 0 || linebuff.ptr[linebuff.cnt - 1] == SPACE) return;
    wbuffer_add(&linebuff, SPACE);
    return;
  }
  wbuffer_add(&linebuff, c);
  linehasvisiblecodes = true;
}

// One byte of a character into the text: a lead byte waits in charbuf for the rest.
bool translate_byte(uint8_t key) {
  if (charbuflen >= CHARBUF_SIZE) charbuflen = 0;
  charbuf[charbuflen++] = key;
  xwchar_t unicode;
  if (!unicode_translate(charbuf, charbuflen, &unicode)) {
    linehasvisiblecodes = true;
    return false;
  }
  charbuflen = 0;
  add_line_character(unicode);
  return unicode > SPACE;
}

// Line-end bytes that more printer bytes follow did not end the line: they
// move into the line ahead of those bytes, so the printer gets them in order.
void line_end_into_line() {
  if (termbuff.cnt && xbuffer_add_block(&currentbuff, termbuff.ptr, termbuff.cnt)) termbuff.cnt = 0;
}

void add_current(const uint8_t *p, uint16_t n) {
  if (n == 0) return;
  line_end_into_line();
  xbuffer_add_block(&currentbuff, p, n);
}

void place_plain(uint8_t key) {
  if (key == CR)
    buffer_add(&termbuff, key);
  else
    add_current(&key, 1);
}

void place_sequence(const uint8_t *bytes, uint16_t n) {
  const controlrec *r = record();
  if (r->flags & CTRL_PASS_AT_ONCE) {
    // Only the forced route reaches here without replace.
    if (route_at_once(r) != at_once_route::force) return;
    if (data_due())
      add_bytes(&tmpforcebuff, bytes, n);
    else
      add_bytes(&forcebuf, bytes, n);
    return;
  }
  if (r->flags & CTRL_PRINTS)
    linehasvisiblecodes = true;
  else
    xbuffer_add_block(&scavengebuff, bytes, n);
  add_current(bytes, n);
  if (r->action == acprintdata) linehasvisiblecodes = true;
}

// A replaced sequence puts out its replacement only: the POS's own code and
// its data bytes never reach the printer.
void place_replacement() {
  const controlrec *r = record();
  if (r->flags & CTRL_PASS_AT_ONCE) {
    switch (route_at_once(r)) {
      case at_once_route::fake_answer:
        // The POS side holds only 64 bytes: what does not fit now goes on later.
        buffer_add_block(&answerbuff, r->replacement, r->replacesize);
        sendbuffer(CMPPORT, &answerbuff);
        break;
      case at_once_route::force: add_bytes(&forcebuf, r->replacement, r->replacesize); break;
      case at_once_route::none: break;
    }
    return;
  }
  add_current(r->replacement, r->replacesize);
  if (r->flags & CTRL_PRINTS)
    linehasvisiblecodes = true;
  else
    xbuffer_add_block(&scavengebuff, r->replacement, r->replacesize);
}

void place() {
  if (record_flags() & CTRL_REPLACE)
    place_replacement();
  else
    place_sequence(ctrl.controlbuf.ptr, ctrl.controlbuf.cnt);
}

void note_printer_state(const controlrec *r) {
  const uint8_t last = ctrl.controlbuf.ptr[ctrl.controlbuf.cnt - 1];
  switch (r->action) {
    case acprinterconfig: setcontrolconfig(last); break;
    case acselectpage: setcontrolpage(last); break;
    case acselectregion: setcontrolregion(last); break;
    case acselectJIS: setcontroljistype(false); break;
    case acselectSJIS: setcontroljistype(true); break;
    case acJISEnable: setcontroljisenable(true); break;
    case acJISDisable: setcontroljisenable(false); break;
    case acmotion:
      if (PRMPORT == PRNPORT) setcontrolmotion(ctrl.controlbuf.ptr, static_cast<uint8_t>(ctrl.controlbuf.cnt));
      break;
    default: break;
  }
}

// Whether the line is to be printed.
int process_command() {
  const controlrec *r = record();
  if (!r) {
    const uint8_t key = ctrl.controlbuf.ptr[0];
    if (key == FF || key == config->lineTerm || key == LF) {
      ctrl.action = acfeed;
      buffer_add(&termbuff, key);
      return 1;
    }
    place_plain(key);
    return 0;
  }
  const bool replace = r->flags & CTRL_REPLACE;
  const uint8_t *bytes = replace ? r->replacement : ctrl.controlbuf.ptr;
  const uint16_t n = replace ? r->replacesize : ctrl.controlbuf.cnt;
  const int print = (r->flags & CTRL_FEEDS) ? 1 : 0;
  switch (r->action) {
    case accut:
      cutbuff.cnt = 0;
      add_bytes(&cutbuff, bytes, n);
      return 1;
    case acfeed: add_bytes(&termbuff, bytes, n); return 1;
    case acdisable:
    case acenable: setEnabled(r->action == acenable); break;
    case acposition: add_line_character(SPACE); break;
    default:
      if (getEnabled()) note_printer_state(r);
      break;
  }
  place();
  return print;
}

// Data bytes after a sequence: a count runs down, a terminated form ends at
// its terminator, the CR/LF forms at CR or LF (scCRLF_CS with one byte more).
void count_data_byte(uint8_t key) {
  uint32_t &left = ctrl.remaindercount;
  const uint8_t method = record() ? record()->datasizemethod : uint8_t{scnone};
  if (left == CTRL_REMAINDER_TO_CRLF) {
    if (key == CR || key == LF) left = method == scCRLF_CS ? 1 : 0;
  } else if (left >= CTRL_REMAINDER_TERMINATED) {
    if (key == (left & TERMINATOR_MASK)) left = 0;
  } else {
    --left;
  }
}

void data_byte(uint8_t key) {
  save_char(key);
  const controlrec *r = record();
  const bool terminated = ctrl.remaindercount >= CTRL_REMAINDER_TERMINATED;
  count_data_byte(key);
  const uint8_t flags = record_flags();
  if (flags & CTRL_REPLACE) {
    // dropped: the replacement stood for the whole sequence
  } else if (ctrl.action == accut) {
    buffer_add(&cutbuff, key);
  } else if (ctrl.action == acfeed) {
    buffer_add(&termbuff, key);
  } else if (flags & CTRL_PASS_AT_ONCE) {
    if (route_at_once(r) == at_once_route::force) buffer_add(&tmpforcebuff, key);
  } else {
    add_current(&key, 1);
    if (!(flags & CTRL_PRINTS)) xbuffer_add(&scavengebuff, key);
  }
  if (ctrl.action == acprintdata && terminated && !(flags & CTRL_REPLACE)) translate_byte(key);
  if (ctrl.remaindercount != 0) return;

  if (tmpforcebuff.cnt) {
    add_bytes(&forcebuf, tmpforcebuff.ptr, tmpforcebuff.cnt);
    tmpforcebuff.cnt = 0;
  }
  invisible = !(flags & (CTRL_PASS_AT_ONCE | CTRL_PRINTS));
  if (ctrl.action == acprintdata) {
    willprint = deferredwillprint;
    if (willprint) arm_print_timeout();
  }
}

// A setting may go to the printer ahead of the line end the filter holds
// for a blank line only while the line holds nothing else: blanks and a
// carriage return are printed content and keep their place behind it.
bool settings_only() {
  return invisible && !linehasvisiblecodes && currentbuff.cnt == scavengebuff.cnt && termbuff.cnt == 0;
}

PRINTACTIONS sequence_result() {
  const uint8_t action = lastaction;
  lastaction = acnone;
  if (action == accut) return paCut;
  if (action == acfeed) return paFeed;
  if (settings_only()) return paNonvisible;
  return willprint ? paPrint : paNone;
}

PRINTACTIONS control_error() {
  FlushRawLog();
  PRINTACTIONS result = paNone;
  if (err_resync) {
    add_current(ctrl.controlbuf.ptr, ctrl.controlbuf.cnt);
    result = paResynch;
  }
  ctrlreset(&ctrl);
  return result;
}

PRINTACTIONS whole_sequence() {
  charbuflen = 0;
  invisible = !(record_flags() & (CTRL_PASS_AT_ONCE | CTRL_PRINTS));
  const int print = process_command();
  if (ctrl.action == acprintdata) {
    deferredwillprint = print != 0;
  } else {
    willprint = print;
    if (willprint) arm_print_timeout();
  }
  for (uint16_t i = 0; i < ctrl.controlbuf.cnt; ++i) save_char(ctrl.controlbuf.ptr[i]);
  lastaction = ctrl.action;
  return data_due() ? paNone : sequence_result();
}

PRINTACTIONS single_byte(uint8_t key) {
  invisible = record() && !(record_flags() & (CTRL_PASS_AT_ONCE | CTRL_PRINTS));
  willprint = process_command();
  // A character that reaches the text is printable data waiting for its line.
  if (translate_byte(key) && !record()) arm_print_timeout();
  if (linebuff.cnt >= LINE_TEXT_PRINT_AT) willprint = 1;
  if (willprint) arm_print_timeout();
  save_char(key);
  lastaction = ctrl.action;
  const bool plain = !record() || is_enable_or_disable();
  if (plain && !willprint) {
    lastaction = acnone;
    return settings_only() ? paNonvisible : paNone;
  }
  return data_due() ? paNone : sequence_result();
}

// Room for everything the next byte may add to the fixed buffers. An empty
// buffer always counts as room: waiting could not make more, and what does
// not fit even then is cut short.
bool has_room(const buffer_t &b, uint32_t need) { return b.cnt == 0 || uint32_t{b.len} - b.cnt >= need; }

uint32_t room_needed() {
  return data_due() ? 1 : uint32_t{ctrl.controlbuf.cnt} + 1 + REPLACEMENT_MAX;
}

// The line end and the cut are drained only by the end of a line or of a
// sequence, which a byte that is never taken cannot bring: when one of them
// is too full for the next byte, what it holds joins the line's printer
// bytes (line end first, in order), and a line that grows too long is
// printed as any over-long line is. A sequence's forced bytes go ahead into
// the force ring, which the filter drains by itself.
void spill_undrainable(uint32_t need) {
  if (!has_room(termbuff, need)) line_end_into_line();
  if (!data_due()) return;
  if (!has_room(cutbuff, 1)) {
    add_current(cutbuff.ptr, cutbuff.cnt);
    cutbuff.cnt = 0;
  }
  if (!has_room(tmpforcebuff, 1) && ring_free(&forcebuf) >= tmpforcebuff.cnt) {
    add_bytes(&forcebuf, tmpforcebuff.ptr, tmpforcebuff.cnt);
    tmpforcebuff.cnt = 0;
  }
}

bool room_for_next_byte() {
  const uint32_t need = room_needed();
  spill_undrainable(need);
  if (data_due()) {
    return has_room(termbuff, 1) && has_room(cutbuff, 1) && has_room(tmpforcebuff, 1) &&
           (ring_empty(&forcebuf) || ring_free(&forcebuf) >= uint32_t{tmpforcebuff.cnt} + 1);
  }
  return has_room(termbuff, need) && has_room(tmpforcebuff, need) && has_room(answerbuff, REPLACEMENT_MAX) &&
         (ring_empty(&forcebuf) || ring_free(&forcebuf) >= need);
}

bool stored_bytes_left() { return receiptOffset < receiptSize(); }

bool next_byte(uint8_t *key) {
  if (charsource != csNormal && stored_bytes_left()) {
    *key = receiptGet(receiptOffset++);
    return true;
  }
  return charsource == csNormal && pp_get_char(key);
}

// The sequence under way ends unfinished: its bytes so far stay in the
// line as they are, and what comes next is framed afresh.
PRINTACTIONS end_unfinished() {
  ctrlreset(&ctrl);
  chartimeoutpending = false;
  return currentbuff.cnt ? paCharTimeout : paNone;
}

// The pre-parser gave up, at the byte taken last, the sequence this collector
// is still inside of: what follows is no part of it. Otherwise the next
// receipt would be counted as the sequence's missing data until the
// character time-out.
bool cut_off_here() { return pp_at_cut_off() && charsource == csNormal && linebuffIsBusy(); }

PRINTACTIONS idle_result() {
  const bool ready = inputCharReady();
  if (ready) chartime = timer_ticks();
  if (charsource == csReprint && !stored_bytes_left()) charsource = csNormal;
  if (charsource == csReceipt) {
    if (stored_bytes_left()) return paNone;  // waiting for room, not used up
    printtimeoutpending = false;
    return paActivityTimeout;
  }
  if (printtimeoutpending && timer_elapsed(chartime) > activitytime) {
    printtimeoutpending = false;
    return paActivityTimeout;
  }
  if (chartimeoutpending && timer_elapsed(chartime) >= CHAR_TIMEOUT_MS) return end_unfinished();
  return paNone;
}

// The rest of a byte once it has been taken from the source.
PRINTACTIONS take_byte(uint8_t key) {
  chartime = timer_ticks();
  chartimeoutpending = true;
  const PRINTACTIONS result = linebuffProcessChar(key);
  return currentbuff.cnt > LINE_MAX_PRINTER_BYTES ? paResynch : result;
}

// Runs of plain characters. A byte of a run starts no sequence, ends no
// line and is a whole character on its own: all that one byte does then is
// join the line's printer bytes, its text and the receipt. A run is taken
// only while nothing waits for the POS and the next byte is sure of room,
// so the checks ahead of each byte would find nothing to do.
constexpr uint16_t RUN_CHUNK = 256;

// `table` is the code page's run table for the line end.
bool plain_byte(uint8_t key, const uint32_t *table) { return table[key] != CODEPAGE_STOP; }

bool run_may_go_on() {
  // Room for a plain byte after a plain byte: one byte in the collector.
  constexpr uint32_t need = 1 + 1 + REPLACEMENT_MAX;
  return (ctrl.state == cs_idle || (ctrl.state == cs_complete && !data_due())) && charbuflen == 0 &&
         answerbuff.cnt == 0 && termbuff.cnt == 0 && has_room(tmpforcebuff, need) &&
         (ring_empty(&forcebuf) || ring_free(&forcebuf) >= need) && linebuff.cnt < LINE_TEXT_PRINT_AT;
}

// Steps over the space bytes after `p`, eight at a time, and gives where it
// stopped: fewer than eight bytes, or another byte among them, follow.
const uint8_t *past_spaces(const uint8_t *p, const uint8_t *end) {
  constexpr uint64_t EIGHT_SPACES = 0x2020202020202020;
  for (uint64_t word; end - p > 8; p += 8) {
    std::memcpy(&word, p + 1, sizeof word);
    if (word != EIGHT_SPACES) break;
  }
  return p;
}

// The plain bytes at the start of `bytes` join the text, each as
// add_line_character would add it; gives how many. The caller sees that no
// limit can be met on the way.
uint16_t plain_span(const uint8_t *bytes, uint16_t n, const uint32_t *table) {
  xwchar_t *const text = linebuff.ptr;
  xwchar_t *out = text + linebuff.cnt;
  xwchar_t *const from = out;
  // Each byte adds at most one character: within this many the text has room.
  n = std::min<uint16_t>(n, static_cast<uint16_t>(linebuff.len - std::min(linebuff.cnt, linebuff.len)));
  const uint8_t *p = bytes;
  const uint8_t *const end = bytes + n;
  // Every character added but these blanks shows.
  uint16_t blanks = 0;
  const auto add_blank = [&] {
    // A blank where the text is empty or ends in one is dropped.
    if (out != text && out[-1] != SPACE) {
      *out++ = SPACE;
      ++blanks;
    }
    // Column padding: the spaces that follow add nothing. Plain spaces go
    // a word at a time where the code page keeps them spaces.
    if (table[SPACE] == SPACE) p = past_spaces(p, end);
    while (p + 1 != end && table[p[1]] == SPACE) ++p;
  };
  for (; p != end; ++p) {
    // Table values are characters below CODEPAGE_STOP, or the stop itself:
    // a character that shows takes one test.
    const uint32_t c = table[*p];
    if (c > SPACE && c < CODEPAGE_STOP) {
      *out++ = static_cast<xwchar_t>(c);
    } else if (c == SPACE) {
      add_blank();
    } else if (c == CODEPAGE_STOP) {
      break;
    } else if (c == TAB) {
      add_blank();
    }
  }
  linebuff.cnt = static_cast<uint16_t>(out - text);
  if (out - from > blanks) {
    linehasvisiblecodes = true;
    arm_print_timeout();
  }
  return static_cast<uint16_t>(p - bytes);
}

// The line's printer bytes and the receipt take a chunk at once.
void run_flush(const uint8_t *bytes, uint16_t n) {
  if (n == 0) return;
  add_bytes(&currentbuff, bytes, n);
  if (charsource == csNormal && getEnabled()) receiptAddBlock(bytes, n);
}

// The collector as the last plain byte of a run leaves it; p2, p1 and key
// are the run's last three bytes (or the collector's earlier ones).
void run_collector(uint8_t p2, uint8_t p1, uint8_t key) {
  ctrlreset(&ctrl);
  ctrl.continuecount = 0;
  ctrl.replybytes = 0;
  buffer_add(&ctrl.controlbuf, key);
  ctrl.state = cs_complete;
  ctrl.prevchar2 = p2;
  ctrl.prevchar1 = p1;
  ctrl.prevchar = key;
}

// Runs of a sequence's counted data bytes (raster images, downloads). A
// data byte that is not the sequence's last only joins the receipt and the
// line's printer bytes (and the bytes kept apart, for a sequence that does
// not print) and counts down. A run does that for the bytes the pre-parser
// already holds, and stops one byte short of the count's end and of the
// printer-byte limit: the byte path ends the sequence and meets the limit.
bool data_run_may_start() {
  const controlrec *r = record();
  const uint32_t left = ctrl.remaindercount;
  return r && data_due() && left > 1 && left < CTRL_REMAINDER_TERMINATED &&
         !(r->flags & (CTRL_REPLACE | CTRL_PASS_AT_ONCE)) && ctrl.action != accut && ctrl.action != acfeed &&
         charsource == csNormal && answerbuff.cnt == 0 && termbuff.cnt == 0 && room_for_next_byte();
}

void data_run() {
  const bool kept_apart = !(record_flags() & CTRL_PRINTS);
  const bool to_receipt = getEnabled() && !is_enable_or_disable();
  bool moved = false;
  while (pp_data_ready() && !pp_at_cut_off()) {
    const uint8_t *piece = nullptr;
    const uint32_t held = pp_peek(&piece);
    // In chunks no longer than a plain run's, so that the buffers grow as
    // they do a byte at a time.
    const uint32_t n = std::min({held, ctrl.remaindercount - 1, uint32_t{LINE_MAX_PRINTER_BYTES} - currentbuff.cnt,
                                 uint32_t{RUN_CHUNK}});
    if (n == 0) break;
    const auto count = static_cast<uint16_t>(n);
    if (to_receipt) receiptAddBlock(piece, count);
    add_bytes(&currentbuff, piece, count);
    if (kept_apart) add_bytes(&scavengebuff, piece, count);
    ctrl.remaindercount -= n;
    pp_drop(count);
    moved = true;
  }
  if (moved) {
    chartime = timer_ticks();
    chartimeoutpending = true;
  }
}

// `key` has been taken and is plain: its run goes on while the source has
// plain bytes. The run stops short of the printer-byte limit and at the
// text limit, and a byte that does not belong to it goes the byte path.
// Kept out of line: a byte of a sequence or a line end then skips the
// run's frame.
[[gnu::noinline]] PRINTACTIONS run_from(uint8_t key, const uint32_t *table) {
  uint8_t chunk[RUN_CHUNK];
  uint16_t n = 0;
  uint8_t p2 = ctrl.prevchar1, p1 = ctrl.prevchar;
  enum { next_byte_taken, limit, no_input, input_lost } end;
  willprint = 0;
  invisible = false;
  lastaction = acnone;
  // Bytes left before the line's printer bytes reach their limit.
  uint32_t room = LINE_MAX_PRINTER_BYTES - currentbuff.cnt;
  // The pre-parser's bytes are read in place, a piece at a time, and taken
  // when the piece or the run ends: as many as pp_get_char would have taken.
  const bool from_preparser = charsource == csNormal;
  const uint8_t *piece = nullptr;
  uint16_t piece_len = 0, piece_used = 0;
  // Only bytes the source holds without asking the pre-parser to top up:
  // topping up reads the POS port and may raise events, which must find the
  // line as the byte path leaves it, so a run ends there and the caller asks
  // as it always has.
  const auto holds_next = [&] {
    if (!from_preparser) return stored_bytes_left();
    if (piece_used < piece_len) return true;
    pp_drop(piece_used);
    piece_used = piece_len = 0;
    return pp_data_ready();
  };
  const auto take_next = [&](uint8_t *next) {
    if (!from_preparser) return next_byte(next);
    if (piece_used == piece_len && (piece_len = pp_peek(&piece)) == 0) return false;
    *next = piece[piece_used++];
    return true;
  };
  for (;;) {
    chunk[n++] = key;
    --room;
    plain_span(&key, 1, table);
    // The rest of the piece in a tight loop: the same steps as below for
    // each plain byte, up to the chunk's end; any other byte or limit is
    // left to the steps below.
    if (from_preparser) {
      for (;;) {
        // A span no byte of which can meet a limit: each adds at most one
        // character to the text and one byte to the chunk.
        const uint32_t text_room = linebuff.cnt < LINE_TEXT_PRINT_AT ? LINE_TEXT_PRINT_AT - linebuff.cnt : 0;
        const uint32_t span = std::min({uint32_t{piece_len} - piece_used, uint32_t{RUN_CHUNK} - n, room, text_room});
        const uint16_t taken = plain_span(piece + piece_used, static_cast<uint16_t>(span), table);
        if (taken > 0) {
          std::memcpy(chunk + n, piece + piece_used, taken);
          // The collector's history: the last three bytes of the run so far.
          const uint8_t *end_of_span = piece + piece_used + taken;
          p2 = taken >= 3 ? end_of_span[-3] : taken == 2 ? key : p1;
          p1 = taken >= 2 ? end_of_span[-2] : key;
          key = end_of_span[-1];
          piece_used = static_cast<uint16_t>(piece_used + taken);
          n = static_cast<uint16_t>(n + taken);
          room -= taken;
        }
        if (taken < span || span == 0) break;
      }
    }
    const uint8_t last = key;
    if (linebuff.cnt >= LINE_TEXT_PRINT_AT || room == 0) {
      end = limit;
    } else if (!holds_next()) {
      end = no_input;
    } else if (!take_next(&key)) {
      end = input_lost;
    } else {
      end = next_byte_taken;
    }
    if (end != next_byte_taken || !plain_byte(key, table)) {
      if (from_preparser) pp_drop(piece_used);
      run_collector(p2, p1, last);
      break;
    }
    p2 = p1;
    p1 = last;
    if (n == RUN_CHUNK) {
      run_flush(chunk, n);
      n = 0;
    }
  }
  run_flush(chunk, n);
  chartime = timer_ticks();
  chartimeoutpending = true;
  switch (end) {
    case next_byte_taken: return take_byte(key);
    case limit:
    case no_input:
      if (linebuff.cnt < LINE_TEXT_PRINT_AT) return paNone;
      willprint = 1;
      arm_print_timeout();
      return paPrint;
    case input_lost: took_byte = false; return idle_result();
  }
  return paNone;
}

bool in_sequence() { return ctrl.state != cs_idle && ctrl.state != cs_complete && ctrl.state != cs_ctrlerror; }

// `key` goes the byte path, and so do the bytes of the sequence it starts
// or continues: they are taken here as handlePOSInput would take them, one
// after the other, while the pre-parser holds them (topping it up is
// handlePOSInput's).
PRINTACTIONS sequence_from(uint8_t key) {
  PRINTACTIONS result = take_byte(key);
  while (result == paNone && in_sequence() && charsource == csNormal && pp_data_ready()) {
    if (pp_at_cut_off()) return end_unfinished();
    if (answerbuff.cnt) sendbuffer(CMPPORT, &answerbuff);
    took_byte = room_for_next_byte() && pp_get_char(&key);
    if (!took_byte) return idle_result();
    result = take_byte(key);
  }
  return result;
}

// `key` has been taken: the byte path takes it unless it starts a run, and
// a sequence's counted data bytes may follow as a run.
PRINTACTIONS plain_run(uint8_t key) {
  if (data_due()) {
    const PRINTACTIONS result = take_byte(key);
    if (result == paNone && data_run_may_start()) data_run();
    return result;
  }
  // Control bytes and the line end stop every run table: no table is
  // needed to send them, nor bytes inside a sequence, the byte path's way.
  if (key < SPACE || key == config->lineTerm || !run_may_go_on() || currentbuff.cnt >= LINE_MAX_PRINTER_BYTES)
    return sequence_from(key);
  const uint32_t *table = codepage_run_table(config->lineTerm);
  if (!plain_byte(key, table)) return take_byte(key);
  return run_from(key, table);
}

}  // namespace

line_t &linebuffLine() { return line; }

void linebuffInit(int timeouts, bool resync_on_error, bool pos_bypass) {
  wbuffer_setup(&linebuff, line_text, LINE_TEXT_SIZE);
  // Released rather than set up: an earlier line's memory goes back to the heap.
  xbuffer_clear(&currentbuff);
  xbuffer_clear(&scavengebuff);
  buffer_setup(&termbuff, term_storage, TERM_BUFF_SIZE);
  buffer_setup(&cutbuff, cut_storage, CUT_BUFF_SIZE);
  buffer_setup(&tmpforcebuff, tmpforce_storage, TMP_FORCE_SIZE);
  buffer_setup(&answerbuff, answer_storage, ANSWER_BUFF_SIZE);
  ring_setup(&forcebuf, force_storage, FORCE_RING_SIZE);
  ctrlinit(&ctrl, collector_storage, COLLECTOR_SIZE, true);
  linebuffReset();
  pp_init(timeouts, resync_on_error, pos_bypass);
  const bool known = timeouts >= FILTER_TIMEOUT_SHORT && timeouts <= FILTER_TIMEOUT_LONG;
  activitytime = known ? ACTIVITY_MS[timeouts] : ACTIVITY_DEFAULT_MS;
  err_resync = resync_on_error;
  pos_bypass_mode = pos_bypass;
  charsource = csNormal;
  printtimeoutpending = false;
  chartimeoutpending = false;
  lastaction = acnone;
}

// A sequence still half collected is kept: its bytes have not been placed
// yet, and starting over would turn the rest of it into text.
void linebuffReset() {
  willprint = 0;
  xbuffer_empty(&currentbuff, LINE_BUFF_KEEP);
  xbuffer_empty(&scavengebuff, LINE_BUFF_KEEP);
  linebuff.cnt = 0;
  termbuff.cnt = 0;
  charbuflen = 0;
  linehasvisiblecodes = false;
  if (!linebuffIsBusy()) ctrlreset(&ctrl);
}

void linebuffCleanup() {
  xbuffer_clear(&currentbuff);
  xbuffer_clear(&scavengebuff);
}

namespace {
PRINTACTIONS take_input(bool runs) {
  if (cut_off_here()) return end_unfinished();
  sendbuffer(CMPPORT, &answerbuff);
  uint8_t key;
  took_byte = room_for_next_byte() && next_byte(&key);
  if (!took_byte) return idle_result();
  return runs ? plain_run(key) : take_byte(key);
}
}  // namespace

PRINTACTIONS handlePOSInput() {
  const bool runs = !byte_path_only();
  PRINTACTIONS result = take_input(runs);
  while (result == paNone && took_byte && inputCharReady()) result = take_input(runs);
  return result;
}

PRINTACTIONS processPOSInput() { return take_input(false); }

PRINTACTIONS linebuffProcessChar(uint8_t key) {
  if (data_due()) {
    data_byte(key);
    return ctrl.remaindercount ? paNone : sequence_result();
  }
  if (ctrl.state == cs_complete) {
    ctrlreset(&ctrl);
    willprint = 0;
  }
  if (!ctrlparse(key, &ctrl, true)) return paNone;
  if (ctrl.state == cs_ctrlerror) return control_error();
  return ctrl.controlbuf.cnt > 1 ? whole_sequence() : single_byte(key);
}

bool inputCharReady() {
  if (charsource != csNormal) return stored_bytes_left();
  // The app's poll tops the pre-parser up every pass; here only once it is used up.
  if (pp_data_ready()) return true;
  pp_poll();
  return pp_data_ready();
}

void selectInput(CHARSOURCE source) {
  charsource = source;
  receiptOffset = 0;
}

CHARSOURCE inputSelected() { return charsource; }

namespace {
template <class B>
bool send_front(uint8_t port, B *buff) {
  uint16_t sent = 0;
  if (pos_bypass_mode && port == PRNPORT)
    sent = buff->cnt;  // the bypass has forwarded these bytes already
  else
    while (sent < buff->cnt && PutChar(port, buff->ptr[sent])) ++sent;
  if (sent) std::memmove(buff->ptr, buff->ptr + sent, buff->cnt - sent);
  buff->cnt = static_cast<uint16_t>(buff->cnt - sent);
  return buff->cnt == 0;
}
}  // namespace

bool sendbuffer(uint8_t port, buffer_t *buff) { return send_front(port, buff); }
bool sendbuffer(uint8_t port, xbuffer_t *buff) { return send_front(port, buff); }

void setEnabled(bool on) { printer_enabled = on; }
bool getEnabled() { return printer_enabled; }

bool lineblank() { return !linehasvisiblecodes; }
void visiblecodes(bool flag) { linehasvisiblecodes = flag; }

bool linebuffIsBusy() {
  const bool collecting = ctrl.controlbuf.cnt > 0 && ctrl.state != cs_complete && ctrl.state != cs_ctrlerror;
  return collecting || data_due();
}

bool linebuffHoldsLine() { return currentbuff.cnt > 0; }
