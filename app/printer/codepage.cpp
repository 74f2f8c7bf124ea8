#include "app/printer/codepage.h"

#include <cstddef>
#include <cstring>

#include "app/printer/ctrl.h"
#include "app/road/gizmoio.h"
#include "bsp/byteorder.h"
#include "bsp/romfs.h"

namespace {

enum table_kind : uint8_t { MAP_TABLE = 0, CHAR_TABLE = 1 };

// Map table header.
constexpr uint32_t MAP_REGION = 0;
constexpr uint32_t MAP_PAGE = 2;
constexpr uint32_t MAP_START = 4;
constexpr uint32_t MAP_END = 6;
constexpr uint32_t MAP_FLAGS = 10;
constexpr uint32_t MAP_ENTRIES = 12;
constexpr uint16_t MAP_JIS = 0x0001;
constexpr uint16_t MAP_SJIS = 0x0002;
constexpr uint16_t ANY = 0xFFFF;

// Character table header.
constexpr uint32_t CHAR_START = 0;
constexpr uint32_t CHAR_END = 2;
constexpr uint32_t CHAR_FORMAT = 4;
constexpr uint32_t CHAR_ENTRIES = 5;
enum char_form : uint8_t { REGION_FORM = 0, PAGE_FORM = 1, TWO_BYTE_FORM = 2 };

constexpr xwchar_t UNKNOWN = '?';

struct table_t {
  const char *name;
  romfs_data_t data;
  table_kind kind;
};

table_t tables[CODEPAGE_MAX_TABLES];
int table_count;
uint32_t table_generation = 1;  // bumped whenever the list is rebuilt

// The byte table and what it was built for: the table list and the
// POS-side state, whose four mode fields lead the state record and are
// read as one word, so that the check made for every run of text is a few
// compares.
static_assert(offsetof(PRINTERSTATE, jisenabled) == 0 && offsetof(PRINTERSTATE, jisshift) == 1 &&
              offsetof(PRINTERSTATE, page) == 2 && offsetof(PRINTERSTATE, region) == 3);
struct byte_table_key {
  uint32_t generation;
  uint32_t mode;
  const PRINTERSTATE *state;
  bool operator==(const byte_table_key &) const = default;
};
byte_table_key key_now() {
  uint32_t mode;
  std::memcpy(&mode, p_in, sizeof mode);
  return {table_generation, mode, p_in};
}
uint32_t byte_table[256];
byte_table_key byte_table_built{};  // generation 0: never built
uint32_t run_table[256];
byte_table_key run_table_built{};
uint8_t run_table_line_end;
const char *map_prefix = "/um_";
const char *char_prefix = "/uc_";

bool starts_with(const char *name, const char *prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

int add_table(const char *name, const romfs_data_t *data) {
  if (table_count >= CODEPAGE_MAX_TABLES) return 0;
  if (starts_with(name, map_prefix))
    tables[table_count++] = {name, *data, MAP_TABLE};
  else if (starts_with(name, char_prefix))
    tables[table_count++] = {name, *data, CHAR_TABLE};
  return 0;
}

const uint8_t *bytes(const table_t &t) { return static_cast<const uint8_t *>(t.data.ptr); }

// A table too short for its header takes no part.
bool has_header(const table_t &t) { return t.data.len >= (t.kind == MAP_TABLE ? MAP_ENTRIES : CHAR_ENTRIES); }

// The two bytes of entry `index`; an entry past the end of the file reads as zeros.
const uint8_t *entry(const table_t &t, uint32_t first, uint32_t index) {
  static const uint8_t zeros[2] = {};
  uint64_t at = first + uint64_t{index} * 2;
  return at + 2 <= t.data.len ? bytes(t) + at : zeros;
}

enum lead_class : uint8_t { SINGLE, JIS_LEAD, SJIS_LEAD };

lead_class classify(uint8_t first) {
  if (!p_in->jisenabled) return SINGLE;
  if (p_in->jisshift) return (first >= 0x81 && first <= 0x9F) || (first >= 0xE0 && first <= 0xEF) ? SJIS_LEAD : SINGLE;
  return first >= 0x21 && first <= 0x7E ? JIS_LEAD : SINGLE;
}

bool map_applies(const table_t &t, lead_class cls) {
  if (t.kind != MAP_TABLE || !has_header(t)) return false;
  const uint8_t *p = bytes(t);
  uint16_t flags = get_le16(p + MAP_FLAGS);
  bool class_fits = cls == SJIS_LEAD ? (flags & MAP_SJIS) : cls == JIS_LEAD ? (flags & MAP_JIS) : !(flags & (MAP_JIS | MAP_SJIS));
  uint16_t region = get_le16(p + MAP_REGION);
  uint16_t page = get_le16(p + MAP_PAGE);
  return class_fits && (region == p_in->region || region == ANY) && (page == p_in->page || page == ANY);
}

// A header field of table i: `map_at` in a map table, `char_at` in a character table.
uint16_t table_field(int i, uint32_t map_at, uint32_t char_at) {
  if (i < 0 || i >= table_count || !has_header(tables[i])) return 0;
  const table_t &t = tables[i];
  return get_le16(bytes(t) + (t.kind == MAP_TABLE ? map_at : char_at));
}

// Only a table of two-byte codes (a range above 0xFF) has lead bytes: for a
// single-byte table the high bytes of its range are both 0, and a NUL must
// not wait for a second byte.
bool translate(const uint8_t *key, uint16_t len, xwchar_t *unicode) {
  *unicode = UNKNOWN;
  if (!key || len == 0) return true;
  const uint8_t first = key[0];
  const lead_class cls = classify(first);
  for (int i = 0; i < table_count; ++i) {
    const table_t &t = tables[i];
    if (!map_applies(t, cls)) continue;
    const uint16_t start = get_le16(bytes(t) + MAP_START);
    const uint16_t end = get_le16(bytes(t) + MAP_END);
    const bool lead = start > 0xFF && first >= (start >> 8) && first <= (end >> 8);
    if (len == 1) {
      if (first >= start && first <= end) {
        uint16_t v = get_le16(entry(t, MAP_ENTRIES, first - start));
        *unicode = v ? v : first;
        return true;
      }
      if (lead) return false;
      continue;
    }
    if (!lead) continue;
    const uint16_t code = static_cast<uint16_t>(first << 8 | key[1]);
    if (code >= start && code <= end) {
      uint16_t v = get_le16(entry(t, MAP_ENTRIES, code - start));
      if (v) *unicode = v;
    }
    return true;
  }
  *unicode = first;
  return true;
}

}  // namespace

void init_conversion_tables() {
  bool aux = secondary_slave();
  map_prefix = aux ? "/aux_um" : "/um_";
  char_prefix = aux ? "/aux_uc" : "/uc_";
  table_count = 0;
  ++table_generation;
  romfs_traverse(add_table);
}

void codepage_cleanup() {
  for (table_t &t : tables) t = table_t{};
  table_count = 0;
  table_generation = 1;
  byte_table_built = run_table_built = byte_table_key{};
  run_table_line_end = 0;
  map_prefix = "/um_";
  char_prefix = "/uc_";
}

const uint32_t *codepage_byte_table() {
  const byte_table_key key = key_now();
  if (key == byte_table_built) return byte_table;
  for (int c = 0; c < 256; ++c) {
    const uint8_t b = static_cast<uint8_t>(c);
    xwchar_t unicode;
    byte_table[c] = translate(&b, 1, &unicode) ? unicode : CODEPAGE_LEAD;
  }
  byte_table_built = key;
  return byte_table;
}

// Built from the byte table of the same key, so a run table of the key in
// force is good whatever the byte table holds now.
const uint32_t *codepage_run_table(uint8_t line_end) {
  if (run_table_line_end == line_end && key_now() == run_table_built) return run_table;
  const uint32_t *bytes = codepage_byte_table();
  constexpr int space = 0x20;
  for (int c = 0; c < 256; ++c) run_table[c] = c < space || c == line_end ? CODEPAGE_STOP : bytes[c];
  run_table_built = byte_table_built;
  run_table_line_end = line_end;
  return run_table;
}

// A single byte is read from the byte table while that holds the tables and
// state in force (runs of text keep it built) instead of walking the tables.
bool unicode_translate(const uint8_t *key, uint16_t len, xwchar_t *unicode) {
  if (len == 1 && key && key_now() == byte_table_built) {
    const uint32_t c = byte_table[key[0]];
    *unicode = c == CODEPAGE_LEAD ? UNKNOWN : static_cast<xwchar_t>(c);
    return c != CODEPAGE_LEAD;
  }
  return translate(key, len, unicode);
}

// `maxlen` is not read: every caller has room for two bytes.
void char_translate(xwchar_t unicode, uint8_t *chars, uint16_t *len, uint16_t, uint16_t *page, uint16_t *region,
                    uint8_t *flags) {
  *page = CTRL_NO_CHANGE;
  *region = CTRL_NO_CHANGE;
  *flags = 0;
  for (int i = 0; i < table_count; ++i) {
    const table_t &t = tables[i];
    if (t.kind != CHAR_TABLE || !has_header(t)) continue;
    const uint8_t *p = bytes(t);
    const uint16_t start = get_le16(p + CHAR_START);
    const uint16_t end = get_le16(p + CHAR_END);
    if (unicode < start || unicode > end) continue;
    const uint8_t format = p[CHAR_FORMAT];
    const uint8_t *e = entry(t, CHAR_ENTRIES, unicode - start);
    const uint8_t form = format & 0x0F;
    if ((form == PAGE_FORM || form == REGION_FORM) && e[1]) {
      chars[0] = e[1];
      *len = 1;
      *(form == PAGE_FORM ? page : region) = e[0];
    } else if (form == TWO_BYTE_FORM && e[1]) {
      chars[0] = e[0];
      chars[1] = e[1];
      *len = 2;
    } else if (form == TWO_BYTE_FORM && e[0]) {
      chars[0] = e[0];
      *len = 1;
    } else {
      continue;
    }
    *flags = static_cast<uint8_t>(format >> 4);
    return;
  }
  chars[0] = unicode < 128 ? static_cast<uint8_t>(unicode) : static_cast<uint8_t>(UNKNOWN);
  *len = 1;
}

const char *tablename(int i) { return i >= 0 && i < table_count ? tables[i].name : nullptr; }

uint16_t tablerangestart(int i) { return table_field(i, MAP_START, CHAR_START); }
uint16_t tablerangeend(int i) { return table_field(i, MAP_END, CHAR_END); }

uint16_t tableflags(int i) {
  if (i < 0 || i >= table_count || !has_header(tables[i])) return 0;
  const table_t &t = tables[i];
  return t.kind == MAP_TABLE ? bytes(t)[MAP_FLAGS] : bytes(t)[CHAR_FORMAT] >> 4;
}
