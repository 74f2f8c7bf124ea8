// `data`: look-ups among the sorted lines of a data block.
#include <algorithm>
#include <cstring>

#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/scriptlet.h"

namespace {

constexpr size_t LINE_READ_MAX = 511;  // a line is compared and returned up to this many bytes

bool is_line_end(uint8_t c) { return c == '\r' || c == '\n'; }

// The block's lines, as byte positions over content without its trailing
// line ends. Runs of CR and LF separate lines; none is empty. Every scan is
// charged to the script's budget: a block of long lines costs what it takes.
struct sorted_lines {
  lua_State *L;
  const uint8_t *text;
  size_t size;

  // Start of the line that holds `pos`; a line end belongs to the line
  // before it, and leading line ends to the first line.
  size_t start_at(size_t pos) const {
    const size_t from = pos;
    while (pos > 0 && is_line_end(text[pos])) --pos;
    if (is_line_end(text[pos])) {
      lua_charge(L, from * LUAI_CHARGEBYTE);
      return next_after(0);
    }
    while (pos > 0 && !is_line_end(text[pos - 1])) --pos;
    lua_charge(L, (from - pos) * LUAI_CHARGEBYTE);
    return pos;
  }
  size_t end_of(size_t start) const {
    size_t end = start;
    while (end < size && !is_line_end(text[end])) ++end;
    lua_charge(L, (end - start) * LUAI_CHARGEBYTE);
    return end;
  }
  // Start of the line after the one at `start`; `size` when it is the last.
  size_t next_after(size_t start) const {
    const size_t end = end_of(start);
    size_t pos = end;
    while (pos < size && is_line_end(text[pos])) ++pos;
    lua_charge(L, (pos - end) * LUAI_CHARGEBYTE);
    return pos;
  }
  // Start of the line before the one at `start`; `size` when it is the first.
  size_t previous_before(size_t start) const {
    size_t pos = start;
    while (pos > 0 && is_line_end(text[pos - 1])) --pos;
    lua_charge(L, (start - pos) * LUAI_CHARGEBYTE);
    if (pos == 0) return size;
    return start_at(pos - 1);
  }
  size_t length_of(size_t start) const { return std::min(end_of(start) - start, LINE_READ_MAX); }

  // Byte-wise: <0 when the key sorts before the line.
  int compare(const char *key, size_t key_length, size_t start) const {
    const size_t length = length_of(start);
    const int c = std::memcmp(key, text + start, std::min(key_length, length));
    if (c != 0) return c;
    return key_length < length ? -1 : key_length > length ? 1 : 0;
  }

  void push(size_t start) const {
    if (start >= size)
      lua_pushnil(L);
    else
      lua_pushlstring(L, reinterpret_cast<const char *>(text + start), length_of(start));
  }
};

// Halving steps over byte positions, then line by line to the neighbours:
// the exact line twice, or the nearest line below and above, nil for none.
int search(lua_State *L, const sorted_lines &lines, const char *key, size_t key_length) {
  size_t pos = lines.size / 2;
  size_t step = lines.size / 2;
  size_t current = lines.start_at(pos);
  pos = current;
  for (;;) {
    step /= 2;
    const int c = lines.compare(key, key_length, current);
    if (c < 0)
      pos = pos > step ? pos - step : 0;
    else if (c > 0)
      pos = std::min(pos + step, lines.size - 1);
    const size_t next = lines.start_at(pos);
    if (next == current) break;
    current = pos = next;
  }
  int c = lines.compare(key, key_length, current);
  if (c > 0) {
    for (size_t line = lines.next_after(current); line < lines.size; current = line, line = lines.next_after(line)) {
      c = lines.compare(key, key_length, line);
      if (c <= 0) {
        lines.push(c == 0 ? line : current);
        lines.push(line);
        return 2;
      }
    }
    lines.push(current);
    lua_pushnil(L);
    return 2;
  }
  if (c < 0) {
    for (size_t line = lines.previous_before(current); line < lines.size;
         current = line, line = lines.previous_before(line)) {
      c = lines.compare(key, key_length, line);
      if (c >= 0) {
        lines.push(line);
        lines.push(c == 0 ? line : current);
        return 2;
      }
    }
    lua_pushnil(L);
    lines.push(current);
    return 2;
  }
  lines.push(current);
  lines.push(current);
  return 2;
}

int nothing_found(lua_State *L) {
  lua_pushnil(L);
  lua_pushnil(L);
  return 2;
}

int search_guid(lua_State *L) {
  // Strictly texts: a number key would compare as its decimal text and
  // find the wrong lines.
  if (lua_type(L, 1) != LUA_TSTRING) {
    logger_error("GUID %s : data.search_guid expects a string for first parameter", scriptlet_current_script());
    lua_pushboolean(L, 0);
    return 1;
  }
  if (lua_type(L, 2) != LUA_TSTRING) {
    logger_error("GUID %s : data.search_guid expects a string for second parameter", scriptlet_current_script());
    lua_pushboolean(L, 0);
    return 1;
  }
  const int id = find_guid(lua_tostring(L, 1));
  if (id == 0) return nothing_found(L);
  logger_trace("Script: Search block %d %s\n", id, lua_tostring(L, 1));
  datablock_view block;
  const uint8_t *header = findblock(static_cast<uint16_t>(id));
  if (!header || !datablock_read(header, &block)) {
    logger_error("GUID %s : data.search_guid can not find data block", scriptlet_current_script());
    return nothing_found(L);
  }
  sorted_lines lines{L, block.content, block.content_size};
  while (lines.size > 0 && is_line_end(lines.text[lines.size - 1])) --lines.size;
  if (lines.size == 0) return nothing_found(L);
  size_t key_length = 0;
  const char *key = lua_tolstring(L, 2, &key_length);
  return search(L, lines, key, key_length);
}

const luaL_Reg functions[] = {{"search_guid", search_guid}, {nullptr, nullptr}};

}  // namespace

int ldata_register(lua_State *L) {
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}
