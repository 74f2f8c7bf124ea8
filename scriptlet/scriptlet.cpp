#include "scriptlet/scriptlet.h"

#include "app/script_api.h"
#include "scriptlet/host_access.h"
#include "scriptlet/lcrypt.h"
#include "scriptlet/libraries.h"
#include "scriptlet/ltimer.h"
#include "scriptlet/lua_api.h"
#include "scriptlet/scriptlet_alloc.h"
#include "scriptlet/scriptlet_budget.h"
#include "scriptlet/scriptlet_guard.h"
#include "scriptlet/scriptlet_receipt.h"

namespace {

lua_State *L = nullptr;
int runs = 0;  // scriptlets running: more than one when a script prints a script block
uint16_t current_block = 0;
GUID_REC current_guid;

// The error at the top of the stack as text, without making one: turning a
// number into a string could itself fail outside protection.
const char *error_text(lua_State *state) {
  return lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : "(error object is not a string)";
}

int open_all(lua_State *state) {
  const lua_CFunction standard[] = {luaopen_base, luaopen_table, luaopen_string};  // base brings coroutine
  for (lua_CFunction open : standard) {
    lua_pushcfunction(state, open);
    lua_call(state, 0, 0);
  }
  return scriptlet_open_libraries(state);
}

// The collector works in steps as scripts allocate, and a run ends with one
// more: a full collection after every run would cost each run the walk of
// every live object. Once the heap has grown by a run's worth since it was
// last collected whole, it is collected whole again, so that no run starts
// short of memory for garbage that earlier runs left (the interpreter
// cannot collect when an allocation fails).
constexpr size_t COLLECT_WHOLE_AFTER = 1u << 20;
size_t heap_after_collection = 0;

int collect_garbage(lua_State *state) {
  if (scriptlet_memory_used() > heap_after_collection + COLLECT_WHOLE_AFTER) {
    lua_gc(state, LUA_GCCOLLECT, 0);
    heap_after_collection = scriptlet_memory_used();
  } else {
    lua_gc(state, LUA_GCSTEP, 0);
    // Steps free too: growth is counted from the least the heap has held.
    if (scriptlet_memory_used() < heap_after_collection) heap_after_collection = scriptlet_memory_used();
  }
  return 0;
}

struct run_args {
  const uint8_t *content;
  uint16_t length;
  int status;
};

void run_chunk(lua_State *state, void *arg) {
  auto *run = static_cast<run_args *>(arg);
  const char *guid = current_guid.guid;
  const int top = lua_gettop(state);  // a nested run keeps what the running script holds
  char who[sizeof "GUID " + sizeof current_guid.guid];
  xprint_snf(who, sizeof who, "GUID %s", guid);
  scriptlet_budget_enter(state, who);
  run->status = luaL_loadbuffer(state, reinterpret_cast<const char *>(run->content), run->length, nullptr);
  if (run->status != 0) {
    logger_error("scriptlet_execute: %s luaL_loadbuffer(%u) - %s", guid, run->status, error_text(state));
  } else {
    run->status = lua_pcall(state, 0, 0, 0);
    if (run->status != 0) {
      // A block stopped by its budget says whether it runs again.
      const char *note = scriptlet_budget_spent() && runs == 1 ? scriptlet_receipt_stop_note() : "";
      logger_error("scriptlet_execute: %s lua_pcall(%u) - %s%s", guid, run->status, error_text(state), note);
      // One a run, like the error line: never held back by the run's bound.
      debug_write(DEBUG_ALWAYS, "scriptlet_execute: %s lua_pcall(%u) - %s%s\r\n", guid, run->status,
                  error_text(state), note);
    }
  }
  lua_settop(state, top);
  // Finalisers may run here: protected, and still within the run's budget.
  scriptlet_memory_reserve(true);
  if (lua_cpcall(state, collect_garbage, nullptr) != 0) lua_settop(state, top);
  scriptlet_memory_reserve(false);
  scriptlet_budget_leave();
}

void poll_timers(lua_State *, void *) { ltimer_poll(); }

void close_state(lua_State *state, void *) {
  scriptlet_budget_enter(state, "closing");  // finalisers run on closing
  lua_close(state);
  scriptlet_budget_leave();
}

}  // namespace

void scriptlet_init() {
  L = nullptr;
  heap_after_collection = 0;
  runs = 0;
  current_block = 0;
  current_guid = get_guid(0);
  ltimer_init();
  lua_State *state = lua_newstate(scriptlet_lua_alloc, nullptr);
  if (!state) {
    logger_error("scriptlet_init: failed to open lua, panic");
    debug_write(0, "scriptlet init failed\n");
    return;
  }
  lua_atpanic(state, scriptlet_panic);
  scriptlet_budget_install(state);
  if (lua_cpcall(state, open_all, nullptr) != 0) {
    logger_error("scriptlet_init: libraries not opened - %s", error_text(state));
    lua_close(state);
    debug_write(0, "scriptlet init failed\n");
    return;
  }
  lua_settop(state, 0);
  L = state;
  debug_write(0, "scriptlet init ok\n");
}

int scriptlet_execute(const uint8_t *content, uint16_t length, uint16_t block_id) {
  const uint16_t outer_block = current_block;
  const GUID_REC outer_guid = current_guid;
  current_block = block_id;
  current_guid = get_guid(block_id);
  debug_write(0, "EXECUTE LUA SCRIPT %s\n", current_guid.guid);
  if (!L) return -1;
  const bool nested = runs > 0;  // within the run that printed it, and its budget
  if (!nested && !scriptlet_receipt_may_run(block_id, current_guid.guid)) return -1;
  ++runs;
  run_args run{content, length, -1};
  scriptlet_guard(L, run_chunk, &run);
  --runs;
  if (!nested)
    scriptlet_receipt_ran(block_id, scriptlet_budget_cpu_us(), scriptlet_budget_stopped_by() != SCRIPTLET_WITHIN);
  if (nested) {  // the script that printed this block goes on under its own name
    current_block = outer_block;
    current_guid = outer_guid;
  }
  return run.status;
}

int scriptlet_execute_block(const uint8_t *content, uint32_t length, uint16_t block_id) {
  if (length <= SCRIPTLET_MAX_LENGTH) return scriptlet_execute(content, static_cast<uint16_t>(length), block_id);
  // Cut to 16 bits it would run as some other text.
  logger_error("scriptlet_execute: %s refused, %lu bytes (at most %lu)", get_guid(block_id).guid, length,
               SCRIPTLET_MAX_LENGTH);
  return -1;
}

void scriptlet_poll() {
  // The guard costs a setjmp: most passes have no timer armed and nothing
  // left on the stack for the poll to clear.
  if (L && (ltimer_armed() || lua_gettop(L) != 0)) scriptlet_guard(L, poll_timers, nullptr);
}

void scriptlet_hold_timers() { ltimer_hold(); }

lua_State *scriptlet_get() { return L; }

const char *scriptlet_current_script() { return current_block ? current_guid.guid : NO_GUID.guid; }

void scriptlet_terminate() {
  scriptlet_release_host_texts();
  lcrypt_terminate();
  if (L) {
    lua_State *state = L;
    L = nullptr;
    scriptlet_guard(state, close_state, nullptr);
  }
  // Also after a failed start or a state given up: the CPU ceiling's
  // signal must not outlive the library.
  scriptlet_budget_uninstall();
}

void scriptlet_abandon() {
  L = nullptr;
  lcrypt_terminate();
  debug_write(0, "scriptlet abandoned\r\n");
}
