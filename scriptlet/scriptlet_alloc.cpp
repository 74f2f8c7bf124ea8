#include "scriptlet/scriptlet_alloc.h"

#include "app/script_api.h"

namespace {

const char *const tag = "scriptlet/scriptlet_alloc.cpp";  // the scriptlets' own blocks
size_t used = 0;
size_t limit = SCRIPTLET_MEMORY_LIMIT;

}  // namespace

void *scriptlet_lua_alloc(void *, void *ptr, size_t old_size, size_t new_size) {
  // Tables, closures and strings made and freed cost the script what the
  // engine's heap takes for them.
  work_meter_add(WORK_LUA_HEAP_CALL);
  if (new_size == 0) {
    if (ptr) {
      heap_free(ptr, tag);
      used -= old_size;
    }
    return nullptr;
  }
  if (!ptr) old_size = 0;  // nothing is held yet
  if (new_size > old_size && (used >= limit || new_size - old_size > limit - used)) return nullptr;
  if (new_size > old_size)  // a block grown in place takes only its new bytes
    work_meter_add(static_cast<uint64_t>(new_size - old_size) * WORK_UNITS_PER_INSTRUCTION /
                   WORK_LUA_HEAP_BYTES_PER_INSTRUCTION);
  void *p = heap_realloc(ptr, static_cast<uint32_t>(new_size), tag);
  if (p) used = used - old_size + new_size;
  return p;
}

size_t scriptlet_memory_used() { return used; }

void scriptlet_memory_reserve(bool open) {
  limit = SCRIPTLET_MEMORY_LIMIT + (open ? SCRIPTLET_MEMORY_RESERVE : 0);
}
