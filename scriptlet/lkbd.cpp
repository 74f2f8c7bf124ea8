// `kbd`: keystrokes the host types into the POS.
#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/script_args.h"

namespace {

int output(lua_State *L) {
  size_t length = 0;
  if (const char *text = script_text_arg(L, 1, &length)) {
    lua_charge(L, length * LUAI_CHARGEBYTE);  // the host copies and types every byte
    devmgr_pos_send_keys(reinterpret_cast<const uint8_t *>(text), static_cast<int>(length));
  }
  return 0;
}

int lock(lua_State *) { return 0; }
int unlock(lua_State *) { return 0; }

const luaL_Reg functions[] = {{"output", output}, {"lock", lock}, {"unlock", unlock}, {nullptr, nullptr}};

}  // namespace

int lkbd_register(lua_State *L) {
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}
