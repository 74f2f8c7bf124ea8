// The instruction budget: a script, a timer callback or a host call that
// runs past it is ended with a script error, so that no script can stall
// the engine. Work done inside C functions (bytes scanned or built, values
// moved, match steps) is charged to the same count through lua_charge, 8
// bytes as one instruction, and stops a function in its loop. Calls nest (a
// script printing a script block, the host putting a value from inside a
// script's callback); the outermost one owns the budget.
#pragma once

#include <cstdint>

#include "scriptlet/lua_api.h"

constexpr int32_t SCRIPTLET_INSTRUCTION_LIMIT = 10'000'000;  // per run, callback or host call
constexpr int SCRIPTLET_HOOK_INTERVAL = 1000;                // instructions between two checks

void scriptlet_budget_install(lua_State *L);
void scriptlet_budget_uninstall();  // the interpreter is closed
void scriptlet_budget_enter(lua_State *L);  // the outermost call starts a fresh budget
void scriptlet_budget_leave();
// Instructions and charged work counted by the latest outermost call so
// far, in steps of SCRIPTLET_HOOK_INTERVAL.
int32_t scriptlet_budget_used();
