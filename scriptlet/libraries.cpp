#include "scriptlet/libraries.h"

// In this order. A library not written yet is an empty table, so that its
// name is taken as scripts expect: `print` is a table, calling it an error.
const script_library script_libraries[SCRIPT_LIBRARY_COUNT] = {
    {"env", lenv_register},     {"kbd", lkbd_register},     {"journ", ljourn_register},
    {"print", lprint_register}, {"scan", lscan_register},   {"system", lsystem_register},
    {"tran", ltran_register},   {"timer", ltimer_register}, {"data", ldata_register},
    {"crypt", lcrypt_register},
};

int scriptlet_open_libraries(lua_State *L) {
  for (const script_library &library : script_libraries) {
    if (library.open) {
      lua_pushcfunction(L, library.open);
      lua_pushstring(L, library.name);
      lua_call(L, 1, 0);
    } else {
      lua_newtable(L);
      lua_setglobal(L, library.name);
    }
  }
  return 0;
}
