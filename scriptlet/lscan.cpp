// `scan`: data sent to the POS as the scanner would.
#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/script_args.h"

namespace {

int output(lua_State *L) {
  size_t length = 0;
  const char *data = script_text_arg(L, 1, &length);
  if (!data) return 0;
  lua_charge(L, length * LUAI_CHARGEBYTE);  // framed and sent byte by byte
  if (length > 1) scanner_output_default(reinterpret_cast<const uint8_t *>(data), static_cast<int>(length));
  return 0;
}

const luaL_Reg functions[] = {{"output", output}, {nullptr, nullptr}};

}  // namespace

int lscan_register(lua_State *L) {
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}
