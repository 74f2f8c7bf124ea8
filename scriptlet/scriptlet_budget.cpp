#include "scriptlet/scriptlet_budget.h"

namespace {

lua_State *main_state = nullptr;
int depth = 0;
int32_t counted = 0;
bool spent = false;

void count_hook(lua_State *L, lua_Debug *) {
  // A coroutine left at a check on every instruction by an earlier run
  // counts what it ran, then goes back to the usual interval.
  if (!spent) {
    counted += lua_gethookcount(L);
    spent = counted > SCRIPTLET_INSTRUCTION_LIMIT;
  }
  if (!spent) {
    if (lua_gethookcount(L) != SCRIPTLET_HOOK_INTERVAL)
      lua_sethook(L, count_hook, LUA_MASKCOUNT, SCRIPTLET_HOOK_INTERVAL);
    return;
  }
  // Once spent, every further instruction fails, so a script that catches
  // the error (pcall, a coroutine) cannot run on; coroutines made from here
  // on take the setting from the thread that makes them.
  lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);
  if (main_state && main_state != L) lua_sethook(main_state, count_hook, LUA_MASKCOUNT, 1);
  luaL_error(L, "script stopped: more than %d instructions", SCRIPTLET_INSTRUCTION_LIMIT);
}

}  // namespace

void scriptlet_budget_install(lua_State *L) {
  main_state = L;
  depth = 0;
  counted = 0;
  spent = false;
  lua_sethook(L, count_hook, LUA_MASKCOUNT, SCRIPTLET_HOOK_INTERVAL);
}

void scriptlet_budget_uninstall() {
  main_state = nullptr;
  depth = 0;
  counted = 0;
  spent = false;
}

void scriptlet_budget_enter(lua_State *L) {
  if (depth++ > 0) return;
  counted = 0;
  spent = false;
  lua_sethook(L, count_hook, LUA_MASKCOUNT, SCRIPTLET_HOOK_INTERVAL);
}

void scriptlet_budget_leave() {
  if (depth > 0) --depth;
}

int32_t scriptlet_budget_used() { return counted; }
