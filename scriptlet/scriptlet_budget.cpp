#include "scriptlet/scriptlet_budget.h"

#include "app/script_api.h"

namespace {

lua_State *main_state = nullptr;
int depth = 0;
int64_t counted = 0;
uint64_t metered = 0;  // the work meter where it was last read
scriptlet_limit stopped_by = SCRIPTLET_WITHIN;
uint64_t cpu_us = 0;

// The work the engine and the host did for the script since the last look.
int64_t work_since_last_look() {
  const uint64_t now = work_meter_units;
  const uint64_t units = now - metered;
  metered = now;
  return static_cast<int64_t>(units / WORK_UNITS_PER_INSTRUCTION);
}

// The limit a run has reached at this check, if any. The CPU ceiling raises
// its own flag; the interpreter's long work and the engine's loops end as
// soon as they see it, and come here.
scriptlet_limit limit_reached(lua_State *L) {
  counted += lua_gethookcount(L) + work_since_last_look();
  if (counted > SCRIPTLET_INSTRUCTION_LIMIT) return SCRIPTLET_INSTRUCTIONS;
  return cpu_ceiling_look() ? SCRIPTLET_CPU : SCRIPTLET_WITHIN;
}

void count_hook(lua_State *L, lua_Debug *) {
  // A coroutine left at a check on every instruction by an earlier run
  // counts what it ran, then goes back to the usual interval.
  if (stopped_by == SCRIPTLET_WITHIN) stopped_by = limit_reached(L);
  if (stopped_by == SCRIPTLET_WITHIN) {
    if (lua_gethookcount(L) != SCRIPTLET_HOOK_INTERVAL)
      lua_sethook(L, count_hook, LUA_MASKCOUNT, SCRIPTLET_HOOK_INTERVAL);
    return;
  }
  // Halted, no handler runs and no pcall or resume catches the stop; every
  // further instruction fails as well, and coroutines made from here on
  // take that setting from the thread that makes them.
  log_repeats_run_stopped();
  lua_sethalt(L, 1);
  lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);
  if (main_state && main_state != L) lua_sethook(main_state, count_hook, LUA_MASKCOUNT, 1);
  if (stopped_by == SCRIPTLET_CPU)
    luaL_error(L, "script stopped: more than %d ms of CPU time", static_cast<int>(SCRIPTLET_CPU_CEILING_MS));
  luaL_error(L, "script stopped: more than %d instructions", static_cast<int>(SCRIPTLET_INSTRUCTION_LIMIT));
}

void start_budget(lua_State *L) {
  counted = 0;
  metered = work_meter_units;
  stopped_by = SCRIPTLET_WITHIN;
  cpu_ceiling_arm(SCRIPTLET_CPU_CEILING_MS);
  lua_sethalt(L, 0);
  lua_sethook(L, count_hook, LUA_MASKCOUNT, SCRIPTLET_HOOK_INTERVAL);
  // A run may tune the collector for itself; the next starts from the
  // standard settings, so that no run's choice makes the others pay.
  lua_gc(L, LUA_GCSETPAUSE, LUAI_GCPAUSE);
  lua_gc(L, LUA_GCSETSTEPMUL, LUAI_GCMUL);
}

}  // namespace

void scriptlet_budget_install(lua_State *L) {
  main_state = L;
  depth = 0;
  start_budget(L);
  cpu_ceiling_disarm();
}

void scriptlet_budget_uninstall() {
  main_state = nullptr;
  depth = 0;
  counted = 0;
  stopped_by = SCRIPTLET_WITHIN;
  cpu_ceiling_terminate();
}

void scriptlet_budget_enter(lua_State *L, const char *who) {
  if (depth++ > 0) return;
  start_budget(L);
  log_repeats_run_begin(who);
}

void scriptlet_budget_leave() {
  if (depth == 0 || --depth > 0) return;
  cpu_us = cpu_ceiling_spent_us();
  cpu_ceiling_disarm();
  if (script_share_inside()) script_share_spend(cpu_us);
  log_repeats_run_end();
}

bool scriptlet_budget_spent() { return stopped_by != SCRIPTLET_WITHIN; }

scriptlet_limit scriptlet_budget_stopped_by() { return stopped_by; }

int64_t scriptlet_budget_used() { return counted; }

uint64_t scriptlet_budget_cpu_us() { return cpu_us; }
