// Lua's C interface for the scriptlet host and its libraries. The
// interpreter is compiled as C and its headers carry no C++ linkage.
#pragma once

extern "C" {
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
}
