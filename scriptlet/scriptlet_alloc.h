// The interpreter's allocator: the tagged heap, under one bound for all of
// the interpreter's memory so that no script can starve the engine.
#pragma once

#include <cstddef>

constexpr size_t SCRIPTLET_MEMORY_LIMIT = 8u << 20;  // bytes, the whole interpreter
// Above the bound, for the host's own collection after a run: a script that
// used up every byte must not leave the collector without the few bytes
// that starting it takes.
constexpr size_t SCRIPTLET_MEMORY_RESERVE = 64u << 10;

// lua_Alloc: a new size of 0 frees and gives null; growth past the bound
// gives null, which the interpreter turns into a memory error.
void *scriptlet_lua_alloc(void *ud, void *ptr, size_t old_size, size_t new_size);

size_t scriptlet_memory_used();
void scriptlet_memory_reserve(bool open);
