// `journ`: the receipt journal's flags, the parameters of a value-service
// block as a table, and service requests with a table as payload.
#include <cstdio>
#include <cstring>

#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/lua_objects.h"
#include "scriptlet/script_args.h"
#include "scriptlet/scriptlet.h"

namespace {

constexpr int KEY_BUFFER_SIZE = 16;
constexpr int32_t TARGET_MAX = 0xFFFF;   // targets are 16-bit: a larger one would reach another
constexpr uint32_t SEND_LIFETIME = 999;  // seconds
constexpr const char *SEND_LABEL = "SCRIPT- Send";

// The parameter table of a value-service block: nothing for any other block.
int get(lua_State *L) {
  if (lua_gettop(L) != 1) return 0;
  const char *guid = script_text_arg(L, 1);
  const int id = guid ? find_guid(guid) : 0;
  const uint8_t *header = id ? findblock(static_cast<uint16_t>(id)) : nullptr;
  datablock_view block;
  if (!header || !datablock_read(header, &block) || (block.flags & BLOCK_KIND_MASK) != boDataKindVvm) return 0;
  char key[KEY_BUFFER_SIZE] = "";
  vvm_param_block_t *params =
      make_param_block(block.content, block.content_size, key, sizeof key, get_le16(header + DATABLOCK_VENDOR_OFFSET),
                       get_le16(header + DATABLOCK_PRODUCT_OFFSET));
  if (!params) return 0;
  object_t *tree = vtable_to_object(params->params);
  vvm_param_block_destroy(params);
  if (!tree) return 0;
  const int status = lua_objects_push_protected(L, tree);
  object_destroy(tree);
  if (status != 0) lua_error(L);  // the tree is released first
  return 1;
}

int refuse(lua_State *L, const char *why) {
  lua_pushboolean(L, 0);
  lua_pushstring(L, why);
  return 2;
}

// Every outcome is left pending: the script never hears of it.
int send_outcome(void *, service_result_t, service_response_t *) { return SERVICE_STATE_PENDING; }

int send(lua_State *L) {
  const int count = lua_gettop(L);
  if (count < 3) return refuse(L, "need three arguments at least");
  if (!lua_istable(L, 1)) return refuse(L, "first argument must be a table");
  if (!lua_isnumber(L, 2)) return refuse(L, "second argument must be an integer");
  const int32_t target = script_int_arg(L, 2);
  if (target < 0 || target > TARGET_MAX) return refuse(L, "second argument must be a target from 0 to 65535");
  if (!lua_isstring(L, 3)) return refuse(L, "third argument must be a string");
  uint8_t modifiers = SERVICE_MOD_ONE_WAY | SERVICE_MOD_PERSISTANT;
  for (int i = 4; i <= count; ++i) {
    if (!lua_isstring(L, i)) return refuse(L, "fourth and higher arguments must be a string");
    const char *modifier = lua_tostring(L, i);
    if (std::strcmp(modifier, "AUDITABLE") == 0) modifiers |= SERVICE_MOD_AUDITABLE;
    if (std::strcmp(modifier, "SECURE") == 0) modifiers |= SERVICE_MOD_SECURE;
  }
  const char *method = lua_tostring(L, 3);
  char logical_id[12];
  std::snprintf(logical_id, sizeof logical_id, "%u", static_cast<unsigned>(slave_id()));

  lua_objects_status status;
  object_t *payload = lua_objects_from_value(L, 1, NET_MAX_PAYLOAD, &status);
  if (status == LUA_OBJECTS_TOO_LARGE) {
    // As when the service refuses a request: not sent, and the script goes on.
    logger_error("GUID %s : journ.send payload for %s is too large", scriptlet_current_script(), method);
  } else if (!payload) {
    return luaL_error(L, "%s", lua_objects_error(status));  // what was built is released already
  } else {
    service_request_t request{0, target, method, SERVICE_PRIORITY_LOW, SEND_LIFETIME, 0, logical_id, modifiers,
                              payload};
    service_send(&request, send_outcome, nullptr, SEND_LABEL);
    object_destroy(payload);
  }
  lua_pushboolean(L, 1);
  return 1;
}

int is_valid(lua_State *L) {
  lua_pushboolean(L, filter_journal_valid());
  return 1;
}

int source(lua_State *L) {
  lua_pushstring(L, inputSelected() == csNormal ? "ORIGINAL" : "REPLAY");
  return 1;
}

int suppression(lua_State *L) {
  lua_pushinteger(L, filter_suppressed_mode() ? 1 : 0);
  return 1;
}

int add_field(lua_State *) { return 0; }

const luaL_Reg functions[] = {
    {"get", get},
    {"send", send},
    {"is_valid", is_valid},
    {"source", source},
    {"suppression", suppression},
    {"add_field", add_field},
    {nullptr, nullptr},
};

}  // namespace

int ljourn_register(lua_State *L) {
  // Nothing in the engine attaches it to a value; scripts may find it.
  luaL_newmetatable(L, "meta.journ");
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}
