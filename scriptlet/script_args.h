// How the libraries read their arguments: never with a script error. A
// library function that finds its arguments wrong does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scriptlet/lua_api.h"

// A text argument: a string, or a number as its decimal text; null for
// anything else, absent included.
inline const char *script_text_arg(lua_State *L, int index, size_t *length = nullptr) {
  const int type = lua_type(L, index);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return nullptr;
  return lua_tolstring(L, index, length);
}

// An integer argument: a number or a text that reads as one; `absent` otherwise.
inline int32_t script_int_arg(lua_State *L, int index, int32_t absent = 0) {
  return lua_isnumber(L, index) ? static_cast<int32_t>(lua_tointeger(L, index)) : absent;
}
