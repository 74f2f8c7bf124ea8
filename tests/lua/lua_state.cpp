#include "lua_state.h"

#include <cstdlib>

namespace {

constexpr int hook_every = 1000;  // instructions between two budget checks

}  // namespace

LuaState::LuaState(size_t memory_limit) : limit_(memory_limit) {
  L_ = lua_newstate(allocate, this);
  if (!L_) std::abort();
  luaL_openlibs(L_);
  lua_sethook(L_, count_hook, LUA_MASKCOUNT, hook_every);
}

LuaState::~LuaState() { close(); }

void LuaState::close() {
  if (L_) lua_close(L_);
  L_ = nullptr;
}

void *LuaState::allocate(void *ud, void *ptr, size_t old_size, size_t new_size) {
  auto *self = static_cast<LuaState *>(ud);
  if (new_size == 0) {
    std::free(ptr);
    self->used_ -= old_size;
    return nullptr;
  }
  if (new_size > old_size && self->used_ + (new_size - old_size) > self->limit_) return nullptr;
  void *grown = std::realloc(ptr, new_size);
  if (grown) self->used_ = self->used_ - old_size + new_size;
  return grown;
}

void LuaState::count_hook(lua_State *L, lua_Debug *) {
  // The state's allocator data is the LuaState.
  void *ud = nullptr;
  lua_getallocf(L, &ud);
  auto *self = static_cast<LuaState *>(ud);
  self->spent_ += hook_every;
  if (self->spent_ > self->budget_) luaL_error(L, "instruction budget spent");
}

std::string lua_values_text(lua_State *L, int index) {
  std::string out;
  for (int i = index; i <= lua_gettop(L); ++i) {
    if (i > index) out += ',';
    switch (lua_type(L, i)) {
      case LUA_TNIL: out += "nil"; break;
      case LUA_TBOOLEAN: out += lua_toboolean(L, i) ? "true" : "false"; break;
      case LUA_TNUMBER:
      case LUA_TSTRING: {
        size_t n = 0;
        lua_pushvalue(L, i);  // tolstring turns a number into a string in place
        const char *s = lua_tolstring(L, -1, &n);
        out.append(s, n);
        lua_pop(L, 1);
        break;
      }
      default: out += luaL_typename(L, i); break;
    }
  }
  return out;
}

std::string LuaState::run(const std::string &code, int args) {
  int base = lua_gettop(L_) - args;
  spent_ = 0;
  // As the engine starts each run's count: without what an earlier run
  // left charged and not yet counted.
  lua_sethook(L_, count_hook, LUA_MASKCOUNT, hook_every);
  std::string out;
  if (luaL_loadbuffer(L_, code.data(), code.size(), "=test") != 0) {
    out = std::string("load error: ") + (lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "?");
  } else {
    lua_insert(L_, base + 1);
    if (lua_pcall(L_, args, LUA_MULTRET, 0) != 0)
      out = std::string("run error: ") + (lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "?");
    else
      out = lua_values_text(L_, base + 1);
  }
  lua_settop(L_, base);
  return out;
}
