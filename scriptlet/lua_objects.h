// Script values and the engine's value trees, both ways: a script's table
// becomes a service request's payload, a parameter block comes back to the
// script as a table.
#pragma once

#include <cstdint>

#include "app/script_api.h"
#include "scriptlet/lua_api.h"

// Tables nested deeper than this do not convert; a table that holds itself
// reaches it.
constexpr int LUA_OBJECTS_MAX_DEPTH = 32;

enum lua_objects_status : int {
  LUA_OBJECTS_OK = 0,
  LUA_OBJECTS_UNCONVERTIBLE,       // a function, userdata or thread, or tables nested too deep
  LUA_OBJECTS_NOT_CREATED,         // a value could not be made
  LUA_OBJECTS_NOT_ADDED,           // a value could not be added to its map
  LUA_OBJECTS_NOT_ADDED_TO_ARRAY,  // nor to its array
  LUA_OBJECTS_TOO_LARGE,           // its binary form would pass the bound given
};

// The script value at `index` as a new value tree that the caller releases;
// null and *status saying why when it cannot be had, with whatever was
// built released. The binary form may take at most `max_bytes`. Raises no
// script error (the stack it needs is checked before anything is built).
object_t *lua_objects_from_value(lua_State *L, int index, uint32_t max_bytes, lua_objects_status *status);
// The script error a failed conversion raises; null for LUA_OBJECTS_OK.
const char *lua_objects_error(lua_objects_status status);

// Pushes the script value of `value` (nil for none). Tables are made in the
// interpreter, so a memory error may be raised.
void lua_objects_push(lua_State *L, const object_t *value);
// The same, protected: 0 with the value on top, or the interpreter's error
// status with the error on top. The tree stays the caller's either way, so
// the caller can release it before raising the error.
int lua_objects_push_protected(lua_State *L, const object_t *value);

// A number of the value tree as a script's 32-bit number: longs, doubles
// (their integer part) and timestamps outside the range are held at its
// ends; anything else is 0.
int32_t lua_objects_number(const object_t *value);
