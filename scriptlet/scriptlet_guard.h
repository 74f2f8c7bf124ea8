// The last line of defence: an error raised outside every protected call
// would make the interpreter end the process. The panic handler logs it and
// lands in the outermost guard instead, which gives the state up.
#pragma once

#include "scriptlet/lua_api.h"

using scriptlet_work_f = void (*)(lua_State *L, void *arg);

// Runs `work`; false when it panicked and the state was given up
// (scriptlet_abandon). Nested guards run inside the outermost one.
bool scriptlet_guard(lua_State *L, scriptlet_work_f work, void *arg);

int scriptlet_panic(lua_State *L);
