// The printer control language: the control table of the configuration
// image, framing a byte stream into characters and command sequences, the
// printer mode state, and building the commands the engine sends itself.
#pragma once

#include <array>
#include <cstdint>

#include "app/util/buffer.h"

enum actions : uint8_t {
  acnone = 0,
  acunresolved = 1,
  acerror = 2,
  acconfig = 3,
  acignore = 4,
  accut = 5,
  acprinterconfig = 6,
  acdisable = 7,
  acenable = 8,
  acdeactivate = 9,
  acactivate = 10,
  acfeed = 11,
  acStatus = 12,
  acselectpage = 13,
  acselectregion = 14,
  acselectJIS = 15,
  acselectSJIS = 16,
  acJISEnable = 17,
  acJISDisable = 18,
  acprintdata = 19,
  acmotion = 20,
  acposition = 21,
  acscanall = 22,
  acscanctrl = 23,
  acdrawerkick = 24,
};

enum sizecalcs : uint8_t {
  scnone = 0,
  scxy8 = 1,
  sclh = 2,
  schl = 3,
  sc3lh = 4,
  scNULL = 5,
  sc1moreonmask = 6,
  scn = 7,
  sct85char = 8,
  scRS = 9,
  sc24lh = 10,
  scCRLF = 11,
  scCRLF_CS = 12,
  scEpsonNV = 13,
  sclhxlh = 14,
  scfixedorNULL = 15,
};

// Record flags.
constexpr uint8_t CTRL_FEEDS = 0x01;          // a line end for the pre-parser and line assembly
constexpr uint8_t CTRL_REPLACE = 0x02;        // the replacement bytes go out instead of the code
constexpr uint8_t CTRL_PASS_AT_ONCE = 0x04;   // status request or real-time command
constexpr uint8_t CTRL_PRINTS = 0x08;
constexpr uint8_t CTRL_HAS_STATUS = 0x10;     // a ctrlstatrec follows
constexpr uint8_t CTRL_MASK_INVERT = 0x20;    // inverts sc1moreonmask
constexpr uint8_t CTRL_WHILE_DEACTIVATED = 0x40;
constexpr uint8_t CTRL_NOT_FOR_OUTPUT = 0x80;  // never chosen by findCmd

// Data up to a terminator, as remaindercount reports it.
constexpr uint32_t CTRL_REMAINDER_TERMINATED = 0xFFFE0000;
constexpr uint32_t CTRL_REMAINDER_TO_NUL = 0xFFFE0000;
constexpr uint32_t CTRL_REMAINDER_TO_RS = 0xFFFE001E;
constexpr uint32_t CTRL_REMAINDER_TO_CRLF = 0xFFFEFFFF;

// ctrlstatrec.replyflags bits.
constexpr uint8_t STAT_POLL = 0x01;
constexpr uint8_t STAT_PAPEROUT_ACTIVE_CLEAR = 0x02;
constexpr uint8_t STAT_PAPERLOW_ACTIVE_CLEAR = 0x04;
constexpr uint8_t STAT_ERROR_ACTIVE_CLEAR = 0x08;
constexpr uint8_t STAT_AUTOMATIC = 0x20;  // automatic status back: no reply is awaited
constexpr uint8_t STAT_NO_CACHE = 0x40;
constexpr uint8_t STAT_FAKE = 0x80;       // the replacement bytes are the answer to the POS

// interpretStatus bits.
constexpr uint8_t STATUS_PAPER_LOW = 0x01;
constexpr uint8_t STATUS_PAPER_OUT = 0x02;
constexpr uint8_t STATUS_ERROR = 0x04;

constexpr int CTRL_RECORD_HEADER_SIZE = 7;
constexpr int CTRL_STATUS_SIZE = 20;

// The most bytes of one sequence (its code and fixed parameters) that each
// collector framing the POS stream holds: the pre-parser's, and line
// assembly's after it. Data bytes counted from the stream are not held there.
constexpr uint16_t PP_COLLECTOR_ROOM = 16300;
constexpr uint16_t LINE_COLLECTOR_ROOM = 511;

struct ctrlstatrec {
  uint8_t replybytes;
  uint8_t replyflags;
  uint8_t ASBmask;
  uint8_t ASBtest;
  uint32_t paperoutmask;
  uint32_t paperlowmask;
  uint32_t errormask;
  uint32_t defvalue;
};

// One record of the control table, taken field by field from the packed
// table when it is loaded. `code` and `replacement` point into the module's
// copy of the table: valid until the next load_control_file.
struct controlrec {
  uint8_t action;
  uint8_t flags;
  uint8_t datasizemethod;
  uint16_t extra;
  uint8_t codesize;
  uint8_t replacesize;
  const uint8_t *code;
  const uint8_t *replacement;
  uint8_t mask;  // sc1moreonmask only
  uint8_t test;
  ctrlstatrec status;  // with CTRL_HAS_STATUS only
};

enum CTRLSTATE : uint8_t {
  cs_idle = 0,
  cs_ctrlerror = 1,
  cs_complete = 2,
  cs_findctrlseq = 3,
  cs_getextrabytes = 4,
  cs_gizmode = 5,
};

struct CTRLDATA {
  buffer_t controlbuf;
  CTRLSTATE state;
  uint32_t remaindercount;
  int continuecount;
  const controlrec *currentseq;
  int replybytes;
  uint8_t prevchar;
  uint8_t prevchar1;
  uint8_t prevchar2;
  uint8_t action;
  bool ignore_nulls;
};

struct PRINTERSTATE {
  bool jisenabled;
  bool jisshift;
  uint8_t page;
  uint8_t region;
  uint8_t config;
  bool scan_all;
  uint8_t motioncmd[8];
  uint8_t motionlen;
};

extern PRINTERSTATE *p_in;   // the printer as the POS has set it
extern PRINTERSTATE *p_out;  // the state the engine's own output assumes

constexpr uint16_t CTRL_NO_CHANGE = 0xFFFF;  // page or region argument: leave as it is

void ctrl_init();
void ctrl_cleanup();
void load_control_file();

void ctrlinit(CTRLDATA *ctrl, uint8_t *buffer, uint16_t buflen, bool ignore_nulls);
void ctrlreset(CTRLDATA *ctrl);
bool ctrlparse(uint8_t key, CTRLDATA *ctrl, bool isprn);

// Bytes that an idle collector completes at once as plain characters: no
// sequence starts with them (control bytes but NUL, BS, HT, LF and CR do)
// and they are no NUL (which ignore_nulls decides). One look-up per byte
// for callers that move runs.
inline constexpr std::array<bool, 256> ctrl_plain_byte = [] {
  constexpr uint32_t starts = ~(1u << 0x00 | 1u << 0x08 | 1u << 0x09 | 1u << 0x0A | 1u << 0x0D);
  std::array<bool, 256> table{};
  for (unsigned key = 1; key < 256; ++key) table[key] = key >= 0x20 || !(starts >> key & 1u);
  return table;
}();
// An idle collector fed a run of plain bytes, each completed and reset as a
// caller of ctrlparse does: it ends idle, remembering the run's last bytes.
void ctrlskip(CTRLDATA *ctrl, const uint8_t *run, uint16_t n);

const controlrec *findctrlseqex(const buffer_t *cbuff, uint16_t *extrabytes, bool *error, bool printer);
const controlrec *findctrlseq(const buffer_t *cbuff, uint16_t *extrabytes, bool *error);
const ctrlstatrec *getctrlstat(const controlrec *record);
const controlrec *findCmd(uint8_t action);
const controlrec *ctrlFindActivate();
const controlrec *ctrlFindDeactivate();
const ctrlstatrec *findASBdef();
const controlrec *findNextPoll(const controlrec *record);
void interpretStatus(const ctrlstatrec *poll, const uint8_t *reply, uint16_t replylen, uint8_t *status,
                     uint8_t *statusBits);
// A record of a table being checked that asks for more room than the road
// has for it: which record, which of its fields, and the room.
struct ctrl_record_fault {
  int index;        // the record's place in the table, from 0
  uint32_t offset;  // where it starts in the table
  const controlrec *record;  // code and replacement point into the checked table
  const char *field;         // "extra" or "replacesize"
  uint32_t value;            // the field's value
  uint32_t bytes;            // what the record needs held
  uint32_t room;             // what there is
  const char *holder;        // where it would be held
  // The sequence cannot be framed: what follows it in the stream would be
  // misread. Otherwise it is framed whole, and only its status request,
  // fake answer or replacement is not queued: the POS's sequence is neither
  // sent on nor answered.
  bool misreads;
};
using ctrl_fault_f = void (*)(const ctrl_record_fault &fault, void *context);
// Walks a packed table as load_control_file takes it and reports every
// record whose fixed counts can never be held: a sequence longer than a
// collector holds, or bytes of a status request or real-time command longer
// than the status-poll queue holds. Counts that come from the stream at run
// time are not checked. Returns how many records misread the stream.
int ctrl_check_table(const uint8_t *table, uint32_t size, ctrl_fault_f fault, void *context);

uint32_t controlbytes(const controlrec *record);
uint32_t controlsize(const uint8_t *buffer, uint32_t available);
uint32_t ctrlremainingbytes(const controlrec *record, uint8_t c, uint8_t p, uint8_t p1, uint8_t p2);

void setcontrolconfig(uint8_t key);
void setcontrolpage(uint8_t key);
void setcontrolregion(uint8_t key);
void setcontroljistype(bool shift);
void setcontroljisenable(bool enabled);
void setcontrolmotion(const uint8_t *cmd, uint8_t len);

void ctrlGetOutputPrinterState(PRINTERSTATE *prn);
void ctrlSetOutputPrinterState(const PRINTERSTATE *prn);
// Commands that switch to `page`/`region`/the mode of `flags`, then the
// character bytes; a single "*" when they do not fit in `ctrlmax`.
void ctrlFormatOutput(uint8_t *ctrlbuf, uint16_t *ctrllen, uint16_t ctrlmax, const uint8_t *buf, uint16_t buflen,
                      uint16_t page, uint16_t region, uint8_t flags);
void ctrlRestorePrinter(const PRINTERSTATE *prn, uint8_t *ctrlbuf, uint16_t *ctrllen, uint16_t ctrlmax);
