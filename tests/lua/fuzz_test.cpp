// Scripts come from configuration images: random and mangled sources are
// loaded and run under an instruction budget and a memory bound. Nothing
// may crash, every error comes back as an error, the state goes on working
// after each one, and closing it gives every byte back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lua_state.h"

namespace {

// Seeds that reach the changed parts: arithmetic, conversions, format,
// loops, coroutines, tables, strings and the loaders.
const std::vector<std::string> seeds = {
    "local a, b = 7, -2 return a / b, a % b, a ^ 3, -a, a * 2147483647",
    "local t = {} for i = 2147483640, 2147483647 do t[#t + 1] = i end return #t",
    "for i = -2147483647 - 1, -2147483640 do local x = i / -1 end",
    "return tonumber('0x1F'), tonumber(' 12 '), tonumber('1.5'), '10' + 0x10",
    "return string.format('%05d|%x|%o|%c|%s|%q', 42, 255, 8, 65, 'ab', 'q\\n')",
    "return string.format('%-5d %.2f', 1, 2)",
    "local co = coroutine.create(function(a) while true do a = coroutine.yield(a * 2) end end)\n"
    "for i = 1, 10 do coroutine.resume(co, i) end return coroutine.status(co)",
    "local s = ('abc'):rep(10) return s:gsub('b', '%0%0'), s:find('c.a'), s:byte(1, -1)",
    "local t = {5, 3, 9, 1} table.sort(t) return table.concat(t, ','), unpack(t)",
    "local f = loadstring('return 1 + ...') return f(41), pcall(loadstring, '\\027Lua')",
    "local x = 0 while true do x = x + 1 end",
    "local function f(n) if n == 0 then return 0 end return 1 + f(n - 1) end return f(100)",
    "local t = setmetatable({}, {__index = function(t, k) return k * 2 end}) return t[21]",
    "local s = '' for i = 1, 100 do s = s .. tostring(i ^ i) end return #s",
    "return 2 ^ 2147483647, 0x80000000 % -1, 1 % 0",
    "local a = {} a[-2147483647 - 1] = 1 a[2147483647] = 2 return next(a)",
    "return select(-1, 1, 2, 3), select('#', unpack({1, 2, 3}, -2, 2))",
    "error(setmetatable({}, {__tostring = function() return 'x' end}))",
};

const std::vector<std::string> tokens = {
    " + ", " - ", " * ", " / ", " % ", " ^ ", " .. ", "(", ")", "{", "}", "[", "]", " end ", " do ",
    " function() ", " local ", " return ", "0", "-1", "2147483647", "0x80000000", "1.5", "'%d'",
    "\"", "'", "[[", "]]", "--", "\n", ";", ",", "=", "#", "...", " and ", " or ", " not ", "\033Lua",
    "coroutine.yield()", "string.format", "('%5.2s'):format", "setmetatable", "error", "pcall(",
};

const std::vector<std::string> numbers = {"0",      "1",          "-1",         "2147483647",
                                          "0x80000000", "(-2147483647 - 1)", "65536", "'12'", "' 0x10 '", "'1.5'"};
const std::string operators = "+-*/%^";

// Mostly small edits that keep a script well formed enough to run: other
// numbers and operators, another seed in front; some that break it.
std::string mutate(std::string s, std::mt19937 &rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
  int edits = 1 + static_cast<int>(pick(2));
  for (int e = 0; e < edits; ++e) {
    size_t at = pick(s.size());
    switch (pick(7)) {
      case 0: s.insert(at, tokens[pick(tokens.size() - 1)]); break;
      case 1: s.erase(at, pick(8)); break;
      case 2: if (at < s.size()) s[at] = static_cast<char>(pick(255)); break;
      case 3: s.insert(at, s.substr(pick(s.size()), pick(16))); break;
      case 4: s = seeds[pick(seeds.size() - 1)] + "\n" + s; break;
      case 5:
      case 6: {
        size_t digit = s.find_first_of("0123456789", at);
        if (digit == std::string::npos) break;
        size_t end = s.find_first_not_of("0123456789", digit);
        s.replace(digit, (end == std::string::npos ? s.size() : end) - digit, numbers[pick(numbers.size() - 1)]);
        break;
      }
      default: {
        size_t op = s.find_first_of(operators, at);
        if (op != std::string::npos) s[op] = operators[pick(operators.size() - 1)];
        break;
      }
    }
  }
  return s;
}

int cases() {
  // More in a long run: LUA_FUZZ_CASES=100000
  const char *n = std::getenv("LUA_FUZZ_CASES");
  return n ? std::atoi(n) : 4000;
}

TEST(LuaFuzz, MangledScriptsNeverCrashTheInterpreter) {
  // A failure names its seed; LUA_FUZZ_SEED=<seed> runs the same cases again.
  const char *fixed_seed = std::getenv("LUA_FUZZ_SEED");
  unsigned seed = fixed_seed ? static_cast<unsigned>(std::strtoul(fixed_seed, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  size_t load_errors = 0, run_errors = 0, runs = 0;
  {
    LuaState lua(4 << 20);
    lua.set_budget(20'000);
    lua_State *L = lua.get();
    for (int i = 0; i < cases(); ++i) {
      std::string code = mutate(seeds[i % seeds.size()], rng);
      std::string got = lua.run(code);
      if (got.rfind("load error: ", 0) == 0)
        ++load_errors;
      else if (got.rfind("run error: ", 0) == 0)
        ++run_errors;
      else
        ++runs;
      // As after every scriptlet: an empty stack and a full collection.
      // Whatever the script left behind, the state then runs the next one.
      ASSERT_EQ(lua_gettop(L), 0) << code;
      lua_gc(L, LUA_GCCOLLECT, 0);
      ASSERT_EQ(lua.run("return 6 * 7, ('x'):rep(3)"), "42,xxx") << "after: " << code;
    }
    lua.close();
    EXPECT_EQ(lua.bytes_in_use(), 0u);
  }
  // The mangled scripts reached the compiler's errors, the VM's errors and
  // whole runs alike.
  std::printf("load errors %zu, run errors %zu, whole runs %zu\n", load_errors, run_errors, runs);
  size_t tenth = static_cast<size_t>(cases() / 10);
  EXPECT_GT(load_errors, tenth);
  EXPECT_GT(run_errors, tenth / 4);
  EXPECT_GT(runs, tenth);
}

TEST(LuaFuzz, RunningOutOfMemoryIsAnErrorAndTheStateRecovers) {
  LuaState lua(256 << 10);
  EXPECT_EQ(lua.run("local t = {} for i = 1, 1000000 do t[i] = ('x'):rep(64) .. i end"),
            "run error: not enough memory");
  lua_gc(lua.get(), LUA_GCCOLLECT, 0);
  EXPECT_EQ(lua.run("return 6 * 7"), "42");
}

}  // namespace
