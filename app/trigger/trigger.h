// The trigger engine: the trigger table of the configuration image, walked
// record by record, and the matchers that decide which trigger fires on a
// receipt line, a product, a time-out, an event or an input. Each matcher
// call hands out the next trigger that fires and records the firing in the
// fired-trigger table (app/trigger/trigfired.h).
//
// Records are read in place from the mapped table, field by field; a record
// or action list that would run past the mapped file, or a kind outside
// 1..14, ends the walk.
#pragma once

#include <cstdint>

#include "app/receipt/parser.h"
#include "app/trigger/trigactions.h"
#include "app/util/buffer.h"

enum triggerkinds : uint8_t {
  tknone = 0,
  tktimeout = 1,
  tkline = 2,
  tktext = 3,
  tkvoucherscan = 4,
  tkloyaltyscan = 5,
  tkloyaltykbd = 6,
  tkvoucherkbd = 7,
  tkloyaltymag = 8,
  tkgeneralscan = 9,
  tkgeneralmag = 10,
  tkgeneralkbd = 11,
  tkevent = 12,
  tkresolved = 13,
  tknimbrel = 14,
};
constexpr uint8_t TRIGGER_KIND_MAX = tknimbrel;
constexpr uint8_t TRIGGER_END_MARK = 0xFF;  // like tknone, ends the table

// options bits
constexpr uint16_t TRIG_OPT_ONCE = 0x0001;          // text: once per receipt
constexpr uint16_t TRIG_OPT_BLANK_OR_PRODUCTS = 0x0002;  // line: blank line only; text: products held
constexpr uint16_t TRIG_OPT_PRODUCT = 0x0010;
constexpr uint16_t TRIG_OPT_SUPPRESSED = 0x0040;
constexpr uint16_t TRIG_OPT_PASSTHROUGH = 0x0080;
constexpr uint16_t TRIG_OPT_VOUCHER = 0x0100;
constexpr uint16_t TRIG_OPT_ALL_COPIES = 0x0200;
constexpr uint16_t TRIG_OPT_STOCK_FIELD = 0x1000;
constexpr uint16_t TRIG_OPT_NOT_DUPLICATE = 0x2000;
constexpr uint16_t TRIG_OPT_AFTER_SEPARATOR = 0x4000;
constexpr uint16_t TRIG_OPT_AFTER_BLANK = 0x8000;
constexpr uint16_t TRIG_OPT_POSITION = TRIG_OPT_AFTER_SEPARATOR | TRIG_OPT_AFTER_BLANK;

// triggerrec: fixed head, then trigdata by kind, then the action list.
constexpr uint32_t TRIG_KIND_OFFSET = 0;
constexpr uint32_t TRIG_ID_OFFSET = 1;
constexpr uint32_t TRIG_TAG_OFFSET = 3;
constexpr uint32_t TRIG_VALIDFROM_OFFSET = 7;
constexpr uint32_t TRIG_VALIDTO_OFFSET = 11;
constexpr uint32_t TRIG_PRODUCT_OFFSET = 15;
constexpr uint32_t TRIG_VENDOR_OFFSET = 17;
constexpr uint32_t TRIG_OPTIONS_OFFSET = 19;
constexpr uint32_t TRIG_SWITCHES_OFFSET = 21;
constexpr uint32_t TRIG_REFERID_OFFSET = 23;
constexpr uint32_t TRIG_DATA_OFFSET = 25;
constexpr uint32_t TRIG_LINE_DATA_SIZE = 4;    // linenum u16, sincetrigger u16
constexpr uint32_t TRIG_SEARCH_HEAD_SIZE = 1;  // searchchars u8, then UCS-2 characters

// Special positions the filter passes as linesfromcut, and the line numbers
// that stand for them.
constexpr int TRIG_LINE_SPECIAL_A = -1;
constexpr int TRIG_LINE_SPECIAL_B = -2;
constexpr int TRIG_LINE_SPECIAL_BASE = 1000;  // -1 -> 999, -2 -> 998

// datakind of checklinetriggers
constexpr int TRIG_DATA_LINE = 0;
constexpr int TRIG_DATA_FEEDBACK = 48;
constexpr int TRIG_DATA_EVENT = 56;

constexpr xwchar_t TRIG_PATTERN_MARK = 0x60;  // a search text starting with ` is a pattern list
constexpr int TRIG_PARSEBUFF_SIZE = 256;
constexpr int TRIG_COPIES_MAX = 255;

// One record read from the table.
struct triggerrec_t {
  const uint8_t *rec;
  uint8_t kind;
  uint16_t id;
  uint32_t tag;
  uint32_t validfrom;
  uint32_t validto;
  int16_t product;
  int16_t vendor;
  uint16_t options;
  uint16_t switches;
  uint16_t referid;
  uint16_t linenum;       // kind 2
  uint16_t sincetrigger;  // kind 2
  uint8_t searchchars;    // kinds 3..14
  const uint8_t *searchtext;  // searchchars UCS-2 characters, little-endian
  const uint8_t *actions;     // the trigactions list
  uint32_t size;
};

void trigger_init();
// Frees what trigger_init prepared from the table.
void trigger_release();

// False when rec is not a whole record of a valid kind inside the loaded table.
bool trigger_read(const uint8_t *rec, triggerrec_t *out);
const uint8_t *triggeractions(const uint8_t *rec);  // null for an invalid record
int memtriggersize(const uint8_t *rec);            // -1 for an invalid record
const uint8_t *nexttrigger(const uint8_t *rec);     // null: the first record; null at the end
const uint8_t *trigger_find(uint16_t id);           // the first record with that id
bool trigger_is_async(uint8_t kind);

// Each matcher starts at *walk (set it to nexttrigger(nullptr)), advances it
// and returns 1 with the trigger that fires, or 0 at the end of the table.
int checklinetriggers(int linesfromcut, int textlines, wbuffer_t *line, const uint8_t **actions, int *copies,
                      const uint8_t **walk, bool firstCopy, bool isblank, RESULTREC *result,
                      const uint8_t **trigger, int datakind);
int checkproducttriggers(RESULTREC *product, int linesfromcut, int textlines, const uint8_t **actions, int *copies,
                         const uint8_t **walk, bool firstCopy, bool isblank, int qty, int32_t value,
                         const uint8_t **trigger);
int checktimertriggers(const uint8_t **trigger, const uint8_t **actions, int *copies, const uint8_t **walk,
                       bool firstCopy, uint16_t *id);
// The input matchers hand out the match position of a plain search text and
// whether it was a pattern (whose captures are then in result).
int checkscannerinput(wbuffer_t *input, bool resolved, const uint8_t **walk, RESULTREC *result,
                      const uint8_t **trigger, const uint8_t **actions, int *position, bool *expression);
int checknimbrelinput(wbuffer_t *input, const uint8_t **walk, RESULTREC *result, const uint8_t **trigger,
                      const uint8_t **actions, int *position, bool *expression);
int checkkeyboardinput(wbuffer_t *input, const uint8_t **walk, RESULTREC *result, const uint8_t **trigger,
                       const uint8_t **actions, int *position, bool *expression);
int checkmagcardinput(wbuffer_t *input, const uint8_t **walk, RESULTREC *result, const uint8_t **trigger,
                      const uint8_t **actions, int *position, bool *expression);
