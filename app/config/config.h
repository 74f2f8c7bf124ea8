// The configuration loader: maps the receipt engine's files out of the
// mounted configuration image, owns the system configuration record and the
// configuration identifier. Files are read in place; every pointer handed out
// stays valid until the image is replaced, after which config_load runs again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/util/xwchar.h"

constexpr size_t CONFIG_RECORD_SIZE = 1647;  // the packed record of /system.rfs
constexpr size_t CONFIG_ID_TEXT_SIZE = 20;

// parseOpts bits
constexpr uint16_t PARSE_SMART_CUT = 0x0001;
constexpr uint16_t PARSE_SUPPRESSED_MODE = 0x0002;
constexpr uint16_t PARSE_PRODUCT_SCAN = 0x0010;
constexpr uint16_t PARSE_DUPLICATE_BY_TEXT = 0x0020;
constexpr uint16_t PARSE_DOCUMENT_MODE = 0x0080;
constexpr uint16_t PARSE_DISCOUNT_FIELD_MASK = 0x0300;

// The system configuration record, taken field by field from its packed
// little-endian form. Every text field ends in a NUL inside its array.
struct config_t {
  uint8_t lineTerm;
  uint16_t timeTrig;
  uint8_t flowPolicy;
  uint16_t switches;
  uint8_t killVps;
  uint16_t parseOpts;
  uint8_t decimal;
  uint8_t thou;
  uint8_t copies;
  int16_t timezone;
  xwchar_t dummy[64];
  xwchar_t stockfield[10];
  xwchar_t descfield[10];
  xwchar_t amountfield[10];
  xwchar_t quantityfield[10];
  uint8_t headgap;
  uint8_t scanner_prefix[10];
  xwchar_t scanner_formats[64];
  uint16_t journal_prod;
  uint16_t journal_vend;
  xwchar_t prodLayout[512];
  uint8_t teargap;
  uint8_t smartcuttrig[128];  // byte 0: count (at most 127), then the trigger bytes
  uint8_t smartcutmin;
  xwchar_t activewindowexp[64];
};

extern const config_t *config;  // the record in force: /system.rfs or the defaults
extern const config_t default_config;

void config_init();
void config_load();
const char *config_id();
// Counts config_load calls: what was prepared from the tables belongs to
// the load it was made after (a new image may reuse the old one's memory).
uint32_t config_generation();

// Whether an image that is not mounted yet holds tables the receipt engine
// can read the stream with: no record of its control tables (either role's)
// fixes a sequence longer than a collector holds. Logs each record that
// does, naming its table, its place, its code and the field; an image
// refused here is refused as any invalid image is. A record whose status
// request, fake answer or replacement only the status-poll queue cannot
// hold does not refuse it: loading the table logs it as left out.
bool config_check_image(const void *image, uint32_t len);

// Tables of the image with their lengths; a missing file reads as an empty
// table (a zero end marker) of length 0.
const uint8_t *config_ctrl();
uint32_t config_ctrlsize();
const uint8_t *config_datablks();
uint32_t config_datablks_size();
const uint8_t *config_trigger();
uint32_t config_trigger_size();

// Reads the byte replacements of /filter.rfs, pairs back to back ([u8 n]
// [n match bytes][u8 m][m replacement bytes]), and hands each pair to
// `take` in file order (the receipt filter passes the pre-parser's
// pp_set_filter).
using config_filter_pair_f = bool (*)(const uint8_t *match, int match_len, const uint8_t *replace, int replace_len);
void config_load_pp_filter(config_filter_pair_f take);

// The record's fields from its packed form; `p` holds CONFIG_RECORD_SIZE bytes.
void config_parse_record(const uint8_t *p, config_t *out);
