// The host's access to global tables (the browser bridge). Each call runs
// protected with raw access, so neither a missing stack slot, nor a memory
// error, nor a metamethod a script set can reach the host; the texts handed
// back are copies the scriptlet host owns, never pointers into the
// interpreter's memory, which its collector may free at any time.
#include <cstring>

#include "app/script_api.h"
#include "scriptlet/host_access.h"
#include "scriptlet/lua_api.h"
#include "scriptlet/scriptlet.h"
#include "scriptlet/scriptlet_budget.h"
#include "scriptlet/scriptlet_guard.h"

namespace {

const char *const tag = "scriptlet/host_access.cpp";
constexpr int SLOTS_NEEDED = 4;  // globals key, table, field key, value

// A text handed to the host, valid until the next call.
struct kept_text {
  char *text = nullptr;
  uint32_t room = 0;
};
kept_text kept_name, kept_value;

const uint8_t *keep(kept_text &kept, const char *text, size_t length) {
  if (length + 1 > kept.room) {
    auto *grown = static_cast<char *>(heap_realloc(kept.text, static_cast<uint32_t>(length + 1), tag));
    if (!grown) return nullptr;
    kept.text = grown;
    kept.room = static_cast<uint32_t>(length + 1);
  }
  std::memcpy(kept.text, text, length);
  kept.text[length] = '\0';
  return reinterpret_cast<const uint8_t *>(kept.text);
}

// A value as the host sees it: strings and numbers as text, nothing else.
const uint8_t *keep_value(lua_State *L, kept_text &kept, int index) {
  int type = lua_type(L, index);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return nullptr;
  size_t length = 0;
  const char *text = lua_tolstring(L, index, &length);  // a copy on the stack: the table keeps its number
  return keep(kept, text, length);
}

const char *text(const uint8_t *p) { return reinterpret_cast<const char *>(p); }

void push_global(lua_State *L, const char *root) {
  lua_pushstring(L, root);
  lua_rawget(L, LUA_GLOBALSINDEX);
}

void set_global(lua_State *L, const char *root) {  // the value on top
  lua_pushstring(L, root);
  lua_insert(L, -2);
  lua_rawset(L, LUA_GLOBALSINDEX);
}

void push_value(lua_State *L, const char *value) {
  if (value)
    lua_pushstring(L, value);
  else
    lua_pushnil(L);
}

struct access {
  const char *root;
  const char *name;
  const char *value;  // put
  int index;          // get by position
  const uint8_t *found_name;
  const uint8_t *found_value;
};

int put(lua_State *L) {
  auto *a = static_cast<access *>(lua_touserdata(L, 1));
  luaL_checkstack(L, SLOTS_NEEDED, "browser put");
  push_global(L, a->root);
  if (a->name && lua_istable(L, -1)) {
    debug_write(0, "browser put field: %s %s = %s\r\n", a->root, a->name, a->value);
    lua_pushstring(L, a->name);
    push_value(L, a->value);
    lua_rawset(L, -3);
  } else if (a->name) {
    debug_write(0, "browser update field: %s %s = %s\r\n", a->root, a->name, a->value);
    lua_newtable(L);
    lua_pushstring(L, a->name);
    push_value(L, a->value);
    lua_rawset(L, -3);
    set_global(L, a->root);
  } else {
    debug_write(0, "browser delete all : %s\r\n", a->root);
    lua_newtable(L);
    set_global(L, a->root);
  }
  return 0;
}

int get_by_name(lua_State *L) {
  auto *a = static_cast<access *>(lua_touserdata(L, 1));
  luaL_checkstack(L, SLOTS_NEEDED, "browser get");
  push_global(L, a->root);
  if (!lua_istable(L, -1)) return 0;
  push_value(L, a->name);
  lua_rawget(L, -2);
  a->found_value = keep_value(L, kept_value, -1);
  debug_write(0, "Found field : %s = %s\r\n", a->name, a->found_value);
  return 0;
}

int get_by_position(lua_State *L) {
  auto *a = static_cast<access *>(lua_touserdata(L, 1));
  luaL_checkstack(L, SLOTS_NEEDED, "browser get");
  push_global(L, a->root);
  if (!lua_istable(L, -1)) return 0;
  lua_pushnil(L);
  for (int position = 0; lua_next(L, -2) != 0; ++position) {
    if (position < a->index) {
      lua_pop(L, 1);
      continue;
    }
    if (lua_type(L, -2) == LUA_TSTRING) {  // a number key is not read as text: it would upset the walk
      size_t length = 0;
      const char *key = lua_tolstring(L, -2, &length);
      a->found_name = keep(kept_name, key, length);
      a->found_value = keep_value(L, kept_value, -1);
      debug_write(0, "Found field : %s = %s\r\n", a->found_name, a->found_value);
    }
    break;
  }
  return 0;
}

struct call {
  lua_CFunction work;
  access *args;
  int status;
};

// Leaves the stack as it was, also on top of a running script's.
void run_protected(lua_State *L, void *arg) {
  auto *c = static_cast<call *>(arg);
  const int top = lua_gettop(L);
  scriptlet_budget_enter(L, "host access");
  c->status = lua_cpcall(L, c->work, c->args);
  if (c->status != 0)
    logger_error("scriptlet: host access to %s failed - %s", c->args->root,
                 lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?");
  lua_settop(L, top);
  scriptlet_budget_leave();
}

bool run(lua_CFunction work, access &args) {
  lua_State *L = scriptlet_get();
  if (!L || !args.root) return false;
  call c{work, &args, -1};
  return scriptlet_guard(L, run_protected, &c) && c.status == 0;
}

}  // namespace

void scriptlet_release_host_texts() {
  for (kept_text *kept : {&kept_name, &kept_value}) {
    heap_free(kept->text, tag);
    *kept = {};
  }
}

void scriptlet_put_lua_value(const uint8_t *root, const uint8_t *name, const uint8_t *value) {
  access args{text(root), text(name), text(value), 0, nullptr, nullptr};
  run(put, args);
  debug_write(0, "browser put done\r\n");
}

void scriptlet_get_lua_value_by_name(const uint8_t *root, const uint8_t *name, const uint8_t **value) {
  debug_write(0, "browser get value by name: %s.%s\r\n", root, name);
  access args{text(root), text(name), nullptr, 0, nullptr, nullptr};
  *value = run(get_by_name, args) ? args.found_value : nullptr;
}

void scriptlet_get_lua_value(const uint8_t *root, uint16_t index, const uint8_t **name, const uint8_t **value) {
  debug_write(0, "browser get field: %s [%d]\r\n", root, index);
  access args{text(root), nullptr, nullptr, index, nullptr, nullptr};
  const bool done = run(get_by_position, args);
  *name = done ? args.found_name : nullptr;
  *value = done ? args.found_value : nullptr;
}
