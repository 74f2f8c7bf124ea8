#include "scriptlet/libraries.h"

// In this order. `print` is the print library's table: calling it is an
// error.
const script_library script_libraries[SCRIPT_LIBRARY_COUNT] = {
    {"env", lenv_register},     {"kbd", lkbd_register},     {"journ", ljourn_register},
    {"print", lprint_register}, {"scan", lscan_register},   {"system", lsystem_register},
    {"tran", ltran_register},   {"timer", ltimer_register}, {"data", ldata_register},
    {"crypt", lcrypt_register},
};

int scriptlet_open_libraries(lua_State *L) {
  for (const script_library &library : script_libraries) {
    lua_pushcfunction(L, library.open);
    lua_pushstring(L, library.name);
    lua_call(L, 1, 0);
  }
  return 0;
}
