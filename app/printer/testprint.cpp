#include "app/printer/testprint.h"

#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "app/blocks/datablocks.h"
#include "app/blocks/escape.h"
#include "app/config/config.h"
#include "app/config/texts.h"
#include "app/logger.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/printer/printer.h"
#include "app/road/gizmoio.h"
#include "app/trigger/trigactions.h"
#include "app/util/buffer.h"
#include "app/util/utf8.h"
#include "bsp/byteorder.h"
#include "bsp/heap.h"
#include "bsp/rtc.h"
#include "bsp/slavemain.h"
#include "bsp/timer.h"
#include "bsp/version.h"
#include "bsp/xprint.h"
#include "support/report.h"

namespace {

constexpr int LINE_SIZE = 256;             // one formatted line, as Utf8Print keeps it
constexpr uint16_t CHAR_ROOM = 4;          // printer bytes of one translated character
constexpr uint16_t FORMAT_ROOM = 16;       // switch commands and one character
constexpr uint16_t RESTORE_ROOM = 32;      // commands that switch back
constexpr uint16_t TEXT_CHUNK = 64;        // UTF-8 bytes translated at a time
constexpr uint32_t QUEUE_SOFT_LIMIT = 4096;  // a long action list waits for the queue to drain
constexpr uint16_t LAYOUT_ROOM = 512;      // the product layout as printer bytes
constexpr uint16_t DOWNLOAD_DESC_MAX = 40;
constexpr int ESCAPE_STEPS_PER_PASS = 64;
constexpr int TEXT_RUN_CHARS = 32;
constexpr uint16_t UTF8_SEQUENCE_MAX = 6;
constexpr uint8_t BLOCK_KIND_REDEEM_SHOWN = 0x28;
constexpr uint16_t TRIG_OPT_LOYALTY = 0x0400;  // only listed: no matcher reads it

const char DASH_LINE[] = "----------------------------------------\r\n";
const char PRODUCT_LINE[] = "Tavoly\r\n";

const uint16_t statnames[] = {110, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141,
                              142, 143, 144, 145, 147, 146, 148, 215, 216, 217, 218, 219};
const uint16_t actnames[] = {110, 160, 161, 162, 163, 164, 165, 166, 167, 168,
                             170, 171, 172, 185, 192, 194, 193, 195, 196, 231};
const uint16_t days[] = {100, 101, 102, 103, 104, 105, 106};
// Trigger kinds 3 to 14 by name.
const uint16_t kindnames[] = {80, 82, 81, 84, 85, 87, 83, 88, 86, 230, 233, 234};

template <size_t N>
const char *name_of(const uint16_t (&table)[N], unsigned code) {
  return code < N ? prntext(table[code]) : "???";
}

// ---- Output queue --------------------------------------------------------
// Segments in order: bytes kept in the queue, or a view of bytes that stay
// put until the print ends (image data, the report copy). Text segments are
// translated for the printer as they go out.

enum seg_kind : uint8_t { SEG_RAW, SEG_TEXT, SEG_RAW_VIEW, SEG_TEXT_VIEW };

struct seg_t {
  seg_kind kind;
  uint32_t len;
  uint32_t sent;
  const uint8_t *view;
};

bool is_view(seg_kind k) { return k == SEG_RAW_VIEW || k == SEG_TEXT_VIEW; }
bool is_text(seg_kind k) { return k == SEG_TEXT || k == SEG_TEXT_VIEW; }

xbuffer_t queue;
uint32_t queue_head;

void queue_add(seg_kind kind, const void *data, uint32_t len) {
  if (len == 0 || !data) return;
  const seg_t s{kind, len, 0, is_view(kind) ? static_cast<const uint8_t *>(data) : nullptr};
  const uint16_t mark = queue.cnt;
  if (!xbuffer_add_block(&queue, &s, sizeof s)) return;
  if (!is_view(kind) && (len > UINT16_MAX || !xbuffer_add_block(&queue, data, static_cast<uint16_t>(len))))
    queue.cnt = mark;
}

uint32_t queue_size() { return queue.cnt - queue_head; }

void queue_reset() {
  xbuffer_clear(&queue);
  queue_head = 0;
}

// Text goes out a whole character at a time, and only when the port has room
// for the worst case, so Utf8PutData never stops half way.
uint32_t send_text(const uint8_t *p, uint32_t left) {
  uint16_t chunk = left < TEXT_CHUNK ? static_cast<uint16_t>(left) : TEXT_CHUNK;
  if (chunk < left) {
    uint16_t cut = chunk;
    while (cut > 0 && (p[cut] & 0xC0) == 0x80) --cut;
    if (cut > 0) chunk = cut;
  }
  const uint32_t room = uint32_t{chunk} * FORMAT_ROOM + RESTORE_ROOM;
  const bool empty = OutputEmpty(PRMPORT);
  if (OutputFree(PRMPORT) < room && !empty) return 0;
  uint16_t taken = Utf8PutData(p, chunk);
  if (taken == 0 && empty) taken = chunk;  // a character no port could take: skipped
  return taken;
}

uint32_t send_raw(const uint8_t *p, uint32_t left) {
  uint32_t n = OutputFree(PRMPORT);
  if (n > left) n = left;
  if (n > UINT16_MAX) n = UINT16_MAX;
  PrintBytes(PRMPORT, p, static_cast<uint16_t>(n));
  return n;
}

// True when everything queued has gone to the port.
bool queue_flush() {
  while (queue_head < queue.cnt) {
    seg_t s;
    std::memcpy(&s, queue.ptr + queue_head, sizeof s);
    const uint8_t *data = is_view(s.kind) ? s.view : queue.ptr + queue_head + sizeof s;
    while (s.sent < s.len) {
      const uint32_t n = is_text(s.kind) ? send_text(data + s.sent, s.len - s.sent)
                                         : send_raw(data + s.sent, s.len - s.sent);
      if (n == 0) break;
      s.sent += n;
    }
    std::memcpy(queue.ptr + queue_head, &s, sizeof s);
    if (s.sent < s.len) return false;
    queue_head += sizeof s + (is_view(s.kind) ? 0 : s.len);
  }
  queue.cnt = 0;
  queue_head = 0;
  return true;
}

void raw(const void *p, uint32_t n) { queue_add(SEG_RAW, p, n); }
void raw(const char *s) { raw(s, static_cast<uint32_t>(std::strlen(s))); }
void raw_view(const uint8_t *p, uint32_t n) { queue_add(SEG_RAW_VIEW, p, n); }
void crlf() { raw("\r\n"); }

// Formatted untranslated, as Print would send it.
template <class... A>
void rawf(const char *fmt, const A &...args) {
  char line[LINE_SIZE];
  xprint_snf(line, LINE_SIZE, fmt, args...);
  raw(line);
}

// Formatted and translated, as Utf8Print would send it.
template <class... A>
void textf(const char *fmt, const A &...args) {
  char line[LINE_SIZE];
  xprint_snf(line, LINE_SIZE, fmt, args...);
  queue_add(SEG_TEXT, line, static_cast<uint32_t>(std::strlen(line)));
}

void section(const char *head, uint16_t id) { textf(head, DASH_LINE, prntext(id)); }

// A UCS-2 text of the configuration as printer bytes.
void ucs2_line(const xwchar_t *text, uint16_t max) {
  uint8_t out[LAYOUT_ROOM];
  uint16_t len = 0;
  print_UCS2_to_buffer(text, out, max < LAYOUT_ROOM ? max : LAYOUT_ROOM, &len);
  raw(out, len);
}

void clock_line(uint16_t id, const rtc_t &t) {
  textf("%s %s %d/%02d/%02d  %d:%02d:%02d\r\n", prntext(id), name_of(days, t.wday), t.mday, t.mon, t.year, t.hour,
        t.min, t.sec);
}

void vendor_product(unsigned vendor, unsigned product) {
  if (vendor || product) textf("%s: %u  %s: %u\r\n", prntext(42), vendor, prntext(43), product);
}

// ---- Module state ---------------------------------------------------------

teststates state = tscomplete;
uint8_t level;
const uint8_t *trigger_at;  // the next trigger to list
int trigger_phase;          // 0 head, 1 action list, 2 tail
bool prereqs_started;
uint32_t prereq_offset;     // into the items of the action list
const uint8_t *block_at;    // the data block being printed
uint32_t dumpcount;
bool download_announced;
const uint8_t *download_block;
timer_val_t download_time;
PRINTERSTATE block_state;   // the output state at the block's start

bool report_pending;
bool report_ok;
uint8_t *report_data;
uint32_t report_len;
uintptr_t report_generation;  // a reply to an earlier print's request is not ours

void free_report() {
  if (report_data) heap_free(report_data, HEAP_TAG);
  report_data = nullptr;
  report_len = 0;
}

void keep_report(const void *data, uint32_t len) {
  free_report();
  if (!data || len == 0) return;
  report_data = static_cast<uint8_t *>(heap_alloc(len, HEAP_TAG));
  if (!report_data) return;
  std::memcpy(report_data, data, len);
  report_len = len;
}

void start_triggers() {
  state = tsprinttriggers;
  trigger_at = nexttrigger(nullptr);
  trigger_phase = 0;
}

void start_blocks() {
  state = tsdumptest;
  block_at = nextblock(nullptr);
  dumpcount = 0;
}

void restore_block_state() {
  uint8_t restore[RESTORE_ROOM];
  uint16_t len = 0;
  ctrlRestorePrinter(&block_state, restore, &len, RESTORE_ROOM);
  raw(restore, len);
}

// ---- Escape-language blocks, shown readably -------------------------------

void escape_name(uint8_t code) {
  struct named {
    uint8_t code;
    uint16_t id;
  };
  static const named names[] = {{0x80, 90}, {0x81, 94}, {0x82, 95}, {0x83, 96}, {0x84, 73},  {0x85, 98},
                                {0x86, 97}, {0x87, 93}, {0x88, 91}, {0x89, 92}, {0x95, 99}, {0x98, 109},
                                {0x99, 180}};
  for (const named &n : names)
    if (n.code == code) return textf("{%s}", prntext(n.id));
  if (code >= 0x8A && code <= 0x93) return textf("{%s%d}", prntext(90), code - 0x8A);
  if (code == 0x94) return raw("{PULSEOFF}");
  raw("{UNKNOWN}");
}

// Shows the escape or the run of text at `pos`; returns the position after it.
uint32_t show_escape_part(const uint8_t *content, uint32_t size, uint32_t pos) {
  const uint8_t *p = content + pos;
  const uint32_t left = size - pos;
  if (p[0] == ESCAPE_BYTE) {
    if (left < 2) return size;
    const uint8_t code = p[1];
    if (code == ESCAPE_LITERAL) {
      raw(p, 1);
      return pos + 2;
    }
    if (code == ESCAPE_FIELD) {
      // The name ends at its NUL, or at the end of the block when it has none.
      const uint8_t *name = p + 2;
      const uint32_t avail = left - 2;
      const auto *nul = static_cast<const uint8_t *>(std::memchr(name, 0, avail));
      const uint32_t name_len = nul ? static_cast<uint32_t>(nul - name) : avail;
      raw("{$");
      raw_view(name, name_len);
      raw("}");
      return pos + 2 + name_len + (nul ? 1 : 0);
    }
    escape_name(code);
    return pos + 2;
  }
  xwchar_t wide[TEXT_RUN_CHARS + 1];
  uint32_t ends[TEXT_RUN_CHARS];
  int n = 0;
  uint32_t at = pos;
  while (n < TEXT_RUN_CHARS && at < size && content[at] != ESCAPE_BYTE) {
    uint16_t avail = 0;
    while (avail < UTF8_SEQUENCE_MAX && at + avail < size && content[at + avail] != ESCAPE_BYTE) ++avail;
    xwchar_t c = 0;
    uint16_t used = 0;
    if (utf8_to_codepoint(reinterpret_cast<const char *>(content + at), avail, &c, &used) != 0) {
      c = UTF8_REPLACEMENT;  // cut off by an escape or the end of the block
      used = avail;
    }
    if (used == 0 || used > avail) used = avail;
    if (c == 0) {
      if (n > 0) break;
      raw(content + at, used);  // a NUL goes out as it is
      return at + used;
    }
    wide[n] = c;
    at += used;
    ends[n++] = at;
  }
  wide[n] = 0;
  uint8_t out[TESTPRINT_BUFFER_SIZE];
  uint16_t len = 0;
  const uint16_t taken = print_UCS2_to_buffer(wide, out, TESTPRINT_BUFFER_SIZE, &len);
  raw(out, len);
  return taken ? ends[taken - 1] : ends[0];
}

// ---- Action-list items ------------------------------------------------------

// The sign goes in front of the whole amount, so that -0.50 keeps it.
void print_amount(const char *lead, int32_t hundredths) {
  const int64_t magnitude = hundredths < 0 ? -int64_t{hundredths} : int64_t{hundredths};
  textf("%s%s%ld.%02ld", lead, hundredths < 0 ? "-" : "", static_cast<long>(magnitude / 100),
        static_cast<long>(magnitude % 100));
}

void print_ext_prereq(const uint8_t *data, uint16_t bytes, uint8_t code) {
  raw("<");
  if (code == erDayOfWeek && bytes >= 1) {
    char letters[] = "SMTWTFS";
    for (int d = 0; d < 7; ++d)
      if (!(data[0] & (1u << d))) letters[d] = '-';
    textf("%s %s", prntext(79), letters);
  } else if (code == erValue && bytes >= 8) {
    const auto from = static_cast<int32_t>(get_le32(data));
    const auto to = static_cast<int32_t>(get_le32(data + 4));
    textf("%s ", prntext(77));
    print_amount("", from);
    if (to != 0) print_amount(" ", to);
  } else if (code == erTimeOfDay && bytes >= 4) {
    const uint16_t start = get_le16(data), end = get_le16(data + 2);
    textf("%s %d:%02d-%d:%02d", prntext(73), start / 60, start % 60, end / 60, end % 60);
  }
  raw(">");
}

// One item; false when it ends the listing.
bool print_item(const uint8_t *item, const uint8_t *end) {
  const uint8_t code = item[0];
  if (code == taRejectStats || code > taOr) return false;
  if (trigaction_itemsize(item, end) == 0) return false;  // runs past its list
  switch (code) {
    case taBeforeBlock:
    case taOverBlock:
    case taAfterBlock: {
      const uint16_t id = get_le16(item + 1);
      if (item[3])
        textf("[%s %d(%s)]", prntext(71), id, name_of(statnames, item[3]));
      else
        textf("[%s %d]", prntext(71), id);
      break;
    }
    case taPreReq:
    case taNotPreReq: {
      const uint16_t id = get_le16(item + 1);
      const uint8_t count = item[3];
      const bool shown = code == taPreReq ? count >= 2 : count != 0;
      const char *word = prntext(code == taPreReq ? 70 : 72);
      if (shown)
        textf("[%s %d(%d)]", word, id, count);
      else
        textf("[%s %d]", word, id);
      break;
    }
    case taSpecialAction:
      textf("<%s>", name_of(actnames, item[1]));
      break;
    case taExtAction: {
      const uint16_t bytes = get_le16(item + 1);
      textf("[%s:", prntext(75));
      if (item[3] == eaQtyTransfer && bytes >= 2) textf("%s->%d", prntext(76), get_le16(item + TA_EXT_HEADER_SIZE));
      raw("]");
      break;
    }
    case taExtPrereq:
      print_ext_prereq(item + TA_EXT_HEADER_SIZE, get_le16(item + 1), item[3]);
      break;
    case taOr:
      textf("<%s>", prntext(74));
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace

// ---- Sections ---------------------------------------------------------------

void PrintBytes(uint8_t port, const uint8_t *src, uint16_t len) {
  for (uint16_t i = 0; src && i < len; ++i) PutChar(port, src[i]);
}

uint16_t print_UCS2_to_buffer(const xwchar_t *src, uint8_t *dest, uint16_t max, uint16_t *len) {
  PRINTERSTATE saved;
  ctrlGetOutputPrinterState(&saved);
  uint8_t restore[RESTORE_ROOM];
  uint16_t used = 0;
  uint16_t taken = 0;
  for (; src && src[taken]; ++taken) {
    uint8_t chars[CHAR_ROOM];
    uint16_t chars_len = 0;
    uint16_t page = CTRL_NO_CHANGE, region = CTRL_NO_CHANGE;
    uint8_t flags = 0;
    char_translate(src[taken], chars, &chars_len, CHAR_ROOM, &page, &region, &flags);
    PRINTERSTATE before, after;
    ctrlGetOutputPrinterState(&before);
    uint8_t piece[FORMAT_ROOM];
    uint16_t piece_len = 0;
    ctrlFormatOutput(piece, &piece_len, FORMAT_ROOM, chars, chars_len, page, region, flags);
    ctrlGetOutputPrinterState(&after);
    // Room is kept for switching back from where this character leaves the printer.
    uint16_t restore_len = 0;
    ctrlRestorePrinter(&saved, restore, &restore_len, RESTORE_ROOM);
    ctrlSetOutputPrinterState(&after);
    if (uint32_t{used} + piece_len + restore_len > max) {
      ctrlSetOutputPrinterState(&before);
      break;
    }
    std::memcpy(dest + used, piece, piece_len);
    used = static_cast<uint16_t>(used + piece_len);
  }
  uint16_t restore_len = 0;
  ctrlRestorePrinter(&saved, restore, &restore_len, RESTORE_ROOM);
  if (uint32_t{used} + restore_len <= max) {
    std::memcpy(dest + used, restore, restore_len);
    used = static_cast<uint16_t>(used + restore_len);
  }
  ctrlSetOutputPrinterState(&saved);
  if (len) *len = used;
  return taken;
}

void printSetupTitle() {
  logger_log(LOG_TEST, nullptr, 0);
  logger_log(LOG_TEST, nullptr, 0);
  textf("\r\n********** %s *********\r\n", prntext(1));
  raw(PRODUCT_LINE);
  textf("%s %u.%u.%u\r\n", prntext(2), ver_software.major, ver_software.minor, ver_software.patch);
  rawf("Tavoly ID: %012lu\r\n", slave_id());
  char id[16];
  xprint_snf(id, sizeof id, "%lu", slave_id());
  textf("%s %s\r\n", prntext(66), id);
  textf("%s\r\n", prntext(secondary_slave() ? 236 : 235));
  if (!rtc_is_valid()) textf("%s\r\n", prntext(6));
  const char *printer = find_param("_printer");
  rawf("%s %ld %s\r\n", prntext(65), std::strtoul(config_id(), nullptr, 10), printer ? printer : "???");
}

void printSetupHeader(int, int, int, int) {
  textf("%s: ", prntext(32));
  ucs2_line(config->prodLayout, LAYOUT_ROOM);
  crlf();
  rawf("OPT: %04X\r\n", config->parseOpts);
  if (config->parseOpts & PARSE_SMART_CUT) {
    rawf("Smartcut: Min [%d] Trig ", config->smartcutmin);
    const uint8_t count = config->smartcuttrig[0] < sizeof config->smartcuttrig ? config->smartcuttrig[0]
                                                                               : sizeof config->smartcuttrig - 1;
    for (uint8_t i = 1; i <= count; ++i) {
      const uint8_t c = config->smartcuttrig[i];
      if (c >= 0x20 && c <= 0x7F)
        rawf("%c", c);
      else
        rawf("[%02X]", c);
    }
    crlf();
  }
  textf("%s %s\r\n", prntext(182), prntext((config->parseOpts & PARSE_SUPPRESSED_MODE) ? 45 : 183));
  textf("%s: %s\r\n", prntext(29), reinterpret_cast<const char *>(config->scanner_prefix));
  textf("        - %s:", prntext(37));
  ucs2_line(config->scanner_formats, TESTPRINT_BUFFER_SIZE);
  crlf();
  textf("        - %s:", prntext(238));
  ucs2_line(config->activewindowexp, TESTPRINT_BUFFER_SIZE);
  crlf();
  section("\r\n%s-- %s\r\n", 58);
  rtc_t t;
  rtc_utctime(&t);
  clock_line(60, t);
  rtc_localtime(&t);
  clock_line(3, t);
  crlf();
}

void printDiagsHeader() {
  textf("%s: %04x\r\n", prntext(30), logger_get_flags());
  textf("%s: %dms\r\n", prntext(31), config->timeTrig);
  textf("%s: %d [%d]\r\n", prntext(33), config->headgap, config->teargap);
  textf("%s: %d\r\n", prntext(34), config->lineTerm);
  textf("%s: %s\r\n", prntext(29), reinterpret_cast<const char *>(config->scanner_prefix));
  textf("        - %s:", prntext(37));
  ucs2_line(config->scanner_formats, TESTPRINT_BUFFER_SIZE);
  crlf();
  textf("%s : %s\r\n", prntext(237), app_upgrade_status());
}

void printErrorLog(bool force) {
  const char *message = nullptr;
  rtc_t t;
  if (!logger_get_error(0, nullptr, nullptr) && !force) return;
  section("\r\n%s-- %s\r\n", 214);
  for (int i = 0; logger_get_error(i, &message, &t); ++i)
    textf("%d/%02d/%02d  %d:%02d:%02d  %s\r\n", t.mday, t.mon, t.year, t.hour, t.min, t.sec, message ? message : "");
  crlf();
}

void printBlockHdr(const uint8_t *block) {
  datablock_view v;
  if (!datablock_read(block, &v) || v.id < 1 || v.id > 0xFFFE) return;
  textf("\r\n****** %s %d   %s %ld ******\r\n", prntext(40), v.id, prntext(41), v.tag);
  vendor_product(get_le16(block + DATABLOCK_VENDOR_OFFSET), get_le16(block + DATABLOCK_PRODUCT_OFFSET));
  const uint8_t kind = v.flags & BLOCK_KIND_MASK;
  if (kind == BLOCK_KIND_REDEEM_SHOWN) textf("%s\r\n", prntext(50));
  if (kind == boDataKindRenderImage) textf("%s\r\n", prntext(240));
  if (kind == boDataKindRenderText) textf("%s\r\n", prntext(239));
  if (v.flags & (BLOCK_SHOW_SIZE | BLOCK_ESCAPED)) textf("%ld %s\r\n", v.content_size, prntext(51));
  const GUID_REC guid = get_guid(v.id);
  textf("%s: %s\r\n", prntext(212), guid.guid);
}

bool testprintBlock(const uint8_t *block, uint32_t *progress, uint8_t testlevel) {
  datablock_view v;
  if (!progress || !datablock_read(block, &v)) return true;
  if (*progress == 0) {
    if (PrinterTxBytes(PRMPORT) != 0) return false;
    printBlockHdr(block);
    ctrlGetOutputPrinterState(&block_state);
    const uint8_t kind = v.flags & BLOCK_KIND_MASK;
    if (kind == boDataKindRenderImage || kind == boDataKindRenderText || (v.flags & BLOCK_SHOW_SIZE) ||
        ((v.flags & BLOCK_ESCAPED) && testlevel != TP_LEVEL_CONFIG))
      return true;
    raw_view(v.description, v.descsize);
    crlf();
    if (v.flags & BLOCK_DOWNLOAD) return true;
    if (!(v.flags & BLOCK_ESCAPED)) {
      raw_view(v.content, v.content_size);
      restore_block_state();
      return true;
    }
    *progress = 1;  // the content's offset + 1
    return false;
  }
  for (int step = 0; step < ESCAPE_STEPS_PER_PASS; ++step) {
    if (!queue_flush() || OutputFree(PRMPORT) <= TESTPRINT_ESCAPE_MIN_FREE) return false;
    const uint32_t pos = *progress - 1;
    if (pos >= v.content_size) {
      restore_block_state();
      return true;
    }
    *progress = show_escape_part(v.content, v.content_size, pos) + 1;
  }
  return false;
}

bool printTriggerPrereqs(const triggerrec_t &t) {
  if (!prereqs_started) {
    prereqs_started = true;
    prereq_offset = 0;
    if (t.options & TRIG_OPT_LOYALTY) textf("[%s]\r\n", prntext(78));
    if (t.options & TRIG_OPT_NOT_DUPLICATE) textf("[%s]\r\n", prntext(169));
  }
  const uint8_t *items = trigactions_items(t.actions);
  const uint8_t *end = items + trigactions_bytes(t.actions);
  const uint8_t *item = items + prereq_offset;
  while (item < end) {
    if (queue_size() > QUEUE_SOFT_LIMIT) {
      prereq_offset = static_cast<uint32_t>(item - items);
      return false;
    }
    if (!print_item(item, end)) {
      prereqs_started = false;
      return true;
    }
    item += trigaction_itemsize(item, end);
  }
  crlf();
  prereqs_started = false;
  return true;
}

bool printTrigger(const triggerrec_t &t) {
  if (trigger_phase == 0) {
    textf("****** %s %d  %s %ld ******\r\n", prntext(44), t.id, prntext(41), t.tag);
    if (t.kind == tktimeout) {
      textf("%s\r\n", prntext(31));
    } else if (t.kind == tkline) {
      if (t.sincetrigger)
        textf("%s: %d (%d)\r\n", prntext(49), t.linenum, t.sincetrigger);
      else
        textf("%s: %d\r\n", prntext(49), t.linenum);
    } else if (t.kind >= tktext && t.kind <= tknimbrel) {
      textf("%s: ", prntext(kindnames[t.kind - tktext]));
      xwchar_t text[UINT8_MAX + 1];
      for (uint16_t i = 0; i < t.searchchars; ++i) text[i] = get_le16(t.searchtext + 2u * i);
      text[t.searchchars] = 0;
      ucs2_line(text, TESTPRINT_BUFFER_SIZE);
      crlf();
    } else {
      textf("Kind %s: %d\r\n", prntext(89), t.kind);
    }
    trigger_phase = 1;
    prereqs_started = false;
  }
  if (trigger_phase == 1) {
    if (!printTriggerPrereqs(t)) return false;
    trigger_phase = 2;
  }
  if (t.referid) textf("%s: %d\r\n", prntext(48), t.referid);
  if (t.options & TRIG_OPT_PRODUCT) textf("*%s*\r\n", prntext(43));
  if (t.options & TRIG_OPT_VOUCHER) textf("*%s*\r\n", prntext(186));
  if (t.options & TRIG_OPT_PASSTHROUGH) textf("*%s*\r\n", prntext(181));
  vendor_product(static_cast<uint16_t>(t.vendor), static_cast<uint16_t>(t.product));
  trigger_phase = 0;
  return true;
}

void report_callback(void *ud, int status, object_t *graph) {
  if (reinterpret_cast<uintptr_t>(ud) != report_generation) return;
  if (status == REPORT_SUCCESS && report_pending) {
    report_ok = true;
    if (object_is_type(graph, OBJ_TYPE_STRING))
      keep_report(object_get_string(graph), object_get_string_len(graph));
    else if (object_is_type(graph, OBJ_TYPE_BLOB))
      keep_report(object_get_blob(graph), object_get_blob_len(graph));
    else
      free_report();
  }
  report_pending = false;
}

void initTest(uint8_t printtype) {
  queue_reset();
  free_report();
  trigger_at = nullptr;
  trigger_phase = 0;
  block_at = nullptr;
  dumpcount = 0;
  download_announced = false;
  download_block = nullptr;
  printSetupTitle();
  if (printtype == TP_LEVEL_DIAGS) printDiagsHeader();
  if (printtype == TP_LEVEL_ERRORS) printErrorLog(true);
  if (printtype == TP_LEVEL_SETUP) {
    printSetupHeader(0, 0, 0, 0);
    printErrorLog(false);
  }
  level = printtype;
  state = tsprintreport;
  report_ok = false;
  ++report_generation;
  report_pending = true;  // the answer may come before report_request returns
  if (report_request(report_callback, reinterpret_cast<void *>(report_generation)) != 0) report_pending = false;
}

bool pollTest() {
  if (!queue_flush()) return false;
  if (report_data && state != tsprintreport) free_report();  // it has been printed
  switch (state) {
    case tsprintreport:
      if (report_pending) return false;
      section("%s-- %s\r\n", 54);
      if (!report_ok)
        textf("%s", prntext(61));
      else if (!report_data)
        textf("%s", prntext(62));
      else
        queue_add(SEG_TEXT_VIEW, report_data, report_len);
      crlf();
      if (level == TP_LEVEL_SITE || level == TP_LEVEL_DIAGS || level == TP_LEVEL_ERRORS)
        state = tstestcut;
      else if (level == TP_LEVEL_SETUP)
        state = tsprinttables;
      else if (level == TP_LEVEL_DOWNLOAD)
        state = tsdumpdownloadtest;
      else
        start_triggers();
      return false;
    case tsprinttriggers: {
      if (!OutputEmpty(PRMPORT)) return false;
      triggerrec_t t;
      if (trigger_at && trigger_read(trigger_at, &t)) {
        if (printTrigger(t)) trigger_at = nexttrigger(trigger_at);
        return false;
      }
      if (level == TP_LEVEL_CONFIG || level == TP_LEVEL_DOWNLOAD)
        state = tsdumpdownloadtest;
      else
        start_blocks();
      return false;
    }
    case tsdumpdownloadtest: {
      if (PrinterTxBytes(PRMPORT) != 0 || !printerIsIdle()) return false;
      datablock_view v;
      if (!download_announced) {
        download_announced = true;
        download_block = findDownload();
        if (!datablock_read(download_block, &v)) {
          textf("******  %s ******\r\n", prntext(205));
          start_blocks();
          return false;
        }
        char desc[DOWNLOAD_DESC_MAX + 1] = {};
        std::memcpy(desc, v.description, v.descsize < DOWNLOAD_DESC_MAX ? v.descsize : DOWNLOAD_DESC_MAX);
        textf("******  %s %s %d ******\r\n%s\r\n", prntext(64), prntext(40), v.id, desc);
        return false;
      }
      // Its announcement has gone out: the pump sends the data.
      if (datablock_read(download_block, &v)) printerPrintBytes(PRMPORT, v.content, v.content_size);
      state = tsdumpdownloadtestwaitoutput;
      return false;
    }
    case tsdumpdownloadtestwaitoutput:
      if (!printerIsIdle() || PrinterTxBytes(PRMPORT) != 0) return false;
      download_time = timer_ticks();
      state = tsdumpdownloadtestwaitprogram;
      return false;
    case tsdumpdownloadtestwaitprogram:
      if (timer_elapsed(download_time) >= TESTPRINT_DOWNLOAD_SETTLE_MS) start_blocks();
      return false;
    case tsdumptest:
      if (!block_at) {
        state = tstestcut;
        return false;
      }
      if (testprintBlock(block_at, &dumpcount, level)) {
        block_at = nextblock(block_at);
        dumpcount = 0;
      }
      return false;
    case tsprinttables: {
      if (!OutputEmpty(PRMPORT)) return false;
      section("%s-- %s\r\n", 63);
      int i = 0;
      for (; tablename(i); ++i) {
        textf("    %s\r\n", tablename(i));
        textf("         %04x - %04x\r\n", tablerangestart(i), tablerangeend(i));
        if (tableflags(i) & TRANSLATE_JIS) textf("         JIS\r\n");
        if (tableflags(i) & TRANSLATE_SJIS) textf("         S-JIS\r\n");
      }
      if (i == 0) textf("   %s\r\n", prntext(110));
      crlf();
      if (level == TP_LEVEL_SETUP)
        state = tstestcut;
      else
        start_triggers();
      return false;
    }
    case tstestcut:
      if (!OutputEmpty(PRMPORT)) return false;
      printCut(PRMPORT);
      state = tscomplete;
      queue_reset();
      return true;
    case tscomplete:
    case tsdumpwaitoutput:
    case tsdumpwaitprogram:
      return true;
  }
  return true;
}

teststates testprint_state() { return state; }

void testprint_terminate() {
  queue_reset();
  free_report();
  state = tscomplete;
}
