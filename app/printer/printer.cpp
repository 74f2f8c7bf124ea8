#include "app/printer/printer.h"

#include <algorithm>
#include <cstring>

#include "app/blocks/datablocks.h"
#include "app/blocks/escape.h"
#include "app/config/config.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/printer/statuscache.h"
#include "app/road/gizmoio.h"
#include "app/road/preparse.h"
#include "bsp/byte_path.h"
#include "bsp/debug.h"
#include "bsp/slavemain.h"
#include "bsp/timer.h"
#include "support/properties.h"

namespace {

enum pollstates : uint8_t {
  prnowidle = 0,
  pridle = 1,
  prInactive = 2,
  prPOSpoll = 3,
  prPOSwaitpoll = 4,
  prdumpblock = 5,
  prdumplocalblock = 6,  // never entered
  prdumpfile = 7,
  prdumpwait = 8,  // never entered
  prdumpescfile = 9,
  prrestore = 10,
  prescdump = 11,
  prdumpdata = 12,
  prdumpingdata = 13,
  prdumpblanks = 14,
  prwaitdumped = 15,
  prresetspacing = 16,
  prdumpstream = 17,
  prreadstream = 18,
  prwaitstream = 19,
  prdumpingstream = 20,
};

constexpr uint16_t REPLY_BUF_SIZE = 32;    // stored bytes of a status reply; more are counted only
constexpr uint16_t ASB_BUF_SIZE = 32;      // stored bytes of a burst; more are counted only
constexpr uint16_t RESTORE_BUF_SIZE = 32;
constexpr uint16_t SELECT_MAX = 10;        // a longer activate/deactivate code is not sent
constexpr int REPLY_TO_NUL = 0xFF;         // the reply ends with a NUL byte
constexpr int REPLY_TO_PAUSE = 0xFE;       // the reply ends after a pause
constexpr uint32_t REPLY_PAUSE_MS = 100;
constexpr uint32_t POLL_REPLY_TIMEOUT_MS = 10000;
constexpr uint32_t ASB_PARTIAL_MS = 10000;
constexpr uint32_t FLOW_HELD_MS = 10000;
constexpr uint32_t INACTIVE_PAUSE_MS = 50;
constexpr uint32_t STREAM_COUNT_BYTES = 4;  // each chunk starts with the bytes left in the stream
constexpr uint32_t STREAM_CHUNK_DATA = 2048;
constexpr uint32_t STREAM_CHUNK_MIN = STREAM_COUNT_BYTES + 1;
constexpr uint32_t STREAM_CHUNK_MAX = STREAM_COUNT_BYTES + STREAM_CHUNK_DATA;
constexpr uint32_t STREAM_READ_TIMEOUT_MS = 15000;
constexpr uint8_t CR = 0x0D;
constexpr char CUT_FEED[] = "\n\n\n\n\n";
constexpr int CUT_RULE_LENGTH = 35;

pollstates pollstate;
const uint8_t *blockptr;
uint8_t blockport;
const uint8_t *dumpdata;
uint32_t dumpdatasize;
uint8_t dumpblanks;
uint8_t dumpport;
buffer_t *dumpbuffer;
uint32_t dump_stream_id;
uint32_t dump_stream_count;
uint8_t stream_buf[STREAM_CHUNK_DATA];
uint32_t stream_bytes;
bool stream_pending;
int stream_status;
uint32_t stream_read_serial;  // tells the callback of the read in flight from late ones
uint32_t dumpcount;
const uint8_t *content;
uint32_t filesize;
escape_reader_t reader;
uint8_t textbuf[ESCAPE_PIECE_SIZE];
uint16_t escdatasize;
PRINTERSTATE restoreprn;
uint8_t restorebuf[RESTORE_BUF_SIZE];
uint16_t restorelen;
uint8_t poll_buffer[POLL_MAX_BYTES];
int poll_id;
uint8_t StatusReply[REPLY_BUF_SIZE];
int StatusReplyLen;
int StatusReplyCount;
uint8_t last_reply_byte;
timer_val_t pollTimer;
timer_val_t rx_interchar_timer;
const ctrlstatrec *ASBreplydef;
uint8_t ASBbuf[ASB_BUF_SIZE];
int ASBindex;  // bytes of the burst received, 0 when none is collected
uint8_t ASBCount;
timer_val_t ASB_timer;
uint8_t currentstatus;
timer_val_t flowTimer;
bool flowTimerActive;
timer_val_t inactiveTimer;
bool pos_bypass;
bool alt_passthrough;
bool worked;  // the pump left pridle for work since it was last at prnowidle
// printerIsIdle's answer, worked out again wherever the state or the item
// changes: the filter asks it many times a pass.
bool pump_idle = true;
chitq_chit_t *chit;
printer_stream_read_f stream_reader = stream_read;
printer_stream_close_f stream_closer = stream_close;

void log_byte(uint8_t b) {
  if (b > 0x20 && b <= 0x7F)
    debug_write(0, "%c", b);
  else
    debug_write(0, "[%02x]", b);
}

// Puts data[dumpcount..len) on the port while it takes them; true when all went.
bool send(uint8_t port, const uint8_t *data, uint32_t len) {
  if (!byte_path_only()) {
    // The port takes a span as it takes bytes one by one, up to the first it refuses.
    while (dumpcount < len) {
      const auto span = static_cast<uint16_t>(std::min<uint32_t>(len - dumpcount, UINT16_MAX));
      const uint16_t taken = PutData(port, data + dumpcount, span);
      dumpcount += taken;
      if (taken < span) return false;
    }
    return true;
  }
  while (dumpcount < len) {
    if (!PutChar(port, data[dumpcount])) return false;
    ++dumpcount;
  }
  return true;
}

// Raw bytes through the formatter's path, which writes whether or not the
// ports are switched off.
void print_raw(uint8_t port, const uint8_t *data, uint16_t len) {
  for (uint16_t i = 0; i < len; ++i) Print(port, "%c", data[i]);
}

// Bytes put without regard to the port's answer.
void put_all(uint8_t port, const uint8_t *data, uint16_t len) {
  for (uint16_t i = 0; i < len; ++i) PutChar(port, data[i]);
}

void send_select(bool select) {
  uint8_t code[SELECT_MAX];
  const uint16_t len = pp_get_select(select, code, sizeof code);
  for (uint16_t i = 0; i < len; ++i) debug_write(0, select ? "{%02x}\r\n" : "(%02x)\r\n", code[i]);
  put_all(PRNPORT, code, len);
}

bool item_pending() { return blockptr || dumpdatasize > 0 || dumpblanks > 0 || dump_stream_id != 0; }

// Nothing waits at prnowidle either: its step only moves on to pridle. The
// three idle states come first, so one compare tells them; a busy state
// needs no look at the items.
static_assert(prnowidle < prInactive && pridle < prInactive);
void note_idle() { pump_idle = pollstate <= prInactive && !item_pending(); }

void drop_items() {
  blockptr = nullptr;
  dumpdata = nullptr;
  dumpdatasize = 0;
  dumpblanks = 0;
  dumpbuffer = nullptr;
  dump_stream_id = 0;
  stream_pending = false;
  ++stream_read_serial;
}

void burst_to_pos(const char *label) {
  const int stored = ASBindex < ASB_BUF_SIZE ? ASBindex : ASB_BUF_SIZE;
  debug_write(0, "%s", label);
  for (int i = 0; i < stored; ++i) debug_write(0, "%02x ", ASBbuf[i]);
  debug_write(0, "-end-\r\n");
  put_all(CMPPORT, ASBbuf, static_cast<uint16_t>(stored));
  ASBindex = 0;
  ASBCount = 0;
}

void burst_add(uint8_t b) {
  if (ASBindex < ASB_BUF_SIZE) ASBbuf[ASBindex] = b;
  ++ASBindex;
  if (ASBCount > 0) --ASBCount;
  if (ASBCount == 0) burst_to_pos("Printer ASB: ");
}

bool is_burst_start(uint8_t b) {
  return ASBreplydef && (b & ASBreplydef->ASBmask) == ASBreplydef->ASBtest && StatusReplyCount == 0;
}

void watch_flow() {
  if (GetTxFlow(PRNPORT)) {
    currentstatus &= static_cast<uint8_t>(~PRINTER_STATUS_FLOW_HELD);
    flowTimerActive = false;
  } else if (!(currentstatus & PRINTER_STATUS_FLOW_HELD)) {
    if (!flowTimerActive) {
      flowTimerActive = true;
      flowTimer = timer_ticks();
    } else if (timer_elapsed(flowTimer) > FLOW_HELD_MS) {
      currentstatus |= PRINTER_STATUS_FLOW_HELD;
    }
  }
}

void stream_done(void *ud, int status, uint8_t *buf, uint32_t sz) {
  if (reinterpret_cast<uintptr_t>(ud) != stream_read_serial || !stream_pending) return;  // a read given up
  stream_pending = false;
  stream_bytes = 0;
  if (status == STREAM_ERR_OK && (!buf || sz < STREAM_CHUNK_MIN || sz > STREAM_CHUNK_MAX)) status = STREAM_ERR_INVALID;
  stream_status = status;
  if (status != STREAM_ERR_OK) return;
  stream_bytes = sz - STREAM_COUNT_BYTES;
  std::memcpy(stream_buf, buf + STREAM_COUNT_BYTES, stream_bytes);
}

pollstates step_idle(bool poll_waiting) {
  if (blockptr) return prdumpblock;
  if (dumpdatasize > 0 || dumpblanks > 0) return prdumpdata;
  if (dump_stream_id != 0) return prdumpstream;
  // Most passes: no poll and nothing held while the printer was switched
  // off, so whether output still waits does not matter.
  if (!poll_waiting && !pp_inactive_data_ready()) return pridle;
  if (!OutputEmpty(PRNPORT)) return pridle;
  if (poll_waiting) return prPOSpoll;
  inactiveTimer = timer_ticks();
  send_select(false);
  return prInactive;
}

pollstates step_inactive() {
  if (OutputEmpty(PRNPORT)) {
    uint8_t b;
    while (pp_inactive_data_ready()) {
      if (!pp_inactive_data_get(&b)) {
        debug_write(0, "Read failed\r\n");
        break;
      }
      debug_write(0, "[%02x]\r\n", b);
      PutChar(PRNPORT, b);
      inactiveTimer = timer_ticks();
    }
  }
  const bool leave = timer_elapsed(inactiveTimer) > INACTIVE_PAUSE_MS ||
                     (!pp_inactive_data_ready() && pp_is_inactive()) || item_pending();
  if (!leave) return prInactive;
  send_select(true);
  return pridle;
}

pollstates step_poll() {
  uint16_t len = 0, replylen = 0;
  if (!statusgetpoll(poll_buffer, sizeof poll_buffer, &len, &replylen, &poll_id)) {
    forceFlow(false);
    return prnowidle;
  }
  forceFlow(true);
  debug_write(0, "Printer Polling: ");
  for (uint16_t i = 0; i < len; ++i) log_byte(poll_buffer[i]);
  debug_write(0, "\r\n");
  put_all(PRNPORT, poll_buffer, len);
  pollTimer = timer_ticks();
  StatusReplyCount = 0;
  if (replylen == 0) {
    debug_write(0, "No reply\r\n");
    statusputresponse(nullptr, 0, poll_id);
    return prPOSpoll;
  }
  StatusReplyLen = replylen;
  return prPOSwaitpoll;
}

pollstates step_wait_poll() {
  bool complete;
  if (StatusReplyLen == REPLY_TO_NUL)
    complete = StatusReplyCount > 0 && last_reply_byte == 0;
  else if (StatusReplyLen == REPLY_TO_PAUSE)
    complete = StatusReplyCount > 0 && timer_elapsed(rx_interchar_timer) > REPLY_PAUSE_MS;
  else
    complete = StatusReplyCount == StatusReplyLen;
  if (complete) {
    debug_write(0, "Print Poll: Complete - %02x, %d\r\n", last_reply_byte, StatusReplyCount);
    const int stored = StatusReplyCount < REPLY_BUF_SIZE ? StatusReplyCount : REPLY_BUF_SIZE;
    statusputresponse(StatusReply, static_cast<uint16_t>(stored), poll_id);
  } else if (timer_elapsed(pollTimer) > POLL_REPLY_TIMEOUT_MS) {
    debug_write(0, "Print Poll: Not complete - %02x, %d\r\n", last_reply_byte, StatusReplyCount);
    statusputresponse(nullptr, 0, poll_id);
  } else {
    return prPOSwaitpoll;
  }
  StatusReplyLen = 0;
  StatusReplyCount = 0;
  return prPOSpoll;
}

pollstates step_block() {
  datablock_view view{};
  if (!datablock_read(blockptr, &view)) {
    blockptr = nullptr;
    return prnowidle;
  }
  content = view.content;
  filesize = view.content_size;
  dumpcount = 0;
  if (!(view.flags & BLOCK_ESCAPED)) return prdumpfile;
  ctrlGetOutputPrinterState(&restoreprn);
  escape_reader_start(&reader, content, filesize);
  return prdumpescfile;
}

pollstates step_escaped() {
  switch (escape_reader_step(&reader, textbuf, &escdatasize)) {
    case ESCAPE_STEP_PIECE:
      dumpcount = 0;
      return prescdump;
    case ESCAPE_STEP_END:
      blockptr = nullptr;
      ctrlRestorePrinter(&restoreprn, restorebuf, &restorelen, RESTORE_BUF_SIZE);
      dumpcount = 0;
      return prrestore;
    default:
      slave_repoll();  // more of the block waits: come back soon
      return prdumpescfile;
  }
}

pollstates step_read_stream() {
  stream_rd_request_t rq{};
  rq.ud = reinterpret_cast<void *>(static_cast<uintptr_t>(++stream_read_serial));
  rq.timeout = STREAM_READ_TIMEOUT_MS;
  rq.offset = dump_stream_count;
  rq.length = STREAM_CHUNK_DATA;
  rq.cb = stream_done;
  stream_pending = true;
  if (stream_reader(dump_stream_id, &rq) != 0) {  // refused: no callback will come
    stream_pending = false;
    stream_status = STREAM_ERR_LOCAL;
  }
  return prwaitstream;
}

pollstates step_wait_stream() {
  if (stream_pending) return prwaitstream;
  if (stream_status == STREAM_ERR_OK) {
    dumpcount = 0;
    return prdumpingstream;
  }
  stream_closer(dump_stream_id);
  dump_stream_id = 0;
  return prwaitdumped;
}

}  // namespace

void initPrinter(bool bypass_pos) {
  pos_bypass = bypass_pos;
  ASBindex = 0;
  ASBCount = 0;
  StatusReplyCount = 0;
  pollstate = prnowidle;
  currentstatus = 0;
  flowTimerActive = false;
  updatePrinter();
  dump_stream_id = 0;
  uint8_t passthrough = 0;
  properties_get_bool("printer.passthrough", &passthrough);
  alt_passthrough = passthrough != 0;
  note_idle();
}

void updatePrinter() {
  init_conversion_tables();
  ASBreplydef = findASBdef();
  StatusReplyLen = 0;
  StatusReplyCount = 0;
  drop_items();
  pollstate = prnowidle;
  note_idle();
}

// Back as at load: what the pump held points into the image and the jobs,
// which go with the stop.
void printerCleanup() {
  pollstate = prnowidle;
  blockptr = nullptr;
  blockport = 0;
  dumpdata = nullptr;
  dumpdatasize = 0;
  dumpblanks = 0;
  dumpport = 0;
  dumpbuffer = nullptr;
  dump_stream_id = dump_stream_count = 0;
  stream_bytes = 0;
  stream_pending = false;
  stream_status = 0;
  stream_read_serial = 0;
  dumpcount = 0;
  content = nullptr;
  filesize = 0;
  reader = escape_reader_t{};
  escdatasize = 0;
  restoreprn = PRINTERSTATE{};
  restorelen = 0;
  poll_id = 0;
  StatusReplyLen = StatusReplyCount = 0;
  last_reply_byte = 0;
  pollTimer = rx_interchar_timer = 0;
  ASBreplydef = nullptr;
  ASBindex = 0;
  ASBCount = 0;
  ASB_timer = 0;
  currentstatus = 0;
  flowTimer = 0;
  flowTimerActive = false;
  inactiveTimer = 0;
  pos_bypass = alt_passthrough = worked = false;
  pump_idle = true;
  chit = nullptr;
  stream_reader = stream_read;
  stream_closer = stream_close;
}

void printerPrintBlock(uint8_t port, const uint8_t *block) {
  slave_repoll();
  if (pos_bypass && port == PRNPORT) return;
  blockptr = block;
  blockport = port;
  note_idle();
}

void printerPrintBytes(uint8_t port, const uint8_t *bytes, uint32_t size) {
  slave_repoll();
  if (pos_bypass && port == PRNPORT) return;
  dumpdata = bytes;
  dumpdatasize = bytes ? size : 0;
  dumpblanks = 0;
  dumpbuffer = nullptr;
  dumpport = port;
  note_idle();
}

void printerPrintBytesBlanks(uint8_t port, buffer_t *buf, uint8_t blanks) {
  slave_repoll();
  if (!buf) return;
  if (pos_bypass && port == PRNPORT) {
    buf->cnt = 0;  // dropped: nothing of it is left to send
    return;
  }
  dumpdata = buf->ptr;
  dumpdatasize = buf->cnt;
  dumpblanks = blanks;
  dumpbuffer = buf;
  dumpport = port;
  note_idle();
}

void printerPrintStream(uint8_t port, uint32_t id) {
  dump_stream_id = id;
  dumpport = port;
  note_idle();
}

bool printerIsIdle() { return pump_idle; }
uint8_t printerStatus() { return currentstatus; }
void printerChit(chitq_chit_t *job) { chit = job; }
chitq_chit_t *printerCurrentChit() { return chit; }

void forceFlow(bool flow) { setTxFlow(flow || config->flowPolicy == 1); }

void printer_stream_source(printer_stream_read_f read, printer_stream_close_f close) {
  stream_reader = read ? read : stream_read;
  stream_closer = close ? close : stream_close;
}

namespace {

// A byte is taken only while the POS side has room for a whole burst, so
// nothing read from the printer is lost on a full port.
bool pos_has_room() { return OutputFree(CMPPORT) > ASB_BUF_SIZE; }

// A byte from the printer: part of a burst, of a status reply, or for the
// POS. False when a burst took it: the pump waits for the next pass. Kept
// out of line: most passes read nothing, and its logging would weigh on them.
[[gnu::noinline]] bool take_reply_byte(uint8_t b) {
  if (is_burst_start(b) && ASBindex == 0) {
    // A definition that gives no length is taken as a one-byte burst.
    ASBCount = ASBreplydef->replybytes > 0 ? ASBreplydef->replybytes : 1;
    ASB_timer = timer_ticks();
    burst_add(b);
    return false;
  }
  if (ASBindex > 0) {
    burst_add(b);
    return false;
  }
  if (StatusReplyCount < StatusReplyLen) {
    if (StatusReplyCount < REPLY_BUF_SIZE) StatusReply[StatusReplyCount] = b;
    ++StatusReplyCount;
    last_reply_byte = b;
    rx_interchar_timer = timer_ticks();
    return true;
  }
  if (b <= 0x20 || b > 0x7F)
    debug_write(0, "Direct to POS : [%02x]\r\n", b);
  else
    debug_write(0, "Direct to POS : %c\r\n", b);
  PutChar(CMPPORT, b);
  return true;
}

}  // namespace

void managePrinter(bool receipt_idle) {
  while (pos_has_room()) {
    const uint16_t c = GetChar(PRNPORT);
    if (c == PORT_NO_BYTE) break;
    if (!take_reply_byte(static_cast<uint8_t>(c))) return;
  }
  if (ASBindex > 0 && timer_elapsed(ASB_timer) > ASB_PARTIAL_MS && pos_has_room())
    burst_to_pos("Printer Partial ASB: ");
  watch_flow();
  printerDoPoll(receipt_idle);
}

namespace {

void step(bool poll_waiting) {
  switch (pollstate) {
    case prnowidle:
      if (worked) slave_repoll();  // work has ended: whoever waits for the pump gets a pass
      worked = false;
      pollstate = pridle;
      break;
    case pridle:
      pollstate = step_idle(poll_waiting);
      worked = pollstate != pridle;
      break;
    case prInactive: pollstate = step_inactive(); break;
    case prPOSpoll: pollstate = step_poll(); break;
    case prPOSwaitpoll: pollstate = step_wait_poll(); break;
    case prdumpblock: pollstate = step_block(); break;
    case prdumpfile:
      if (!send(blockport, content, filesize)) break;
      ctrlGetOutputPrinterState(&restoreprn);
      blockptr = nullptr;
      dumpcount = 0;
      pollstate = prresetspacing;
      break;
    case prresetspacing:
      if (send(blockport, restoreprn.motioncmd, restoreprn.motionlen)) pollstate = prnowidle;
      break;
    case prdumpescfile: pollstate = step_escaped(); break;
    case prescdump:
      if (send(blockport, textbuf, escdatasize)) pollstate = prdumpescfile;
      break;
    case prrestore:
      if (send(blockport, restorebuf, restorelen)) pollstate = prnowidle;
      break;
    case prdumpdata:
      if (!OutputEmpty(dumpport)) break;
      dumpcount = 0;
      pollstate = prdumpingdata;
      break;
    case prdumpingdata:
      if (send(dumpport, dumpdata, dumpdatasize)) pollstate = dumpblanks > 0 ? prdumpblanks : prwaitdumped;
      break;
    case prdumpblanks: {
      if (!OutputEmpty(dumpport)) break;
      const uint8_t term = config->lineTerm;
      if (term != CR) PutChar(dumpport, CR);
      for (uint8_t i = 0; i < dumpblanks; ++i) PutChar(dumpport, term);
      dumpblanks = 0;
      pollstate = prwaitdumped;
      break;
    }
    case prwaitdumped:
      if (!OutputEmpty(dumpport)) break;
      dumpdata = nullptr;
      dumpdatasize = 0;
      if (dumpbuffer) dumpbuffer->cnt = 0;
      dumpbuffer = nullptr;
      pollstate = prnowidle;
      break;
    case prdumpstream:
      if (!OutputEmpty(dumpport)) break;
      dump_stream_count = 0;
      pollstate = prreadstream;
      break;
    case prreadstream: pollstate = step_read_stream(); break;
    case prwaitstream: pollstate = step_wait_stream(); break;
    case prdumpingstream: {
      const uint32_t before = dumpcount;
      const bool all = send(dumpport, stream_buf, stream_bytes);
      dump_stream_count += dumpcount - before;
      if (all) pollstate = prreadstream;
      break;
    }
    case prdumplocalblock:
    case prdumpwait: pollstate = prnowidle; break;
  }
}

// One step after the status-poll cache had its turn; true when the pump
// moved to another state.
bool move(bool receipt_idle) {
  const bool poll_waiting = statusprocesspolls(receipt_idle && pump_idle);
  const pollstates was = pollstate;
  step(poll_waiting);
  if (pollstate == was) return false;
  // A step lets an item go only as it moves the pump to another state.
  // Worked out here rather than through note_idle: most moves go to a busy
  // state, which takes one compare.
  pump_idle = pollstate <= prInactive && !item_pending();
  return true;
}

}  // namespace

void printerDoPoll(bool receipt_idle) {
  while (move(receipt_idle)) {
  }
}

void printerProcessData(bool receipt_idle) { move(receipt_idle); }

void printCut(int port) {
  const auto p = static_cast<uint8_t>(port);
  const controlrec *cut = findCmd(accut);
  if (!cut) {
    Print(p, "\n");
    for (int i = 0; i < CUT_RULE_LENGTH; ++i) Print(p, "-");
    Print(p, "\n\n\n\n");
    return;
  }
  Print(p, CUT_FEED);
  if (cut->flags & CTRL_REPLACE)
    print_raw(p, cut->replacement, cut->replacesize);
  else
    print_raw(p, cut->code, cut->codesize);
}
