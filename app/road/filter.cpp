#include "app/road/filter.h"

#include <cstring>

#include "app/blocks/blocks.h"
#include "app/blocks/datablocks.h"
#include "app/config/config.h"
#include "app/config/texts.h"
#include "app/device/devmgr.h"
#include "app/logger.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/printer/printer.h"
#include "app/printer/testprint.h"
#include "app/receipt/chit.h"
#include "app/receipt/products.h"
#include "app/receipt/receipt.h"
#include "app/receipt/trandata.h"
#include "app/receipt/tranlines.h"
#include "app/road/gizmoio.h"
#include "app/road/linebuff.h"
#include "app/script_share.h"
#include "app/trigger/actions.h"
#include "app/trigger/trigfired.h"
#include "app/trigger/trigger.h"
#include "app/trigger/trigprereq.h"
#include "app/value/vvm_pool.h"
#include "bsp/debug.h"
#include "bsp/rand.h"
#include "bsp/slavemain.h"
#include "bsp/timer.h"
#include "bsp/xprint.h"
#include "scriptlet/scriptlet_receipt.h"
#include "support/bypass.h"
#include "support/properties.h"

namespace {

enum filterstates : int {
  stnone = -1,
  stgetchars = 0,               // takes the next print action; forced bytes, downloads, jobs
  stresynch = 1,                // passes the stream unparsed (framing error or port bypass)
  stdumpbefore = 2,             // prints a block placed before the line
  stdumpbeforedone = 3,         // next before-block; then the line itself, or its codes under over-blocks
  stdumpunchanged = 4,          // the line went out as it came; on to its after-blocks
  stdumpover = 5,               // prints a block placed over the line
  stdumpoverdone = 6,           // next over-block; then the after-blocks
  stdumpafter = 7,              // prints a block placed after the line
  stdumpafterdone = 8,          // next after-block; then the line's end and the receipt's
  stdumpdownload = 9,           // prints a new configuration's download block
  sthandletriggers = 10,        // steps the trigger phases of a line end and a receipt end
  stsendparsedline = 11,        // the line was handed over: its triggers come next
  stchecktriggers = 12,         // line triggers on the line's text
  stresolve_wait = 13,          // product triggers of the products the line completed
  stchecktriggers_output = 14,  // prints what the line's triggers decided
  stcheckprecuttriggers = 15,   // the two pre-cut checks (trigger lines 998 and 999)
  stendofpage = 16,             // the feeds held back before the cut
  stfeedandcut = 17,            // the POS's cut command
  stcheckpostcuttriggers = 18,  // the receipt's end: suppression, copies, reprints
  streset = 19,                 // a fresh line; start and ready events
  stdumpforced = 20,            // bytes that must reach the printer at once
  stdumpblocklist = 21,         // a deferred job's blocks, one per call
  stdumpwaitoutput = 22,        // waits for the download block to leave
  stdumpwaitprogram = 23,       // gives the printer time to take a downloaded program
  sttest = 24,                  // a test print runs
  sttestwait = 25,              // pause after a test print, then a reprint where it shares the port
  stdumpgen = 26,               // prints a line-0 block
  stdumpgendone = 27,           // next line-0 block, position by position
  stdumpimmediatestart = 28,    // takes an immediate job between blocks
  stdumpimmediate = 29,         // an immediate job's blocks, one per call
};

constexpr int STATE_COUNT = stdumpimmediate + 1;

// The states by name, for traces.
constexpr const char *state_names[STATE_COUNT] = {
    "stgetchars",        "stresynch",           "stdumpbefore",       "stdumpbeforedone",
    "stdumpunchanged",   "stdumpover",          "stdumpoverdone",     "stdumpafter",
    "stdumpafterdone",   "stdumpdownload",      "sthandletriggers",   "stsendparsedline",
    "stchecktriggers",   "stresolve_wait",      "stchecktriggers_output", "stcheckprecuttriggers",
    "stendofpage",       "stfeedandcut",        "stcheckpostcuttriggers", "streset",
    "stdumpforced",      "stdumpblocklist",     "stdumpwaitoutput",   "stdumpwaitprogram",
    "sttest",            "sttestwait",           "stdumpgen",          "stdumpgendone",
    "stdumpimmediatestart", "stdumpimmediate",
};
static_assert(state_names[STATE_COUNT - 1] != nullptr, "every state has its name");

enum triggerphases : int { tpNone = 0, tpLinePrinted = 1, tpCheckBeforeEOP = 2, tpPreVoucher = 3, tpCut = 4, tpDone = 5 };

constexpr uint32_t IDLE_AFTER_MS = 5000;
constexpr uint32_t RESYNC_QUIET_MS = 150;
constexpr uint32_t DOWNLOAD_SETTLE_MS = 8000;
constexpr uint32_t TEST_SETTLE_MS = 1000;
constexpr int TRACK_TEXT_SIZE = 40;
constexpr int NOTICE_RULE_LENGTH = 40;
constexpr uint8_t PRINTER_STATUS_HOLDS_DOWNLOAD = 0x18;
constexpr uint8_t CR = 0x0D;
constexpr int LINETERM_SIZE = 4;  // CR, the configured terminator, NUL
constexpr uint16_t NOTICE_TEXT_FIRST = 207;
constexpr uint16_t NOTICE_TEXT_LAST = 210;
constexpr uint8_t TEST_NONE = 0;
constexpr uint32_t FILTER_COPIES_MAX = 99;  // a mistyped setting must not print for ever

const property_enum_t timeout_enum[] = {
    {"SHORT", FILTER_TIMEOUT_SHORT, 0}, {"STANDARD", FILTER_TIMEOUT_STANDARD, 0}, {"LONG", FILTER_TIMEOUT_LONG, 0},
    {nullptr, 0, 0}};
const property_enum_t errmode_enum[] = {
    {"IGNORE", FILTER_ERR_IGNORE, 0}, {"RESYNC", FILTER_ERR_RESYNC, 0}, {nullptr, 0, 0}};

filterstates state = streset;
filterstates prevstate = stnone;
filterstates last = stnone;
filterstates chitreturnstate = stgetchars;
triggerphases triggerphase = tpNone;
PRINTACTIONS printAction = paNone;

int linesfromcut;
int textlines;
bool blank;
bool separator;
bool eop_asked;  // a line trigger asked for an end of page

// The line that line assembly hands over, and the filter's own feeds: the
// line ends of blank lines held for what the next line brings, and what
// goes to the printer at once.
line_t &line = linebuffLine();
constexpr uint16_t FEED_BUFF_SIZE = 2 * LINE_END_SIZE;
constexpr uint16_t FEED_TO_PRINT_SIZE = LINE_MAX_PRINTER_BYTES + 2 * FEED_BUFF_SIZE;
uint8_t feed_storage[FEED_BUFF_SIZE];
uint8_t feedtoprint_storage[FEED_TO_PRINT_SIZE];
buffer_t feedbuff;
buffer_t feedtoprint;

int blockindex;
int chitblockindex;
BlockPos block_position = bpBefore;
chitq_chit_t *chit;

uint32_t filter_copies;
uint32_t copies_left;  // replays of the stored receipt still to print

// A suppressed receipt too long to be stored cannot be printed later: from
// the line where the store runs over, what was held back goes out from the
// store and the rest passes as it comes.
bool passing_live;
int stored_line_end;  // stored bytes up to the end of the last line taken

timer_val_t idleTimer;
bool idleTimerActive;
bool isIdle = true;
timer_val_t resynchchartime;
timer_val_t dltime;
timer_val_t testtimer;

bool previous_unterminated;
uint32_t lines_taken;  // lines taken from line assembly, for turns of work the POS did not ask for
uint8_t lineterm[LINETERM_SIZE];
uint8_t lineterm_len;

bool checkDownload;
bool checklinezerotriggers;
bool start_flag;
bool ready_flag;
bool testreq;
uint8_t fulltestreport = TEST_NONE;
const uint8_t *download_block;

bool doc_flag;
bool exclude_flag;
bool no_suppression;
bool suppression_request;
bool data_printed;
bool multipage;
bool skippage;
bool scanProducts;
bool force_signs_negative;

PRINTERSTATE prelinestate;
PRINTERSTATE currentstate;

xwchar_t empty_text[1];
wbuffer_t empty_line = {0, 0, empty_text};

// --- Small helpers ---

bool parse_opt(uint16_t bit) { return config && (config->parseOpts & bit); }
bool allow_receipt() { return !filter_suppressed_mode() || inputSelected() != csNormal || passing_live; }
bool unit_active() { return getEnabled() && bypass_get_mode() == BYPASS_NONE; }

// The receipt printer gets X, or, while the POS's own bytes are held back, X is dropped.
void print(buffer_t *b) {
  if (allow_receipt())
    printerPrintBytesBlanks(PRNPORT, b, 0);
  else
    b->cnt = 0;
}

void print(xbuffer_t *b) {
  if (allow_receipt())
    printerPrintBytes(PRNPORT, b->ptr, b->cnt);
  else
    b->cnt = 0;
}

bool print_lineterm() {
  if (!allow_receipt()) return false;
  printerPrintBytes(PRNPORT, lineterm, lineterm_len);
  return true;
}

// Appends never fail silently: the buffers are sized for everything one line
// cycle moves into them, and a failure would be a fault worth seeing.
void append(buffer_t *to, const uint8_t *bytes, uint16_t n) {
  if (!buffer_add_block(to, bytes, n)) logger_error("filter: %d bytes did not fit", static_cast<int>(n));
}

void append(xbuffer_t *to, const uint8_t *bytes, uint16_t n) {
  if (!xbuffer_add_block(to, bytes, n)) logger_error("filter: %d bytes did not fit", static_cast<int>(n));
}

void feeds_to_print() {
  append(&feedtoprint, feedbuff.ptr, feedbuff.cnt);
  feedbuff.cnt = 0;
}

void restart_idle_timer() {
  idleTimer = timer_ticks();
  idleTimerActive = true;
  isIdle = false;
}

void release_job() {
  chitq_chit_destroy(chit);
  chit = nullptr;
  printerChit(nullptr);
}

void raise_ready() {
  ready_flag = false;
  devmgr_set_activation(nullptr);
  filter_event("SYS_READY");
}

void start_replay() {
  selectInput(csReceipt);
  clearPrintTriggers();
  trandata_clear_receipt();
}

void end_of_document_data() {
  trigger_clear();
  vvm_pool_dispose(nullptr);
  trandata_clear();
}

// The receipt was printed in full, with all its copies: its hash now counts
// for the duplicate test.
void finish_printed_receipt() {
  if (doc_flag && !exclude_flag) {
    receiptAcceptHash();
    end_of_document_data();
  } else {
    clearPrintTriggers();
    trandata_clear_receipt();
  }
  receiptClear();
}

// The pre-parser's byte replacements, as the configuration now holds them.
void load_byte_replacements() {
  pp_clear_filter();
  config_load_pp_filter(pp_set_filter);
}

void build_lineterm() {
  lineterm_len = 0;
  lineterm[lineterm_len++] = CR;
  const uint8_t configured = config ? config->lineTerm : CR;
  if (configured != CR) lineterm[lineterm_len++] = configured;
  lineterm[lineterm_len] = 0;
}

void printer_settings() {
  pp_printer_settings(config->headgap, config->teargap, config->lineTerm, PRNPORT == NULL_PORT,
                      parse_opt(PARSE_SMART_CUT), config->smartcuttrig, config->smartcutmin);
}

void bypass_notice() {
  Utf8Print("\r\n");
  for (int i = 0; i < NOTICE_RULE_LENGTH; ++i) Utf8Print("-");
  Utf8Print("\r\n%s\r\n\r\n\r\n\r\n\r\n", prntext(NOTICE_TEXT_FIRST));
  for (uint16_t id = NOTICE_TEXT_FIRST + 1; id <= NOTICE_TEXT_LAST; ++id) Utf8Print("%s\r\n", prntext(id));
  Utf8Print("\r\n");
  for (int i = 0; i < NOTICE_RULE_LENGTH; ++i) Utf8Print("-");
  Utf8Print("\r\n\r\n\r\n\r\n\r\n");
  printCut(PRMPORT);
}

void bypass_changed(void *, bypass_mode_t mode) {
  if (mode == BYPASS_NONE) return;
  if (mode == BYPASS_PORT) state = stresynch;
  bypass_notice();
}

// --- Print actions of the line engine (state stgetchars) ---

void pass_overflowing_receipt() {
  const int line_start = stored_line_end;
  int stored = 0;
  const uint8_t *bytes = receiptStored(&stored);
  stored_line_end = stored;
  if (passing_live || !receiptOverflowed() || allow_receipt()) return;
  passing_live = true;
  logger_trace("Receipt too long to hold back: printed as it passes");
  feedbuff.cnt = 0;  // held line ends are in the store as well
  feedtoprint.cnt = 0;
  printerPrintBytes(PRNPORT, bytes, static_cast<uint32_t>(line_start));
}

void line_taken(PRINTACTIONS action) {
  ++lines_taken;
  pass_overflowing_receipt();
  printAction = action;
  if (unit_active()) ++linesfromcut;
  ctrlGetOutputPrinterState(&currentstate);
  ctrlSetOutputPrinterState(&prelinestate);  // the line itself is not printed yet
  triggerphase = tpLinePrinted;
  state = stsendparsedline;
  restart_idle_timer();
  tranlines_put(line.linebuff.ptr, line.linebuff.cnt);
}

void end_without_cut() {
  feeds_to_print();
  blockindex = 0;
  state = stdumpbefore;
  printAction = paNone;
}

void timer_triggers() {
  const bool replay = inputSelected() == csReceipt;
  blocklist_empty(&blocklist);
  bool eop = false;
  if (unit_active()) {
    const uint8_t *walk = nexttrigger(nullptr);
    const uint8_t *trigger = nullptr;
    const uint8_t *actions = nullptr;
    int copies = 0;
    uint16_t id = 0;
    while (blocklist.count < BLOCK_LIST_MAX &&
           checktimertriggers(&trigger, &actions, &copies, &walk, inputSelected() == csNormal, &id)) {
      triggerrec_t t;
      if (!trigger_read(trigger, &t)) break;
      bool asked = false;
      bool scan = scanProducts;
      processActions(trigger, actions, action_copies(copies), nullptr, &asked, nullptr, false, &scan, 1, 0,
                     (t.options & TRIG_OPT_VOUCHER) != 0);
      eop |= asked;
    }
  }
  if (blocklist.count > 0 || replay || eop) {
    end_without_cut();
    if (eop || replay) {
      // The receipt ends without a cut command of its own.
      triggerphase = tpCheckBeforeEOP;
      printAction = paCut;
      line.cutbuff.cnt = 0;
    }
  } else if (feedbuff.cnt > 0) {
    feeds_to_print();
    print(&feedtoprint);
  }
}

void resync_starts() {
  // A line end still held follows the line's bytes out.
  append(&line.currentbuff, line.termbuff.ptr, line.termbuff.cnt);
  line.termbuff.cnt = 0;
  feeds_to_print();
  print(&feedtoprint);
  state = stresynch;
  resynchchartime = timer_ticks();
  FlushRawLog();
  logger_log(LOG_RESYNCH, nullptr, 0);
  debug_write(0, "Resync\r\n");
}

void act_on(PRINTACTIONS action) {
  switch (action) {
    case paNone:
      if (testreq && OutputEmpty(PRMPORT)) {
        setTxFlow(false);
        initTest(fulltestreport);
        state = sttest;
      }
      break;
    case paCharTimeout:
      if (line.currentbuff.cnt == 0) break;
      triggerphase = tpCheckBeforeEOP;
      blocklist_empty(&blocklist);
      blockindex = 0;
      print(&feedtoprint);
      state = stdumpbefore;
      break;
    case paCut:
      if (multipage || skippage) {
        logger_trace("Cut");
        append(&line.termbuff, line.cutbuff.ptr, line.cutbuff.cnt);
        line.cutbuff.cnt = 0;
        skippage = false;
        action = paPrint;
      }
      line_taken(action);
      break;
    case paPrint:
    case paFeed: line_taken(action); break;
    case paResynch: resync_starts(); break;
    case paActivityTimeout: timer_triggers(); break;
    case paNonvisible:
      ctrlGetOutputPrinterState(&prelinestate);
      state = streset;
      print(&line.currentbuff);
      break;
  }
}

// Work the POS did not ask for (a timer's callback, a job that scripts or
// another program's event set off) waits behind the POS: it starts between
// lines, when no byte of the POS waits anywhere on the road, and in its
// kind's turn within the share of the engine's time that such work may
// take. Other jobs keep their place, immediate ones between a line's blocks.
// While the printer takes nothing, due timers take their turns wherever
// the road stands: a printer away for minutes must not stop them.
//
// A POS that never pauses (receipts back to back, or one that trickles in)
// would hold that work off for good, so work that has waited
// OWN_WORK_OVERDUE_MS takes a turn between two lines though bytes wait: what
// may start in that service call starts (a timer poll runs one budget's
// worth at most), and then the POS has its next line before another turn.
// So a due timer waits about that long at most, and a receipt waits at most
// one turn's run behind such work, however either comes.
bool pos_bytes_wait() { return linebuffIsBusy() || inputCharReady() || pp_holds_input() || !InputEmpty(CMPPORT); }

constexpr uint32_t OWN_WORK_OVERDUE_MS = 500;
// Work asked to start no later than this after it was last refused is the
// same work, still waiting; later, it is new work.
constexpr uint32_t OWN_WORK_STILL_WAITING_MS = 250;

bool own_work_waiting = false;
timer_val_t own_work_waiting_since = 0;
timer_val_t own_work_refused_at = 0;
uint32_t own_work_refused_call = 0;  // the service call it was last refused in
bool overdue_turn_taken = false;
uint32_t overdue_turn_line = 0;  // lines_taken at the last turn
uint32_t overdue_turn_call = 0;  // the service call it was taken in

// Asked for every job that waits, so the clock is read once a service call.
bool own_work_refused() {
  const uint32_t call = slavemain_service_calls();
  if (own_work_waiting && call == own_work_refused_call) return false;
  const timer_val_t now = timer_ticks();
  if (!own_work_waiting || now - own_work_refused_at > OWN_WORK_STILL_WAITING_MS) {
    own_work_waiting = true;
    own_work_waiting_since = now;
  }
  own_work_refused_at = now;
  own_work_refused_call = call;
  return false;
}

bool own_work_starts() {
  own_work_waiting = false;
  return true;
}

// An overdue turn, between two lines: one a line, and what starts within
// the service call that took it.
bool overdue_turn() {
  if (linebuffIsBusy()) return false;
  const uint32_t call = slavemain_service_calls();
  if (overdue_turn_taken && overdue_turn_call == call) return true;
  if (!own_work_waiting || timer_elapsed(own_work_waiting_since) < OWN_WORK_OVERDUE_MS) return false;
  if (overdue_turn_taken && overdue_turn_line == lines_taken) return false;
  overdue_turn_taken = true;
  overdue_turn_line = lines_taken;
  overdue_turn_call = call;
  return true;
}

void forget_own_work_turns() {
  lines_taken = 0;
  own_work_waiting = false;
  overdue_turn_taken = false;
}

// The road waits on the printer, not on the CPU: the pump holds what the
// printer does not take. No line of the POS goes out sooner for work held
// back then.
bool road_waits_on_printer() { return !printerIsIdle() && (OutputHeld(PRNPORT) || OutputHeld(PRMPORT)); }

bool job_may_start(const chitq_chit_t *job) {
  return job->own_work == SCRIPT_WORK_NONE || filter_scripts_own_work_may_start(job->own_work);
}

bool immediate_job_ready() { return chitq_ready(true, job_may_start); }

}  // namespace

bool filter_scripts_own_work_may_start(script_work kind) {
  // Its kind waits for its turn whatever holds it back now, so that work of
  // another kind that keeps the filter busy (a backlog of jobs) lets it go
  // next.
  const bool its_turn = script_share_turn(kind);
  // A timer's callback prints nothing itself (what it queues waits its
  // turn): while the printer takes nothing, it takes its turn within the
  // share wherever the road stands.
  if (kind == SCRIPT_WORK_TIMER && road_waits_on_printer()) {
    if (!its_turn) return false;
    script_share_starts(kind);
    return true;
  }
  if (state != stgetchars || !its_turn) return own_work_refused();
  if (pos_bytes_wait() && !overdue_turn()) return own_work_refused();
  script_share_starts(kind);
  return own_work_starts();
}

namespace {

// --- State bodies ---

void st_getchars() {
  if (checklinezerotriggers) {
    checklinezerotriggers = false;
    rand_seed(timer_ticks());
    blocklist_empty(&blocklist);
    processline(0, 0, true, &empty_line, &eop_asked);
    const bool blocks = blocklist.count > 0;
    if (blocks) {
      block_position = bpBefore;
      blockindex = 0;
      state = stdumpgen;
    }
    clear_products();
    if (blocks) return;
  }
  if (!ring_empty(&line.forcebuf)) {
    if (OutputEmpty(PRNPORT)) {
      forceFlow(true);
      state = stdumpforced;
    }
    return;
  }
  if (checkDownload && !linebuffIsBusy() && !(printerStatus() & PRINTER_STATUS_HOLDS_DOWNLOAD)) {
    state = stdumpdownload;
    setTxFlow(false);
    return;
  }
  if (!linebuffIsBusy() && !chitq_empty()) {
    // Jobs are asked in the order queued: a kind whose jobs are all behind
    // another kind's backlog waits for its turn all the same.
    for (const script_work kind : {SCRIPT_WORK_JOB, SCRIPT_WORK_EVENT})
      if (chitq_waiting_of(kind) > 0) script_share_waits(kind);
    if ((chit = chitq_get_startable(false, job_may_start)) != nullptr) {
      blocklist_empty(&blocklist);
      trandata_put_fields(0, 0, 0);
      bool eop = false;
      bool scan = scanProducts;
      processActions(nullptr, chit->actions, 1, nullptr, &eop, nullptr, false, &scan, 1, 0, false);
      printerChit(chit);
      blockindex = 0;
      state = stdumpblocklist;
      return;
    }
  }
  act_on(handlePOSInput());
}

void st_resynch() {
  if (bypass_get_mode() == BYPASS_PORT) {
    while (!InputEmpty(CMPPORT) && OutputFree(PRNPORT) > 0) {
      const uint16_t c = GetChar(CMPPORT);
      if (c == PORT_NO_BYTE) break;
      PutChar(PRNPORT, static_cast<uint8_t>(c));
    }
    while (!InputEmpty(PRNPORT) && OutputFree(CMPPORT) > 0) {
      const uint16_t c = GetChar(PRNPORT);
      if (c == PORT_NO_BYTE) break;
      PutChar(CMPPORT, static_cast<uint8_t>(c));
    }
    return;
  }
  while (OutputFree(CMPPORT) > 0) {
    const uint16_t c = GetChar(PRNPORT);
    if (c == PORT_NO_BYTE) break;
    PutChar(CMPPORT, static_cast<uint8_t>(c));
    resynchchartime = timer_ticks();
  }
  uint16_t sent = 0;
  while (sent < line.currentbuff.cnt && OutputFree(PRNPORT) > 0 && PutChar(PRNPORT, line.currentbuff.ptr[sent])) {
    ++sent;
    resynchchartime = timer_ticks();
  }
  if (sent > 0) {
    std::memmove(line.currentbuff.ptr, line.currentbuff.ptr + sent, line.currentbuff.cnt - sent);
    line.currentbuff.cnt = static_cast<uint16_t>(line.currentbuff.cnt - sent);
  }
  bool pre_parser_empty = false;
  if (line.currentbuff.cnt == 0) {
    bool first = true;
    uint8_t byte;
    while (OutputFree(PRNPORT) > 0) {
      if (!pp_get_char(&byte)) {
        pre_parser_empty = true;
        break;
      }
      PutChar(PRNPORT, byte);
      if (first) resynchchartime = timer_ticks();
      first = false;
    }
  }
  if (pre_parser_empty && timer_elapsed(resynchchartime) > RESYNC_QUIET_MS) filter_reset();
}

// True when no block was printed: the step only named the next state.
bool st_dump(BlockPos position, filterstates done) {
  download_block = nullptr;
  if (immediate_job_ready()) {
    chitreturnstate = state;
    state = stdumpimmediatestart;
    return true;
  }
  state = done;
  if (blockindex >= blocklist.count) return true;
  const BLOCKREC &block = blocklist.list[blockindex];
  if (!printblockcheck(block, position)) return false;
  int qty = 0, contrib = 0;
  int32_t value = 0;
  getTrigData(block.trigid, &qty, &value, &contrib);
  trandata_put_fields(qty, value, contrib);
  print_block(block, true);
  return false;
}

// True when the dump goes on with the next block (or an immediate job).
bool next_block(filterstates again) {
  ++blockindex;
  if (blockindex < blocklist.count || immediate_job_ready()) {
    state = again;
    return true;
  }
  blockindex = 0;
  return false;
}

void st_dumpbeforedone() {
  if (next_block(stdumpbefore)) return;
  if (blocksInPosition(bpOver)) {
    state = stdumpover;
    print(&line.scavengebuff);  // the line's codes without its text
    line.termbuff.cnt = 0;
  } else {
    state = stdumpunchanged;
    print(&line.currentbuff);
  }
  ctrlSetOutputPrinterState(&currentstate);
  prelinestate = currentstate;
}

void st_dumpunchanged() {
  if (OutputFree(PRNPORT) == 0) return;
  const bool after = blocksInPosition(bpAfter);
  if (previous_unterminated && after) {
    if (print_lineterm()) data_printed = true;
    previous_unterminated = false;
  }
  blockindex = 0;
  if (after) {
    state = stdumpafter;
  } else {
    blocklist_empty(&blocklist);
    state = sthandletriggers;
  }
}

void st_dumpoverdone() {
  if (next_block(stdumpover)) return;
  state = stdumpafter;
}

void st_dumpafterdone() {
  if (next_block(stdumpafter)) return;
  blocklist_empty(&blocklist);
  state = sthandletriggers;
}

void st_dumpdownload() {
  const uint8_t *block = findDownload();
  slave_event(1);
  datablock_view view;
  if (block && datablock_read(block, &view)) {
    download_block = block;
    printerPrintBytes(PRMPORT, view.content, view.content_size);
    state = stdumpwaitoutput;
    return;
  }
  checkDownload = false;
  forceFlow(false);
  state = stgetchars;
  raise_ready();
}

// A line's end joins the feeds of the blank lines before it. When the feeds
// would overflow, those held so far go to the printer first, in their order.
bool line_end_to_feeds() {
  if (uint32_t{feedbuff.cnt} + line.termbuff.cnt > feedbuff.len && feedbuff.cnt > 0) {
    feeds_to_print();
    print(&feedtoprint);
    return false;  // again once the pump has taken them
  }
  append(&feedbuff, line.termbuff.ptr, line.termbuff.cnt);
  line.termbuff.cnt = 0;
  return true;
}

// True when the phase only named the next state.
bool st_handletriggers() {
  switch (triggerphase) {
    case tpLinePrinted:
      state = stchecktriggers;
      triggerphase = tpCheckBeforeEOP;
      return true;
    case tpCheckBeforeEOP:
      if (!line_end_to_feeds()) break;
      if (printAction == paCut) {
        line.currentbuff.cnt = 0;
        line.scavengebuff.cnt = 0;
        linesfromcut = -2;
        triggerphase = tpPreVoucher;
        state = stcheckprecuttriggers;
      } else {
        printAction = paNone;
        state = streset;
      }
      break;
    case tpPreVoucher:
      linesfromcut = -1;
      triggerphase = tpCut;
      state = stcheckprecuttriggers;
      return true;
    case tpCut:
      if (doc_flag && !exclude_flag) {
        logger_trace("Act-Doc");
        if (receiptIsDuplicate()) logger_trace("Duplicate transaction");
        if (receiptNoStats()) logger_trace("No stats");
      } else {
        logger_trace("Act-No Doc");
      }
      triggerphase = tpDone;
      state = stendofpage;
      break;
    case tpDone:
      printAction = paNone;
      state = streset;
      return true;
    default: state = streset; return true;
  }
  return false;
}

void st_checktriggers() {
  getLineProps(&line.linebuff, &blank, &separator);
  if (!blank) ++textlines;
  clear_products();
  blocklist_empty(&blocklist);
  processline(linesfromcut, textlines, blank, &line.linebuff, &eop_asked);
  if (eop_asked && printAction != paCut) {
    printAction = paCut;  // the line ends the receipt
    line.cutbuff.cnt = 0;
  }
  state = products_captured() > 0 ? stresolve_wait : stchecktriggers_output;
}

void st_checktriggers_output() {
  const bool cut = printAction == paCut;
  blockindex = 0;
  if (blocklist.count > 0) {
    feeds_to_print();
  } else {
    blocklist_empty(&blocklist);
    if (blank && !cut) {
      line.currentbuff.cnt = 0;
      append(&feedtoprint, line.scavengebuff.ptr, line.scavengebuff.cnt);
    } else if (!blank) {
      feeds_to_print();
    }
  }
  saveLineProps(blank, separator);
  if (cut) {
    feeds_to_print();
    state = stdumpbefore;
  } else if (printAction == paFeed) {
    previous_unterminated = true;
    if (!blank) {
      if (!blocksInPosition(bpOver)) {
        append(&line.scavengebuff, line.termbuff.ptr, line.termbuff.cnt);
        append(&line.currentbuff, line.termbuff.ptr, line.termbuff.cnt);
      }
      line.termbuff.cnt = 0;
      previous_unterminated = false;
    }
  }
  if (!(blank && cut)) {
    print(&feedtoprint);
    state = stdumpbefore;
  }
}

void st_checkprecuttriggers() {
  eop_asked = false;
  printAction = paNone;
  textlines = -1;
  receiptMarkComplete();
  processline(linesfromcut, -1, blank, &line.linebuff, &eop_asked);
  if (blocklist.count > 0) {
    if (previous_unterminated) {
      print_lineterm();
      previous_unterminated = false;
    }
    blockindex = 0;
    state = stdumpbefore;
  } else {
    state = sthandletriggers;
  }
}

void st_endofpage() {
  if (!OutputEmpty(PRNPORT)) return;
  print(&feedtoprint);
  state = stfeedandcut;
}

void st_feedandcut() {
  if (!OutputEmpty(PRNPORT)) return;
  print(&line.cutbuff);
  state = stcheckpostcuttriggers;
}

// Suppression is decided before copies: a suppressed receipt prints nothing,
// and one that prints does so once and then its configured copies.
void end_of_pos_receipt() {
  const bool stored = receiptSize() > 0;
  if (!filter_suppressed_mode() || passing_live) {
    if (filter_copies > 0 && stored) {
      copies_left = filter_copies;
      start_replay();
    } else {
      finish_printed_receipt();
    }
    return;
  }
  if (suppression_request || (!receiptIsDuplicate() && doc_flag && !no_suppression && !exclude_flag)) {
    logger_trace("Printing Suppressed");
    if (doc_flag && !exclude_flag) receiptAcceptHash();
    receiptClear();
    vvm_pool_dispose(nullptr);
    trandata_clear();
    trigger_clear();
    return;
  }
  logger_trace("Print Document");
  copies_left = filter_copies + 1;
  start_replay();
}

void end_of_replay() {
  if (copies_left > 0) --copies_left;
  if (copies_left > 0) {
    start_replay();
    return;
  }
  finish_printed_receipt();
  selectInput(csNormal);
}

// What every receipt starts with: after the last one's end, and at a reset.
void start_receipt() {
  scriptlet_receipt_ends();
  doc_flag = !parse_opt(PARSE_DOCUMENT_MODE);
  exclude_flag = false;
  no_suppression = false;
  suppression_request = false;
  scanProducts = parse_opt(PARSE_PRODUCT_SCAN);
  force_signs_negative = false;
  linesfromcut = 0;
  textlines = 0;
  passing_live = false;
  stored_line_end = 0;
}

void st_checkpostcuttriggers() {
  eop_asked = false;
  tranlines_clear();
  products_reset_number();
  switch (inputSelected()) {
    case csNormal: end_of_pos_receipt(); break;
    case csReceipt: end_of_replay(); break;
    case csReprint: break;
  }
  data_printed = false;
  start_receipt();
  saveLineProps(false, false);
  products_reset_scanner();
  blocklist_empty(&blocklist);
  processline(0, 0, true, &line.linebuff, &eop_asked);
  if (blocklist.count > 0) {
    blockindex = 0;
    state = stdumpbefore;
  } else {
    state = sthandletriggers;
  }
}

void st_reset() {
  linebuffReset();
  state = stgetchars;
  printerChit(nullptr);
  download_block = nullptr;
  testreq = false;
  triggerphase = tpNone;
  forceFlow(false);
  clear_products();
  if (bypass_get_mode() == BYPASS_PORT) {
    state = stresynch;
    return;
  }
  if (start_flag) {
    start_flag = false;
    filter_event("SYS_START");
  }
  if (ready_flag) raise_ready();
}

void st_dumpforced() {
  for (;;) {
    if (!ring_empty(&line.forcebuf)) {
      if (OutputFree(PRNPORT) == 0) return;
      PutChar(PRNPORT, static_cast<uint8_t>(ring_unload(&line.forcebuf)));
      continue;
    }
    if (!OutputEmpty(PRNPORT)) return;
    forceFlow(false);
    state = stgetchars;
    return;
  }
}

void st_dumpblocklist() {
  if (blockindex < blocklist.count) {
    trandata_put_fields(0, 0, 0);
    print_block(blocklist.list[blockindex], false);
    ++blockindex;
    return;
  }
  blocklist_empty(&blocklist);
  state = stgetchars;
  release_job();
}

void st_dumpwaitoutput() {
  if (!OutputEmpty(PRMPORT)) return;
  dltime = timer_ticks();
  state = stdumpwaitprogram;
}

void st_dumpwaitprogram() {
  if (timer_elapsed(dltime) <= DOWNLOAD_SETTLE_MS) return;
  state = stgetchars;
  forceFlow(false);
  download_block = nullptr;
  checkDownload = false;
  raise_ready();
}

void st_test() {
  if (!pollTest()) return;
  testreq = false;
  checklinezerotriggers = true;
  forceFlow(false);
  testtimer = timer_ticks();
  state = sttestwait;
}

void st_testwait() {
  if (timer_elapsed(testtimer) <= TEST_SETTLE_MS) return;
  state = stgetchars;
  if (PRMPORT == PRNPORT) filterReprint();
}

void st_dumpgen() {
  download_block = nullptr;
  state = stdumpgendone;
  if (blockindex < blocklist.count && printblockcheck(blocklist.list[blockindex], block_position))
    print_block(blocklist.list[blockindex], true);
}

void st_dumpgendone() {
  if (blockindex < blocklist.count - 1) {
    ++blockindex;
    state = stdumpgen;
    return;
  }
  blockindex = 0;
  while (block_position != bpAfter) {
    block_position = static_cast<BlockPos>(block_position + 1);
    if (blocksInPosition(block_position)) {
      state = stdumpgen;
      return;
    }
  }
  state = stgetchars;
}

void st_dumpimmediatestart() {
  chitq_chit_t *job = chitq_get_startable(true, job_may_start);
  if (!job) {
    state = chitreturnstate;
    return;
  }
  chit = job;
  blocklist_empty(&chitblocklist);
  processOutputActions(job->actions, &chitblocklist, BLOCK_LIST_MAX);
  printerChit(job);
  chitblockindex = 0;
  state = stdumpimmediate;
}

void st_dumpimmediate() {
  if (chitblockindex < chitblocklist.count) {
    print_block(chitblocklist.list[chitblockindex], true);
    ++chitblockindex;
    return;
  }
  state = chitreturnstate;
  if (chit) release_job();
}

// Runs the state's step. True when the step only named the next state: then
// nothing the filter loop tests has changed, and the next step may follow.
bool run_state() {
  switch (state) {
    case stnone: state = streset; return true;
    case stgetchars: st_getchars(); break;
    case stresynch: st_resynch(); break;
    case stdumpbefore: return st_dump(bpBefore, stdumpbeforedone);
    case stdumpbeforedone: st_dumpbeforedone(); break;
    case stdumpunchanged: st_dumpunchanged(); break;
    case stdumpover: return st_dump(bpOver, stdumpoverdone);
    case stdumpoverdone: st_dumpoverdone(); break;
    case stdumpafter: return st_dump(bpAfter, stdumpafterdone);
    case stdumpafterdone: st_dumpafterdone(); break;
    case stdumpdownload: st_dumpdownload(); break;
    case sthandletriggers: return st_handletriggers();
    case stsendparsedline: state = sthandletriggers; return true;
    case stchecktriggers: st_checktriggers(); break;
    case stresolve_wait:
      run_product_triggers();
      state = stchecktriggers_output;
      break;
    case stchecktriggers_output: st_checktriggers_output(); break;
    case stcheckprecuttriggers: st_checkprecuttriggers(); break;
    case stendofpage: st_endofpage(); break;
    case stfeedandcut: st_feedandcut(); break;
    case stcheckpostcuttriggers: st_checkpostcuttriggers(); break;
    case streset: st_reset(); break;
    case stdumpforced: st_dumpforced(); break;
    case stdumpblocklist: st_dumpblocklist(); break;
    case stdumpwaitoutput: st_dumpwaitoutput(); break;
    case stdumpwaitprogram: st_dumpwaitprogram(); break;
    case sttest: st_test(); break;
    case sttestwait: st_testwait(); break;
    case stdumpgen: st_dumpgen(); break;
    case stdumpgendone: st_dumpgendone(); break;
    case stdumpimmediatestart: st_dumpimmediatestart(); break;
    case stdumpimmediate: st_dumpimmediate(); break;
  }
  return false;
}

// The progress texts are formatted once: states change several times a line.
char state_texts[STATE_COUNT][TRACK_TEXT_SIZE];

void format_state_texts() {
  for (int i = 0; i < STATE_COUNT; ++i) xprint_snf(state_texts[i], TRACK_TEXT_SIZE, "Filter State=%d", i);
}

void track_state() {
  if (state == last) return;
  if (state >= 0 && state < STATE_COUNT) slave_track(state_texts[state]);
  last = state;
}

void read_settings() {
  properties_register_enum("printer.timeouts", timeout_enum);
  properties_register_enum("printer.errmode", errmode_enum);
  uint32_t copies = 0;
  filter_copies = properties_get_int("printer.copies", &copies) == 0 ? copies : 0;
  if (filter_copies > FILTER_COPIES_MAX) filter_copies = FILTER_COPIES_MAX;
}

int enum_setting(const char *name, int fallback) {
  int value = fallback;
  return properties_get_enum(name, &value) == 0 ? value : fallback;
}

}  // namespace

void filter_init() {
  format_state_texts();
  read_settings();
  const int timeouts = enum_setting("printer.timeouts", FILTER_TIMEOUT_STANDARD);
  const int errmode = enum_setting("printer.errmode", FILTER_ERR_RESYNC);
  uint8_t pos_bypass = 0;
  properties_get_bool("printer.pos_bypass", &pos_bypass);
  bypass_set_callback(bypass_changed, nullptr);
  scanProducts = parse_opt(PARSE_PRODUCT_SCAN);
  products_init();
  forget_own_work_turns();
  blocks_reset_value_keys();
  buffer_setup(&feedbuff, feed_storage, FEED_BUFF_SIZE);
  buffer_setup(&feedtoprint, feedtoprint_storage, FEED_TO_PRINT_SIZE);
  linebuffInit(timeouts, errmode == FILTER_ERR_RESYNC, pos_bypass != 0);
  pp_set_event_sink(filter_event);
  load_control_file();
  initPrinter(pos_bypass != 0);
  printer_settings();
  tranlines_init();
  filter_get_env_settings();
  filter_reset();
  build_lineterm();
  start_flag = true;
  ready_flag = true;
  products_reset_number();
  load_byte_replacements();
}

void filterNewConfig(bool same_role) {
  updatePrinter();
  // A trigger keeps its id from one image of a role to the next, and the
  // fired-trigger table holds ids only. The filter clears a receipt's
  // entries at its cut, not at its idle: a receipt that pauses goes on
  // counting after the pause.
  if (!same_role || linesfromcut <= 0) trigger_clear();
  checkDownload = true;
  products_new_layout();
  load_control_file();
  printer_settings();
  filter_get_env_settings();
  linebuffReset();
  pp_reset();
  ready_flag = true;
  build_lineterm();
  load_byte_replacements();
  logger_trace("New config received");
}

void filter_cleanup() {
  if (chit) release_job();
  linebuffCleanup();
  products_terminate();  // a receipt open at the stop leaves its captures
}

void filter_reset() {
  start_receipt();
  state = streset;
  setEnabled(true);
  previous_unterminated = false;
  isIdle = true;
  idleTimerActive = false;
  checkDownload = false;
  trigger_clear();
  checklinezerotriggers = false;
  receiptClear();
  trandata_clear();
  prevstate = stnone;
  multipage = false;  // a document left open spans receipts, but not a reset
  skippage = false;
  copies_left = 0;
}

namespace {
bool receipt_side_idle() { return isIdle && !filterIsBusy() && receiptIdle(); }
}  // namespace

void handlefilter() {
  if (idleTimerActive && timer_elapsed(idleTimer) > IDLE_AFTER_MS) {
    isIdle = true;
    idleTimerActive = false;
    if (linesfromcut > 0) scriptlet_receipt_ends();  // a receipt ended without a cut
  }
  managePrinter(receipt_side_idle());
  blocks_value_wait();
  prevstate = stnone;
  while (printerIsIdle() && state != prevstate && !blocks_value_pending()) {
    do {
      track_state();
      prevstate = state;
    } while (run_state() && state != prevstate);
  }
  managePrinter(receipt_side_idle());
}

bool filterIsBusy() { return state != stgetchars || linebuffIsBusy(); }
const char *filter_state_name() { return state >= 0 && state < STATE_COUNT ? state_names[state] : "stnone"; }

bool filterIdle() { return receipt_side_idle() && printerIsIdle(); }
bool filterReceiptEnded() { return (linesfromcut <= 0 || isIdle) && inputSelected() == csNormal; }

void filter_requestprint(uint8_t printtype) {
  fulltestreport = printtype;
  testreq = true;
  debug_write(0, "Test Print\r\n");
}

void filterReprint() {
  if (inputSelected() != csNormal) return;
  linesfromcut = 0;
  textlines = 0;
  saveLineProps(false, false);
  clearPrintTriggers();
  products_reset_scanner();
  selectInput(csReprint);
  checklinezerotriggers = true;
  trandata_clear_receipt();
}


bool filter_data_printed() { return data_printed; }
void filter_clear_feed_buffer() { feedtoprint.cnt = 0; }
bool filter_is_receipt() { return !parse_opt(PARSE_DOCUMENT_MODE) || doc_flag; }
bool filter_suppressed_mode() { return parse_opt(PARSE_SUPPRESSED_MODE) || slave_suppress_req(); }

bool filter_output_suppressed() {
  return (filter_suppressed_mode() && doc_flag && !receiptIsDuplicate() && !no_suppression) || suppression_request;
}

bool filter_journal_valid() {
  if (parse_opt(PARSE_DOCUMENT_MODE) && !doc_flag) return false;
  return !receiptNoStats() && !receiptIsDuplicate() && !exclude_flag;
}

void filter_cancel_doc() { doc_flag = false; }
void filterForcePrint(bool force) { no_suppression = force; }

void filterForceSuppress(bool force) {
  suppression_request = force;
  logger_trace("Force Suppress = %d", static_cast<int>(force));
}

bool filter_is_document() { return doc_flag && !exclude_flag; }
void filter_note_data_printed() { data_printed = true; }
void filter_set_document() { doc_flag = true; }
void filter_exclude_doc() { exclude_flag = true; }
void filter_set_multipage(bool open) { multipage = open; }
void filter_set_skippage() { skippage = true; }
bool filter_scan_products() { return scanProducts; }
void filter_set_scan_products(bool on) { scanProducts = on; }
bool filter_signs_forced_negative() { return force_signs_negative; }

void filter_scan_enable(bool on) {
  scanProducts = on;
  if (on)
    products_reset_scanner();
  else
    products_flush();
}

bool filter_product_scanning() { return scanProducts; }
void filter_force_signs(bool negative) { force_signs_negative = negative; }
