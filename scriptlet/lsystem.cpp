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

// A record keeps LOGGER_RECORD_TEXT_MAX bytes of its text: only those are
// handed on, cut before a character, so that a long text costs a call no
// more than a short one (the formatter would measure it whole).
int log(lua_State *L) {
  size_t length = 0;
  const char *text = script_text_arg(L, 1, &length);
  if (!text) return 0;
  const bool error = lua_type(L, 2) == LUA_TSTRING && std::strcmp(lua_tostring(L, 2), "ERROR") == 0;
  char kept[LOGGER_RECORD_TEXT_MAX + 1];
  size_t n = length < sizeof kept - 1 ? length : sizeof kept - 1;
  if (n < length)
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;  // not inside a character
  std::memcpy(kept, text, n);
  kept[n] = '\0';
  logger_log_f(error ? LOG_ERROR : LOG_TRACE, "%s", kept);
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
