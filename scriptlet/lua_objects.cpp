#include "scriptlet/lua_objects.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Bytes of the binary form: a token, then a length and the bytes where it has them.
constexpr uint32_t TOKEN_SIZE = 1;
constexpr uint32_t INTEGER_SIZE = TOKEN_SIZE + 4;
constexpr uint32_t STRING_HEAD_SIZE = TOKEN_SIZE + 2;
constexpr uint32_t BLOB_HEAD_SIZE = TOKEN_SIZE + 4;
constexpr uint32_t KEY_HEAD_SIZE = TOKEN_SIZE + 2 + 1;  // and the key's NUL
constexpr uint32_t CONTAINER_SIZE = 2 * TOKEN_SIZE;     // start and end

// Stack slots a table's level holds while its entries convert: key and value.
constexpr int SLOTS_PER_LEVEL = 2;
constexpr int SLOTS_PER_PUSHED_LEVEL = 3;  // table, key, value

struct builder {
  lua_State *L;
  uint32_t room;  // bytes of the binary form still allowed
  lua_objects_status status;
};

object_t *fail(builder &b, lua_objects_status status) {
  if (b.status == LUA_OBJECTS_OK) b.status = status;
  return nullptr;
}

// Counting first means a shared table or text, met many times over, stops
// at the bound instead of filling the engine's heap.
bool spend(builder &b, uint64_t bytes) {
  if (bytes > b.room) {
    fail(b, LUA_OBJECTS_TOO_LARGE);
    return false;
  }
  b.room -= static_cast<uint32_t>(bytes);
  return true;
}

// Control bytes other than white space mark binary data.
bool is_binary(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 1 && c <= 31 && !(c >= '\t' && c <= '\r')) return true;
  }
  return false;
}

object_t *convert(builder &b, int index, int depth);

object_t *convert_string(builder &b, int index) {
  size_t length = 0;
  const char *text = lua_tolstring(b.L, index, &length);
  object_t *made;
  if (is_binary(text, length)) {
    if (!spend(b, BLOB_HEAD_SIZE + uint64_t{length})) return nullptr;
    made = object_new_blob(reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(length));
  } else {
    // Never cut: a text longer than a string value holds is not made.
    if (length > OBJECT_MAX_TEXT) return fail(b, LUA_OBJECTS_NOT_CREATED);
    if (!spend(b, STRING_HEAD_SIZE + uint64_t{length})) return nullptr;
    made = object_new_string_len(text, static_cast<uint16_t>(length));
  }
  return made ? made : fail(b, LUA_OBJECTS_NOT_CREATED);
}

// Entries with text keys; other keys are skipped. lua_next needs each key
// as it was, so keys are only read, never turned into text.
object_t *convert_map(builder &b, int index, int depth) {
  lua_State *L = b.L;
  if (!spend(b, CONTAINER_SIZE)) return nullptr;
  object_t *map = object_new_map();
  if (!map) return fail(b, LUA_OBJECTS_NOT_CREATED);
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    size_t length = 0;
    const char *key = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &length) : nullptr;
    // A key with a NUL in it would name another key on the wire.
    if (key && std::strlen(key) == length) {
      object_t *value = spend(b, KEY_HEAD_SIZE + uint64_t{length}) ? convert(b, lua_gettop(L), depth + 1) : nullptr;
      if (value && object_map_add(map, key, value) != 0) {
        object_destroy(value);
        value = fail(b, LUA_OBJECTS_NOT_ADDED);
      }
      if (!value) {
        lua_pop(L, 2);
        object_destroy(map);
        return nullptr;
      }
    }
    lua_pop(L, 1);
  }
  return map;
}

// Elements 1, 2, ... up to the first nil.
object_t *convert_array(builder &b, int index, int depth) {
  lua_State *L = b.L;
  if (!spend(b, CONTAINER_SIZE)) return nullptr;
  object_t *array = object_new_array();
  if (!array) return fail(b, LUA_OBJECTS_NOT_CREATED);
  for (int i = 1;; ++i) {
    lua_rawgeti(L, index, i);
    if (lua_isnil(L, -1)) break;
    object_t *value = convert(b, lua_gettop(L), depth + 1);
    if (value && object_array_add(array, value) != 0) {
      object_destroy(value);
      value = fail(b, LUA_OBJECTS_NOT_ADDED_TO_ARRAY);
    }
    if (!value) {
      lua_pop(L, 1);
      object_destroy(array);
      return nullptr;
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return array;
}

object_t *convert(builder &b, int index, int depth) {
  lua_State *L = b.L;
  switch (lua_type(L, index)) {
    case LUA_TNIL: return spend(b, TOKEN_SIZE) ? object_new_null() : nullptr;
    case LUA_TBOOLEAN: return spend(b, TOKEN_SIZE) ? object_new_boolean(lua_toboolean(L, index)) : nullptr;
    case LUA_TNUMBER: {
      if (!spend(b, INTEGER_SIZE)) return nullptr;
      object_t *made = object_new_integer(static_cast<int32_t>(lua_tointeger(L, index)));
      return made ? made : fail(b, LUA_OBJECTS_NOT_CREATED);
    }
    case LUA_TSTRING: return convert_string(b, index);
    case LUA_TTABLE: {
      if (depth > LUA_OBJECTS_MAX_DEPTH) return fail(b, LUA_OBJECTS_UNCONVERTIBLE);
      lua_rawgeti(L, index, 1);
      const bool array = !lua_isnil(L, -1);
      lua_pop(L, 1);
      return array ? convert_array(b, index, depth) : convert_map(b, index, depth);
    }
    default: return fail(b, LUA_OBJECTS_UNCONVERTIBLE);
  }
}

int32_t held(int64_t value) {
  constexpr int64_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value < low ? low : value > high ? high : value);
}

void push(lua_State *L, const object_t *value, int depth) {
  switch (object_get_type(value)) {
    case OBJ_TYPE_BOOLEAN: lua_pushboolean(L, object_get_boolean(value)); return;
    case OBJ_TYPE_INTEGER:
    case OBJ_TYPE_LONG:
    case OBJ_TYPE_DOUBLE:
    case OBJ_TYPE_TIMESTAMP: lua_pushinteger(L, lua_objects_number(value)); return;
    case OBJ_TYPE_STRING: lua_pushlstring(L, object_get_string(value), object_get_string_len(value)); return;
    case OBJ_TYPE_BLOB:
      lua_pushlstring(L, reinterpret_cast<const char *>(object_get_blob(value)), object_get_blob_len(value));
      return;
    case OBJ_TYPE_MAP: {
      if (depth > OBJECT_MAX_DEPTH) break;
      luaL_checkstack(L, SLOTS_PER_PUSHED_LEVEL, "value too deep");
      lua_newtable(L);
      object_entry_t entry;
      void *walk = nullptr;
      while (object_map_next(value, &entry, &walk) == 0) {
        lua_pushstring(L, entry.k);
        push(L, entry.v, depth + 1);
        lua_rawset(L, -3);  // a null value leaves the name out
      }
      return;
    }
    case OBJ_TYPE_ARRAY: {
      if (depth > OBJECT_MAX_DEPTH) break;
      luaL_checkstack(L, SLOTS_PER_PUSHED_LEVEL, "value too deep");
      const uint16_t size = object_array_size(value);
      lua_createtable(L, size, 0);
      for (uint16_t i = 0; i < size; ++i) {
        push(L, object_array_get(value, i), depth + 1);
        lua_rawseti(L, -2, i + 1);  // a null element leaves a hole
      }
      return;
    }
    default: break;
  }
  lua_pushnil(L);
}

// Where the protected push leaves its result for the caller: a key no
// script can name.
const char pushed_key = 0;

int push_to_registry(lua_State *L) {
  const auto *value = static_cast<const object_t *>(lua_touserdata(L, 1));
  lua_pushlightuserdata(L, const_cast<char *>(&pushed_key));
  lua_objects_push(L, value);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

}  // namespace

object_t *lua_objects_from_value(lua_State *L, int index, uint32_t max_bytes, lua_objects_status *status) {
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  luaL_checkstack(L, SLOTS_PER_LEVEL * (LUA_OBJECTS_MAX_DEPTH + 1), "value too deep");
  builder b{L, max_bytes, LUA_OBJECTS_OK};
  object_t *value = convert(b, index, 1);
  *status = value ? LUA_OBJECTS_OK : b.status;
  return value;
}

const char *lua_objects_error(lua_objects_status status) {
  switch (status) {
    case LUA_OBJECTS_OK: return nullptr;
    case LUA_OBJECTS_NOT_CREATED:
    case LUA_OBJECTS_TOO_LARGE: return "failure to create a new system object";
    case LUA_OBJECTS_NOT_ADDED: return "failure to add object to system object";
    case LUA_OBJECTS_NOT_ADDED_TO_ARRAY: return "failure to add object to system array object";
    default: return "failure to convert lua object to a system object";
  }
}

void lua_objects_push(lua_State *L, const object_t *value) { push(L, value, 0); }

int lua_objects_push_protected(lua_State *L, const object_t *value) {
  const int status = lua_cpcall(L, push_to_registry, const_cast<object_t *>(value));
  if (status != 0) return status;
  lua_pushlightuserdata(L, const_cast<char *>(&pushed_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  // Emptying a slot that exists takes no memory.
  lua_pushlightuserdata(L, const_cast<char *>(&pushed_key));
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

int32_t lua_objects_number(const object_t *value) {
  switch (object_get_type(value)) {
    case OBJ_TYPE_INTEGER: return object_get_integer(value);
    case OBJ_TYPE_LONG: return held(object_get_long(value));
    case OBJ_TYPE_TIMESTAMP: return held(static_cast<int64_t>(object_get_timestamp(value)));
    case OBJ_TYPE_DOUBLE: {
      const double d = std::trunc(object_get_double(value));
      if (std::isnan(d)) return 0;
      if (d <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
      if (d >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
      return static_cast<int32_t>(d);
    }
    default: return 0;
  }
}
