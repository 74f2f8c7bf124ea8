// How a library function refuses what a script asked past a bound: the
// reason goes to the event log with the script's GUID, and to the script as
// two results, false and the reason, so that it can go on knowingly.
#pragma once

#include "scriptlet/lua_api.h"

// Logs "GUID <guid> : <function> refused: <reason>"; repeats of a script's
// runs are counted and summed up by the function's name (app/log_repeats.h).
void script_log_refusal(const char *function, const char *reason);
// Pushes false and the reason: the function's two results.
int script_push_refusal(lua_State *L, const char *reason);
// Both.
int script_refuse(lua_State *L, const char *function, const char *reason);
