// The engine's own script libraries, each a global table of its name.
#pragma once

#include "scriptlet/lua_api.h"

struct script_library {
  const char *name;
  lua_CFunction open;  // registers the library's functions as a global table of `name`
};

constexpr int SCRIPT_LIBRARY_COUNT = 10;
extern const script_library script_libraries[SCRIPT_LIBRARY_COUNT];

// Runs every loader in order; a Lua function, to be called protected.
int scriptlet_open_libraries(lua_State *L);

// The loaders: each registers its table under the name it is given.
int lenv_register(lua_State *L);
int lsystem_register(lua_State *L);
int lkbd_register(lua_State *L);
int lscan_register(lua_State *L);
int ldata_register(lua_State *L);
int lprint_register(lua_State *L);
int ltimer_register(lua_State *L);  // with the registry tables its timers live in
int lcrypt_register(lua_State *L);
int ltran_register(lua_State *L);
int ljourn_register(lua_State *L);
