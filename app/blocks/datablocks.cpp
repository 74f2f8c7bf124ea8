#include "app/blocks/datablocks.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/blocks/escape.h"
#include "app/config/config.h"
#include "app/road/gizmoio.h"
#include "app/util/saturate.h"
#include "app/util/utf8.h"
#include "app/value/fields.h"
#include "bsp/byteorder.h"
#include "bsp/heap.h"
#include "bsp/romfs.h"

namespace {

constexpr uint16_t END_ID = 0xFFFF;
constexpr uint32_t SIZE_KNOWN_AFTER = 12;  // bytes of a header that hold its size
constexpr int FIELD_VALUE_SIZE = 512;  // a keyboard block's field value
constexpr size_t GET_CENTS_MAX_CHARS = 9;
constexpr int RESULT_KEY_SIZE = 20;  // a field label as a table key, with its NUL

const char *params_file() { return secondary_slave() ? "/aux_params.rfs" : "/params.rfs"; }

bool block_valid(const uint8_t *header) {
  return get_le16(header + DATABLOCK_DESCSIZE_OFFSET) <= get_le32(header + DATABLOCK_SIZE_OFFSET);
}

// Walks the data-block table until `match` accepts a record. The walk ends
// at an id of 0 or 0xFFFF, at a header that does not fit in what is left of
// the file, and at a record whose data run past its end.
template <class Match>
const uint8_t *walk_blocks(Match match) {
  const uint8_t *table = config_datablks();
  const uint32_t len = config_datablks_size();
  uint32_t pos = 0;
  while (len - pos >= DATABLOCK_HEADER_SIZE) {
    const uint8_t *header = table + pos;
    const uint16_t id = get_le16(header + DATABLOCK_ID_OFFSET);
    const uint32_t size = get_le32(header + DATABLOCK_SIZE_OFFSET);
    if (id == 0 || id == END_ID || size > len - pos - DATABLOCK_HEADER_SIZE) break;
    if (block_valid(header) && match(header)) return header;
    pos += DATABLOCK_HEADER_SIZE + size;
  }
  return nullptr;
}

// A GUID record's text, cut to end inside its field.
GUID_REC read_guid(const uint8_t *record) {
  GUID_REC r{};
  r.id = get_le16(record);
  std::memcpy(r.guid, record + 2, GUID_TEXT_SIZE);
  r.guid[GUID_TEXT_SIZE - 1] = '\0';
  return r;
}

// Calls `visit` with each GUID record in order until it returns true or the
// table ends (a record with id 0, or the end of the file).
template <class Visit>
bool walk_guids(Visit visit) {
  romfs_data_t file;
  if (romfs_mmap("/guids.rfs", &file) != 0) return false;
  auto *bytes = static_cast<const uint8_t *>(file.ptr);
  for (uint32_t pos = 0, index = 0; file.len - pos >= GUID_REC_SIZE; pos += GUID_REC_SIZE, ++index) {
    GUID_REC r = read_guid(bytes + pos);
    if (r.id == 0) break;
    if (visit(r, index)) return true;
  }
  return false;
}

bool is_digit(xwchar_t c) { return c >= '0' && c <= '9'; }

int64_t add_digit(int64_t value, int digit) {
  value = value * 10 + digit;
  return value > INT32_MAX ? static_cast<int64_t>(INT32_MAX) + 1 : value;  // held just past the range
}

}  // namespace

const GUID_REC NO_GUID = {0, "--------"};

const uint8_t *findblock(uint16_t id) {
  if (id == 0) return nullptr;
  return walk_blocks([id](const uint8_t *h) { return get_le16(h + DATABLOCK_ID_OFFSET) == id; });
}

const uint8_t *findDownload() {
  return walk_blocks([](const uint8_t *h) { return (h[DATABLOCK_FLAGS_OFFSET] & BLOCK_DOWNLOAD) != 0; });
}

const uint8_t *nextblock(const uint8_t *header) {
  return walk_blocks([header](const uint8_t *h) { return !header || h > header; });
}

uint32_t blockTag(uint16_t id) {
  const uint8_t *h = findblock(id);
  return h ? get_le32(h + DATABLOCK_TAG_OFFSET) : 0;
}

uint32_t datablocksize(const uint8_t *buffer, uint32_t available) {
  if (!buffer || available < SIZE_KNOWN_AFTER) return 0;
  uint64_t total = uint64_t{DATABLOCK_HEADER_SIZE} + get_le32(buffer + DATABLOCK_SIZE_OFFSET);
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

bool datablock_read(const uint8_t *h, datablock_view *v) {
  if (!h || !v || !block_valid(h)) return false;
  v->id = get_le16(h + DATABLOCK_ID_OFFSET);
  v->tag = get_le32(h + DATABLOCK_TAG_OFFSET);
  v->flags = h[DATABLOCK_FLAGS_OFFSET];
  v->description = h + DATABLOCK_HEADER_SIZE;
  v->descsize = get_le16(h + DATABLOCK_DESCSIZE_OFFSET);
  v->content = v->description + v->descsize;
  v->content_size = get_le32(h + DATABLOCK_SIZE_OFFSET) - v->descsize;
  return true;
}

GUID_REC get_guid(uint16_t id) {
  GUID_REC found = NO_GUID;
  if (id == 0) return found;
  walk_guids([&](const GUID_REC &r, uint32_t index) {
    if (index != static_cast<uint32_t>(id - 1)) return false;
    found = r;
    return true;
  });
  return found;
}

int find_guid(const char *guid) {
  if (!guid) return 0;
  int id = 0;
  walk_guids([&](const GUID_REC &r, uint32_t) {
    if (std::strcmp(r.guid, guid) != 0) return false;
    id = r.id;
    return true;
  });
  return id;
}

// Pairs of NUL-terminated name and value; an empty name or the end of the
// file ends them, and a pair cut off by the end of the file is not read.
const char *find_param(const char *name) {
  romfs_data_t file;
  if (!name || romfs_mmap(params_file(), &file) != 0) return nullptr;
  auto *text = static_cast<const char *>(file.ptr);
  const char *end = text + file.len;
  const char *p = text;
  while (p < end && *p) {
    const char *name_end = static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    if (!name_end) break;
    const char *value = name_end + 1;
    const char *value_end =
        value < end ? static_cast<const char *>(std::memchr(value, '\0', static_cast<size_t>(end - value))) : nullptr;
    if (!value_end) break;
    if (std::strcmp(p, name) == 0) return value;
    p = value_end + 1;
  }
  return nullptr;
}

int32_t utils_obj_to_int(const object_t *obj, int32_t def) {
  switch (object_get_type(obj)) {
    case OBJ_TYPE_INTEGER: return object_get_integer(obj);
    case OBJ_TYPE_LONG: return static_cast<int32_t>(object_get_long(obj));
    case OBJ_TYPE_STRING:
      return static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(object_get_string(obj), nullptr, 0)));
    default: return def;
  }
}

void extract_digits(char *text) {
  if (!text) return;
  char *w = text;
  for (const char *r = text; *r; ++r) {
    const char c = *r;
    const bool kept_any = w != text;
    if ((c == '-' && !kept_any) || (c == '0' && kept_any) || (c >= '1' && c <= '9')) *w++ = c;
  }
  if (w == text || (w == text + 1 && text[0] == '-')) {
    w = text;
    *w++ = '0';
  }
  *w = '\0';
}

// A separator ends a token; the whole separator text is skipped only where
// it stands in full, so a lone LF under "\r\n" does not swallow the next
// line's first character.
char *rosstok(char *text, const char *separator, char **context) {
  if (!text || !separator || !context) return nullptr;
  char *start = *context ? *context : text;
  if (!*start) return nullptr;
  char *stop = start + std::strcspn(start, separator);
  if (!*stop) {
    *context = stop;
    return start;
  }
  const size_t sep_len = std::strlen(separator);
  const size_t skip = std::strncmp(stop, separator, sep_len) == 0 ? sep_len : 1;
  *stop = '\0';
  *context = stop + skip;
  return start;
}

int32_t str2fixeddp(const char *text, int dp) {
  if (!text || dp < 0) return 0;
  const char thou = static_cast<char>(config->thou);
  const char decimal = static_cast<char>(config->decimal);
  const char *p = text;
  if (*p == thou) return 0;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  int since_separator = -1;  // digits since the last thousands separator; -1: none yet
  bool in_decimals = false;
  int decimals = 0;
  for (; *p; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (in_decimals && decimals == dp) break;
      value = add_digit(value, c - '0');
      if (in_decimals) ++decimals;
      else if (since_separator >= 0) ++since_separator;
      continue;
    }
    const bool grouping_ok = since_separator < 0 || since_separator == 3 || since_separator == 0;
    if (c == thou && !in_decimals && (since_separator < 0 || grouping_ok)) {
      since_separator = 0;
    } else if (c == decimal && !in_decimals && grouping_ok) {
      in_decimals = true;
      if (dp == 0) break;
    } else {
      break;
    }
  }
  for (; decimals < dp; ++decimals) value = value > INT32_MAX ? value : value * 10;
  return saturate_i32(negative ? -value : value);
}

int32_t get_cents(const xwchar_t *text) {
  if (!text || !text[0]) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  if (n > GET_CENTS_MAX_CHARS) return 0;
  const xwchar_t decimal = config->decimal;
  const xwchar_t thou = config->thou;
  xwchar_t chars[GET_CENTS_MAX_CHARS + 1];
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    const xwchar_t c = text[i];
    if (!is_digit(c) && c != decimal && c != thou && c != '-') return 0;
    if (c != thou) chars[len++] = c;
  }
  size_t mark = 0;
  while (mark < len && chars[mark] != decimal) ++mark;
  const bool negative = len > 0 && chars[0] == '-';
  int64_t whole = 0;
  for (size_t i = negative ? 1 : 0; i < mark; ++i) {
    if (chars[i] == '-') return 0;
    if (!is_digit(chars[i])) break;
    whole = whole * 10 + (chars[i] - '0');
  }
  int64_t cents = 0;
  if (mark < len) {
    size_t i = mark + 1;
    if (i < len && is_digit(chars[i])) cents = (chars[i++] - '0') * 10;
    if (i < len && is_digit(chars[i])) cents += chars[i] - '0';
  }
  return saturate_i32(negative ? -(whole * 100) - cents : whole * 100 + cents);
}

void decode_block(xbuffer_t *buffer, const uint8_t *content, uint32_t length) {
  if (!buffer || !content) return;
  auto *value = static_cast<char *>(heap_alloc(FIELD_VALUE_SIZE, HEAP_TAG));
  if (!value) return;
  for (uint32_t i = 0; i < length; ++i) {
    if (content[i] != ESCAPE_BYTE) {
      xbuffer_add(buffer, content[i]);
      continue;
    }
    if (++i >= length) break;
    if (content[i] == ESCAPE_LITERAL) {
      xbuffer_add(buffer, ESCAPE_BYTE);
      continue;
    }
    if (content[i] != ESCAPE_FIELD) continue;
    escape_field_t f;
    if (!escape_parse_field(content + i + 1, length - i - 1, false, &f)) break;  // no NUL: the content ends
    i += f.size;
    if (lookup_field_value(f.name, f.format, value, FIELD_VALUE_SIZE, 0))
      xbuffer_add_block(buffer, value, static_cast<uint16_t>(strnlen(value, FIELD_VALUE_SIZE)));
  }
  heap_free(value, HEAP_TAG);
}

vtable_t *results_to_vtable(const RESULTREC *results) {
  if (!results) return nullptr;
  vtable_t *table = vtable_create();
  if (!table) return nullptr;
  for (int i = 0; i < results->fieldcount && i < PARSER_MAX_FIELDS; ++i) {
    const FIELDSTRUCT &f = results->fields[i];
    if (!f.label || !f.label[0] || !f.text) continue;
    char key[RESULT_KEY_SIZE];
    utf8_from_ucs2z(f.label, key, sizeof key);  // a longer label is cut at a character
    vtable_add_ucs16(table, key, f.text);
  }
  if (vtable_size(table) == 0) {
    vtable_destroy(table);
    return nullptr;
  }
  return table;
}

void show_table(uint8_t port, const vtable_t *table, const char *name) {
  if (!table) return;
  if (name) Print(port, "--- Table: %s ---\r\n", name);
  vtable_entry_t e;
  void *ctx = nullptr;
  while (vtable_next(table, &e, &ctx) == 0) Print(port, "%s = %s\r\n", e.key, e.utf8);
  if (name) Print(port, "--- End ---\r\n");
}

void show_object(uint8_t port, const object_t *parent, const object_t *value, const char *name) {
  Print(port, "Obj: %s T: %d This %lx Parent %lx\r\n", name, object_get_type(value), static_cast<const void *>(value),
        static_cast<const void *>(parent));
  if (object_is_type(value, OBJ_TYPE_MAP)) {
    object_entry_t e;
    void *ctx = nullptr;
    while (object_map_next(value, &e, &ctx) == 0) show_object(port, value, e.v, e.k);
  } else if (object_is_type(value, OBJ_TYPE_ARRAY)) {
    for (uint16_t i = 0; i < object_array_size(value); ++i) {
      char index[12];
      xprint_snf(index, sizeof index, "[%d]", i);
      show_object(port, value, object_array_get(value, i), index);
    }
  } else {
    Print(port, "[field]\r\n");
  }
}

void show_object_map(uint8_t port, const object_t *map, const char *name) {
  if (name) Print(port, "--- Object: %s %lx ---\r\n", name, static_cast<const void *>(map));
  object_entry_t e;
  void *ctx = nullptr;
  while (object_map_next(map, &e, &ctx) == 0) show_object(port, map, e.v, e.k);
  Print(port, "--- End ---\r\n");
}

void show_heap(const char *label) {
  heap_stats_t stats;
  heap_get_stats(&stats);
  Print(DBGPORT, "Heap=%ld %s\r\n", stats.used, label);
}
