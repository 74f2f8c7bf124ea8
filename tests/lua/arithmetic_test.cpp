// The interpreter's numbers are 32-bit integers. Each operator is checked
// against a model of two's-complement arithmetic over edge and random
// operands, by the three roads a number takes: variables at run time, texts
// converted on the way, and literals that the compiler folds.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lua_state.h"

extern "C" {
#include "lobject.h"
#include "lopcodes.h"
}

namespace {

constexpr int32_t min32 = std::numeric_limits<int32_t>::min();
constexpr int32_t max32 = std::numeric_limits<int32_t>::max();

const std::vector<int32_t> edge_values = {0,  1,     -1,     2,     -2,     3,      -3,         7,
                                          -7, 10,    46341,  -46341, 65536, max32, max32 - 1, min32,
                                          min32 + 1, 123456789, -987654321};

const char *const division_by_zero = "attempt to divide by zero";
const char *const division_overflow = "integer overflow in division";

int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The model: the result, or the error text it must raise.
struct Outcome {
  std::optional<int32_t> value;
  const char *error = nullptr;
};

// '^' as repeated multiplication; only small exponents are modelled directly.
int32_t power_by_multiplying(int32_t x, int32_t e) {
  uint32_t r = 1;
  for (int32_t i = 0; i < e; ++i) r *= static_cast<uint32_t>(x);
  return static_cast<int32_t>(r);
}

Outcome model(char op, int32_t a, int32_t b) {
  switch (op) {
    case '+': return {wrap(int64_t{a} + b)};
    case '-': return {wrap(int64_t{a} - b)};
    case '*': return {wrap(int64_t{a} * b)};
    case '/':
    case '%':
      if (b == 0) return {std::nullopt, division_by_zero};
      if (a == min32 && b == -1) return {std::nullopt, division_overflow};
      return {op == '/' ? a / b : a % b};
    case '^': return {power_by_multiplying(a, b)};
  }
  return {};
}

// A literal that reads back as exactly `v`: negative numbers as their
// hexadecimal bit pattern (a decimal -2147483648 would be the negation of a
// clamped 2147483647).
std::string literal(int32_t v) {
  if (v >= 0) return std::to_string(v);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(v));
  return buf;
}

void expect_outcome(const std::string &got, const Outcome &want, const std::string &what) {
  if (want.value) {
    EXPECT_EQ(got, std::to_string(*want.value)) << what;
  } else {
    EXPECT_EQ(got.rfind("run error: ", 0), 0u) << what << " gave " << got;
    EXPECT_NE(got.find(want.error), std::string::npos) << what << " gave " << got;
  }
}

std::vector<std::pair<int32_t, int32_t>> operand_pairs() {
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int32_t a : edge_values)
    for (int32_t b : edge_values) pairs.emplace_back(a, b);
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int32_t> any(min32, max32);
  std::uniform_int_distribution<int32_t> small(-100, 100);
  for (int i = 0; i < 2000; ++i) pairs.emplace_back(any(rng), i % 4 == 0 ? small(rng) : any(rng));
  return pairs;
}

bool modelled(char op, int32_t b) { return op != '^' || b <= 64; }

class LuaArithmetic : public ::testing::TestWithParam<char> {};

TEST_P(LuaArithmetic, VariablesAtRunTimeFollowTheModel) {
  char op = GetParam();
  LuaState lua;
  std::string code = std::string("local a, b = ...; return a ") + op + " b";
  for (auto [a, b] : operand_pairs()) {
    if (!modelled(op, b)) continue;
    lua_pushnumber(lua.get(), a);
    lua_pushnumber(lua.get(), b);
    expect_outcome(lua.run(code, 2), model(op, a, b), std::to_string(a) + op + std::to_string(b));
  }
}

TEST_P(LuaArithmetic, TextsConvertedToNumbersFollowTheModel) {
  char op = GetParam();
  LuaState lua;
  std::string code = std::string("local a, b = ...; return a ") + op + " b";
  for (auto [a, b] : operand_pairs()) {
    if (!modelled(op, b)) continue;
    // The left operand as decimal text, the right one as hexadecimal text
    // with blanks around it.
    lua_pushstring(lua.get(), std::to_string(a).c_str());
    lua_pushstring(lua.get(), (" " + literal(b) + "\t").c_str());
    expect_outcome(lua.run(code, 2), model(op, a, b), '"' + std::to_string(a) + '"' + op + literal(b));
  }
}

// True when the loaded function at the top of the stack computes nothing:
// the compiler folded its expression into a constant.
bool folded(lua_State *L) {
  auto *closure = static_cast<const Closure *>(lua_topointer(L, -1));
  const Proto *p = closure->l.p;
  for (int i = 0; i < p->sizecode; ++i) {
    OpCode op = GET_OPCODE(p->code[i]);
    if (op >= OP_ADD && op <= OP_UNM) return false;
  }
  return true;
}

TEST_P(LuaArithmetic, LiteralsFoldedByTheCompilerFollowTheModel) {
  char op = GetParam();
  LuaState lua;
  lua_State *L = lua.get();
  for (auto [a, b] : operand_pairs()) {
    if (!modelled(op, b)) continue;
    std::string code = "return " + literal(a) + " " + op + " " + literal(b);
    Outcome want = model(op, a, b);
    ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0) << code;
    // What would raise an error is left to the VM, everything else is folded.
    EXPECT_EQ(folded(L), want.value.has_value()) << code;
    lua_pop(L, 1);
    expect_outcome(lua.run(code), want, code);
  }
}

INSTANTIATE_TEST_SUITE_P(Operators, LuaArithmetic, ::testing::Values('+', '-', '*', '/', '%', '^'),
                         [](const ::testing::TestParamInfo<char> &op) {
                           switch (op.param) {
                             case '+': return std::string("Add");
                             case '-': return std::string("Subtract");
                             case '*': return std::string("Multiply");
                             case '/': return std::string("Divide");
                             case '%': return std::string("Remainder");
                             default: return std::string("Power");
                           }
                         });

TEST(LuaArithmetic, UnaryMinusWrapsOnEveryRoad) {
  LuaState lua;
  for (int32_t a : edge_values) {
    int32_t want = wrap(-int64_t{a});
    lua_pushnumber(lua.get(), a);
    EXPECT_EQ(lua.run("local a = ...; return -a", 1), std::to_string(want)) << a;
    lua_pushstring(lua.get(), std::to_string(a).c_str());
    EXPECT_EQ(lua.run("local a = ...; return -a", 1), std::to_string(want)) << a;
    EXPECT_EQ(lua.run("return -" + literal(a)), std::to_string(want)) << a;
  }
}

// Large exponents: each result must be the previous one times the base.
TEST(LuaArithmetic, PowerOfLargeExponentsIsRepeatedMultiplication) {
  LuaState lua;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> any(min32, max32);
  std::uniform_int_distribution<int32_t> exponent(65, max32);
  for (int i = 0; i < 500; ++i) {
    int32_t x = i < static_cast<int>(edge_values.size()) ? edge_values[i] : any(rng);
    int32_t e = exponent(rng);
    lua_pushnumber(lua.get(), x);
    lua_pushnumber(lua.get(), e);
    std::string got = lua.run("local x, e = ...; return x ^ e, x ^ (e - 1)", 2);
    auto comma = got.find(',');
    ASSERT_NE(comma, std::string::npos) << got;
    int32_t high = std::stoi(got.substr(0, comma));
    int32_t low = std::stoi(got.substr(comma + 1));
    EXPECT_EQ(high, wrap(int64_t{low} * x)) << x << "^" << e;
  }
}

TEST(LuaArithmetic, CasesOfTheEngineManual) {
  struct Case {
    const char *code;
    const char *result;
  };
  const Case cases[] = {
      {"return 7 / 2", "3"},
      {"return -7 / 2", "-3"},
      {"return -7 % 2", "-1"},
      {"return 7 % -2", "1"},
      {"return 2 ^ 10", "1024"},
      {"return 5 ^ 0", "1"},
      {"return 2 ^ 31", "-2147483648"},
      {"return 3 ^ -1, 0 ^ 0, 7 ^ 1", "1,1,7"},
      {"return 2147483647 + 1", "-2147483648"},
      {"return 65536 * 65536", "0"},
      {"return \"10\" + 5, \"0x10\" * 2", "15,32"},
  };
  LuaState lua;
  for (const auto &c : cases) EXPECT_EQ(lua.run(c.code), c.result) << c.code;
}

TEST(LuaArithmetic, DivisionErrorsNameWhereTheyHappen) {
  LuaState lua;
  EXPECT_EQ(lua.run("local z = 0\nreturn 1 / z"), std::string("run error: test:2: ") + division_by_zero);
  EXPECT_EQ(lua.run("return 1 % 0"), std::string("run error: test:1: ") + division_by_zero);
  EXPECT_EQ(lua.run("local m = -2147483647 - 1\nlocal q = m / -1"),
            std::string("run error: test:2: ") + division_overflow);
  EXPECT_EQ(lua.run("return 0x80000000 % -1"), std::string("run error: test:1: ") + division_overflow);
  // Protected calls catch them as any other error.
  EXPECT_EQ(lua.run("return pcall(function() return 5 / 0 end)"),
            std::string("false,test:1: ") + division_by_zero);
}

}  // namespace
