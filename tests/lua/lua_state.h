// A Lua state as the engine makes one (its own bounded allocator, the three
// opened libraries, an instruction budget), and chunks run in it with their
// results or errors as text.
#pragma once

#include <cstddef>
#include <string>

extern "C" {
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
}

class LuaState {
 public:
  static constexpr size_t default_memory = 16 << 20;
  static constexpr int default_budget = 1'000'000;  // instructions a run may take

  explicit LuaState(size_t memory_limit = default_memory);
  ~LuaState();
  LuaState(const LuaState &) = delete;
  LuaState &operator=(const LuaState &) = delete;

  lua_State *get() const { return L_; }
  void close();
  size_t bytes_in_use() const { return used_; }
  void set_budget(int instructions) { budget_ = instructions; }

  // Loads `code` (chunk name "=test") and runs it with `args` already pushed:
  // the results joined by ',' ("nil", "true", numbers as the engine writes
  // them), or "load error: <message>" / "run error: <message>".
  std::string run(const std::string &code, int args = 0);

 private:
  static void *allocate(void *ud, void *ptr, size_t old_size, size_t new_size);
  static void count_hook(lua_State *L, lua_Debug *ar);

  lua_State *L_ = nullptr;
  size_t used_ = 0;
  size_t limit_;
  int budget_ = default_budget;
  int spent_ = 0;
};

// Every value from `index` to the top as text, joined by ','.
std::string lua_values_text(lua_State *L, int index);
