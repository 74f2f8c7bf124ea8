// The instruction budget: a script, a pass of timer callbacks or a host
// call that runs past it is stopped, so that no script can stall the
// engine. Work done inside C functions (bytes scanned or built, values
// moved, match steps, the collector's work) is charged to the same count
// through lua_charge, and work the engine's modules and the host do for the
// script through the work meter. Once spent, the interpreter is halted:
// nothing the script wrote can catch the stop or run on (error handlers,
// pcall, coroutines, finalisers), and the run ends. Calls nest (a script
// printing a script block, the host putting a value from inside a script's
// callback); the outermost one owns the budget.
#pragma once

#include <cstdint>

#include "scriptlet/lua_api.h"

constexpr int64_t SCRIPTLET_INSTRUCTION_LIMIT = 16'000'000;  // per run, timer pass or host call
constexpr int SCRIPTLET_HOOK_INTERVAL = 1000;                // instructions between two checks

void scriptlet_budget_install(lua_State *L);
void scriptlet_budget_uninstall();  // the interpreter is closed
void scriptlet_budget_enter(lua_State *L);  // the outermost call starts a fresh budget
void scriptlet_budget_leave();
// The outermost call's budget is spent: the run is being stopped.
bool scriptlet_budget_spent();
// Instructions and charged work counted by the latest outermost call so
// far, in steps of SCRIPTLET_HOOK_INTERVAL.
int64_t scriptlet_budget_used();
