// The budget of a script's run: a script, a timer callback or a host call
// that runs past it is stopped, so that no script can stall the engine.
// Two limits, whichever comes first:
// - the instruction count, the same on every machine: work done inside C
//   functions (bytes scanned or built, values moved, match steps, the
//   collector's work) is charged to it through lua_charge, and work the
//   engine's modules and the host do for the script through the work meter;
// - a ceiling of the thread's CPU time, for whatever the count misses: it
//   raises a flag (bsp/cpu_ceiling.h) that the count hook, the
//   interpreter's long work (compiling, chains of keys) and the engine's
//   loops that scripts reach (trigger walks, events) test, so that even one
//   call that would run for minutes ends within it.
// Once either is spent, the interpreter is halted: nothing the script wrote
// can catch the stop or run on (error handlers, pcall, coroutines,
// finalisers), and the run ends. Calls nest (a script printing a script
// block, the host putting a value from inside a script's callback); the
// outermost one owns the budget.
#pragma once

#include <cstdint>

#include "scriptlet/lua_api.h"
#include "scriptlet/scriptlet_limits.h"

// Which limit stopped a run.
enum scriptlet_limit : int { SCRIPTLET_WITHIN = 0, SCRIPTLET_INSTRUCTIONS = 1, SCRIPTLET_CPU = 2 };

void scriptlet_budget_install(lua_State *L);
void scriptlet_budget_uninstall();  // the interpreter is closed
// The outermost call starts a fresh budget for a run that the log names
// `who` ("GUID g", "scriptlet timer t"); error lines that its runs repeat
// are counted and summed up (app/log_repeats.h).
void scriptlet_budget_enter(lua_State *L, const char *who);
void scriptlet_budget_leave();
// The outermost call's budget is spent: the run is being stopped.
bool scriptlet_budget_spent();
// The limit that stopped the latest outermost call, or SCRIPTLET_WITHIN.
scriptlet_limit scriptlet_budget_stopped_by();
// Instructions and charged work counted by the latest outermost call so
// far, in steps of SCRIPTLET_HOOK_INTERVAL.
int64_t scriptlet_budget_used();
// The CPU time the latest outermost call spent, in microseconds, once it
// has ended.
uint64_t scriptlet_budget_cpu_us();
