#include "scriptlet/scriptlet_guard.h"

#include <csetjmp>

#include "app/script_api.h"
#include "scriptlet/scriptlet.h"

namespace {

std::jmp_buf *landing = nullptr;  // the outermost guard's, while one runs

}  // namespace

// No object with a destructor lives in the frames between the guard and a
// panic: a jump past them is as safe as the interpreter's own error jumps.
bool scriptlet_guard(lua_State *L, scriptlet_work_f work, void *arg) {
  if (landing) {
    work(L, arg);
    return true;
  }
  std::jmp_buf here;
  landing = &here;
  if (setjmp(here) == 0) {
    work(L, arg);
    landing = nullptr;
    return true;
  }
  landing = nullptr;
  log_repeats_run_end();  // the run given up ends here, and its bound of debug lines with it
  scriptlet_abandon();
  return false;
}

int scriptlet_panic(lua_State *L) {
  const char *message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(no message)";
  logger_error("scriptlet: unprotected error, scripts stopped - %s", message);
  if (landing) std::longjmp(*landing, 1);
  return 0;
}
