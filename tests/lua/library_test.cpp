// What scripts meet of the interpreter besides arithmetic: text and number
// conversions, string.format, the loaders, the opened libraries and loops
// at the ends of the number range.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bsp/romfs.h"
#include "imagebuild/imagebuild.h"
#include "lua_state.h"

namespace {

struct Case {
  std::string code;
  std::string result;
};

void expect_cases(const std::vector<Case> &cases) {
  LuaState lua;
  for (const auto &c : cases) EXPECT_EQ(lua.run(c.code), c.result) << c.code;
}

TEST(LuaConversion, TonumberReadsDecimalOrHexadecimalText) {
  struct Text {
    const char *text;
    const char *number;
  };
  const Text texts[] = {
      {"12 ", "12"},          {" \t-42\n", "-42"},        {"+5", "5"},
      {"0x10", "16"},         {"0x1F", "31"},             {"-0x10", "-16"},
      {" 0XfF ", "255"},      {"0xFFFFFFFF", "-1"},       {"0x100000000", "-1"},
      {"2147483647", "2147483647"}, {"2147483648", "2147483647"}, {"-2147483648", "-2147483648"},
      {"-2147483649", "-2147483648"}, {"99999999999999999999", "2147483647"},
      {"1.5", "nil"},         {"1e5", "nil"},             {"1.", "nil"},
      {"", "nil"},            {" ", "nil"},               {"x10", "nil"},
      {"0x", "nil"},          {"12a", "nil"},             {"0x1G", "nil"},
      {"- 5", "nil"},         {"5 5", "nil"},
  };
  LuaState lua;
  for (const auto &t : texts) {
    lua_pushstring(lua.get(), t.text);
    EXPECT_EQ(lua.run("return tonumber((...))", 1), t.number) << '"' << t.text << '"';
  }
}

TEST(LuaConversion, NumbersInSourceAreIntegers) {
  expect_cases({
      {"return 0x10, 0XFFFFFFFF, 2147483648", "16,-1,2147483647"},
      {"x = 1.5", "load error: test:1: malformed number near '1.5'"},
      {"return 1e3", "load error: test:1: malformed number near '1e3'"},
      {"return 12abc", "load error: test:1: malformed number near '12abc'"},
  });
}

TEST(LuaConversion, NumbersBecomePlainDecimalText) {
  expect_cases({
      {"return tostring(-2147483647 - 1), 7 .. '', 10 / 4 .. ''", "-2147483648,7,2"},
      {"return ('%d'):rep(2) .. 0", "%d%d0"},
      {"return #tostring(123456789)", "9"},
  });
}

TEST(LuaMessages, TheMessageFormatterTakes32BitNumbersAndKeepsUnknownItems) {
  LuaState lua;
  lua_State *L = lua.get();
  int marker = 0;
  const char *text = lua_pushfstring(L, "%d|%f|%s|%c|%%|%x|%p", -5, 77, "ab", 'Z', static_cast<void *>(&marker));
  std::string s = text;
  std::string pointer = s.substr(s.rfind('|') + 1);
  EXPECT_EQ(s.substr(0, s.rfind('|') + 1), "-5|77|ab|Z|%|%x|");
  EXPECT_EQ(pointer.size(), 8u) << s;
  EXPECT_EQ(pointer.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  lua_pop(L, 1);
}

TEST(LuaFormat, IntegerItemsGoThroughTheEngineFormatter) {
  expect_cases({
      {"return string.format('%05d', 42)", "00042"},
      {"return string.format('%d|%i|%5d', -5, 7, 42)", "-5|7|   42"},
      {"return string.format('%u %x %X %08X', -1, 255, 255, -1)", "4294967295 ff FF FFFFFFFF"},
      {"return string.format('%o %5o %05o %o', 8, 8, 8, -1)", "10    10 00010 37777777777"},
      {"return string.format('%.3d|%3.1x', 5, 17)", "5| 11"},
      // A flag other than '0' stops the formatter: the rest is text.
      {"return string.format('%-5d|%+d|% d|%#x|%-o', 1, 2, 3, 4, 5)", "-5ld|+ld| ld|#lx|-lo"},
      {"return string.format('%c%c%c', 65, 321, 0x6a)", "AAj"},
      {"return string.format('%5s|%.1s|%s', 'ab', 'xyz', 12)", "ab|xyz|12"},
      {"return string.format('%q', 'a\"b\\\\c\\nd\\re\\0f')", "\"a\\\"b\\\\c\\\nd\\re\\000f\""},
      {"return string.format('100%% %s', 'done')", "100% done"},
  });
}

TEST(LuaFormat, UnknownOptionsAndBadSpecificationsAreErrors) {
  std::vector<Case> cases;
  for (const char *option : {"e", "E", "f", "g", "G", "a", "p", "n", "l", "h"})
    cases.push_back({std::string("return string.format('%.2") + option + "', 1)",
                     std::string("run error: test:1: invalid option '%") + option + "' to 'format'"});
  cases.push_back({"return string.format('%------d', 1)", "run error: test:1: invalid format (repeated flags)"});
  cases.push_back({"return string.format('%100d', 1)",
                   "run error: test:1: invalid format (width or precision too long)"});
  cases.push_back({"return string.format('%.123d', 1)",
                   "run error: test:1: invalid format (width or precision too long)"});
  cases.push_back({"return string.format('%d')", "run error: test:1: bad argument #2 to 'format' (no value)"});
  cases.push_back({"return string.format('%d', 'x')",
                   "run error: test:1: bad argument #2 to 'format' (number expected, got string)"});
  expect_cases(cases);
}

TEST(LuaLibraries, OnlyBaseWithCoroutineStringAndTableAreOpen) {
  expect_cases({
      {"return type(print), type(math), type(io), type(os), type(debug), type(package), type(require)",
       "nil,nil,nil,nil,nil,nil,nil"},
      {"return type(string.format), type(table.concat), type(coroutine.wrap), type(pcall)",
       "function,function,function,function"},
      {"local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end)\n"
       "return co(1), co(21)",
       "2,42"},
      {"print('x')", "run error: test:1: attempt to call global 'print' (a nil value)"},
      {"return select('#', unpack({}, 2147483647, 2147483647)), pcall(unpack, {}, -2147483647 - 1, 2147483647)",
       "1,false,too many results to unpack"},
  });
  EXPECT_EQ(luaL_newstate(), nullptr);
}

// A precompiled chunk, as string.dump makes one.
TEST(LuaLoaders, PrecompiledChunksAreNeverLoaded) {
  LuaState lua;
  lua_State *L = lua.get();
  std::string binary = lua.run("return string.dump(function() return 1 end)");
  ASSERT_EQ(binary.rfind("\033Lua", 0), 0u);
  const std::string refused = "precompiled chunks are not loaded";

  EXPECT_EQ(luaL_loadbuffer(L, binary.data(), binary.size(), "=bin"), LUA_ERRSYNTAX);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find(refused), std::string::npos);
  lua_pop(L, 1);

  lua_pushlstring(L, binary.data(), binary.size());
  std::string got = lua.run(
      "local b = ...\n"
      "local parts, i = {b:sub(1, 3), b:sub(4)}, 0\n"
      "local f1, e1 = loadstring(b)\n"
      "local f2, e2 = load(function() i = i + 1 return parts[i] end)\n"
      "return f1, e1, f2, e2",
      1);
  EXPECT_EQ(got, "nil," + refused + ",nil," + refused);

  std::string image = imagebuild::build_image({{"/bin.lua", binary}});
  ASSERT_EQ(romfs_mount(image.data(), static_cast<uint32_t>(image.size())), 0);
  EXPECT_NE(lua.run("return loadfile('/bin.lua')").find(refused), std::string::npos);
  romfs_unmount();
}

TEST(LuaLoaders, FilesComeFromTheConfigurationImageByExactPath) {
  std::string image = imagebuild::build_image({
      {"/scripts/answer.lua", "return 40 + 2"},
      {"/scripts/bad.lua", "local x = 1\nerror('broken')"},
  });
  ASSERT_EQ(romfs_mount(image.data(), static_cast<uint32_t>(image.size())), 0);
  expect_cases({
      {"return dofile('/scripts/answer.lua')", "42"},
      {"return loadfile('/scripts/answer.lua')()", "42"},
      {"return loadfile('/scripts/ANSWER.lua')", "nil,cannot read /scripts/ANSWER.lua"},
      {"return loadfile('scripts/answer.lua')", "nil,cannot read scripts/answer.lua"},
      {"return loadfile()", "nil,cannot read unknown"},
      {"return pcall(dofile, '/scripts/bad.lua')", "false,/scripts/bad.lua:2: broken"},
  });
  romfs_unmount();
  expect_cases({{"return loadfile('/scripts/answer.lua')", "nil,cannot read /scripts/answer.lua"}});
}

TEST(LuaLoops, NumericForLoopsEndAtTheEndsOfTheRange) {
  expect_cases({
      {"local n = 0 for i = 2147483640, 2147483647 do n = n + 1 end return n", "8"},
      {"local n, last = 0 for i = -2147483641, -2147483647 - 1, -1 do n = n + 1 last = i end return n, last",
       "8,-2147483648"},
      {"local n, first = 0 for i = -2147483647 - 1, -2147483646 do n = n + 1 first = first or i end return n, first",
       "3,-2147483648"},
      {"local n = 0 for i = 0, 2147483647, 2147483647 do n = n + 1 end return n", "2"},
      {"local n = 0 for i = 2147483647, -2147483647 - 1, -2147483647 do n = n + 1 end return n", "3"},
      {"local s = '' for i = 10, 1, -3 do s = s .. i .. ' ' end return s", "10 7 4 1 "},
      {"local n = 0 for i = 1, 0 do n = n + 1 end return n", "0"},
      {"for i = 1, 'x' do end", "run error: test:1: 'for' limit must be a number"},
  });
}

TEST(LuaLoops, HugePowersAreQuick) {
  LuaState lua;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lua.run("return 2 ^ 2147483647, 3 ^ 2147483647, (-1) ^ 2147483647"), "0,-1431655765,-1");
  // Frozen for seconds would mean a multiplication per unit of the exponent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Pattern matching runs in C: a pattern nested deep enough to overflow the
// C stack is an error of the call, and one that backtracks without end is
// stopped by its steps, which are charged to the instruction budget.
TEST(LuaPatterns, RunawayMatchesAreErrorsAndOrdinaryOnesStillWork) {
  LuaState lua;
  auto start = std::chrono::steady_clock::now();
  expect_cases({
      {"return ('x'):rep(100000):find(('x?'):rep(100000) .. 'y')", "run error: test:1: pattern too complex"},
      {"return ('a'):rep(40):find(('a?'):rep(40) .. ('a'):rep(40) .. 'b')", "run error: test:1: instruction budget spent"},
      {"return ('a'):rep(100000):gsub('(a)', '%1'):len()", "100000"},
      {"return ('key=value; k2=v2'):match('(%w+)=(%w+)')", "key,value"},
      {"return ('[[x]]'):find('%b[]')", "1,5"},
      {"local n = 0 for w in ('a b c d'):gmatch('%a') do n = n + 1 end return n", "4"},
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Work done inside one C function (bytes scanned or built, elements moved,
// comparisons) counts against the instruction budget as it is done: a
// single call that would run for seconds is stopped in its loop, and calls
// within the budget give their results as before.
TEST(LuaBudget, WorkInsideOneCallIsChargedAndStopsIt) {
  expect_cases({
      {"return ('('):rep(20000):find('%b()')", "run error: test:1: instruction budget spent"},
      {"return ('a'):rep(100000):find(('a'):rep(50000) .. 'b', 1, true)", "run error: test:1: instruction budget spent"},
      {"return ('b'):rep(10000):find('[' .. ('a'):rep(10000) .. ']')", "run error: test:1: instruction budget spent"},
      {"local t = {} for i = 1, 100000 do t[i] = -i end table.sort(t)", "run error: test:1: instruction budget spent"},
      {"local p = ('a'):rep(100000) .. '.' for i = 1, 1000 do ('x'):find(p) end",
       "run error: test:1: instruction budget spent"},
      // Every element would move: stopped before the first does.
      {"table.insert({}, -2147483647, 1)", "run error: test:1: instruction budget spent"},
      {"local s = ('x'):rep(2000000) return #s:upper()", "run error: test:1: instruction budget spent"},
      // Within the budget nothing changes.
      {"return #('x'):rep(100000):upper(), ('(()())'):find('%b()'), ('abc'):find('c', 1, true)", "100000,1,3,3"},
      {"local t = {} for i = 1, 1000 do t[i] = 1001 - i end table.sort(t) return t[1], t[1000]", "1,1000"},
  });
}

// The budget reaches into finalisers too, which run with the debug hooks off.
TEST(LuaBudget, FinaliserIsCounted) {
  expect_cases({
      {"local p = newproxy(true) getmetatable(p).__gc = function() for i = 1, 5000000 do end end p = nil collectgarbage()",
       "run error: instruction budget spent"},
      {"return 'next run'", "next run"},
  });
}

}  // namespace
