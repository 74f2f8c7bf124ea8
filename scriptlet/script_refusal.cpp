#include "scriptlet/script_refusal.h"

#include "app/script_api.h"
#include "scriptlet/scriptlet.h"

void script_log_refusal(const char *function, const char *reason) {
  logger_error_topic(function, "GUID %s : %s refused: %s", scriptlet_current_script(), function, reason);
}

int script_push_refusal(lua_State *L, const char *reason) {
  lua_pushboolean(L, 0);
  lua_pushstring(L, reason);
  return 2;
}

int script_refuse(lua_State *L, const char *function, const char *reason) {
  script_log_refusal(function, reason);
  return script_push_refusal(L, reason);
}
