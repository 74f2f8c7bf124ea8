// `system`: event-log records, random numbers and the engine's version.
#include <cstring>

#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/script_args.h"

namespace {

void set_field(lua_State *L, const char *key, uint32_t value) {
  lua_pushinteger(L, static_cast<lua_Integer>(value));
  lua_setfield(L, -2, key);
}

int persist(lua_State *) { return 0; }

// Fixed: scripts written for the engine test these numbers, not the build's.
int version(lua_State *L) {
  lua_createtable(L, 0, 6);
  set_field(L, "major", 5);
  set_field(L, "minor", 0);
  set_field(L, "patch", 5);
  set_field(L, "arch", 2);
  set_field(L, "product", 1);
  set_field(L, "compat", 0);
  return 1;
}

int heap(lua_State *L) {
  heap_stats_t stats;
  heap_get_stats(&stats);
  lua_createtable(L, 0, 3);
  set_field(L, "used", stats.used);
  set_field(L, "allocs", stats.allocs);
  set_field(L, "frees", stats.frees);
  return 1;
}

int random(lua_State *L) {
  lua_pushinteger(L, static_cast<lua_Integer>(rand_next()));
  return 1;
}

int log(lua_State *L) {
  const char *text = script_text_arg(L, 1);
  if (!text) return 0;
  const bool error = lua_type(L, 2) == LUA_TSTRING && std::strcmp(lua_tostring(L, 2), "ERROR") == 0;
  logger_log_f(error ? LOG_ERROR : LOG_TRACE, "%s", text);
  return 0;
}

const luaL_Reg functions[] = {
    {"persist", persist}, {"version", version}, {"heap", heap}, {"random", random}, {"log", log}, {nullptr, nullptr},
};

}  // namespace

int lsystem_register(lua_State *L) {
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}
