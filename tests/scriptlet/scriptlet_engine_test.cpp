// The scriptlet host inside the engine linked into this test: a new
// configuration image keeps the scripts' globals, and a fuzz loop of
// mangled scripts and host calls never costs the next receipt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "linked_scripts.h"
#include "script_image.h"
#include "scriptlet/libraries.h"
#include "scriptlet/lua_api.h"
#include "scriptlet/scriptlet.h"
#include "scriptlet/scriptlet_alloc.h"
#include "scriptlet/scriptlet_budget.h"
#include "bsp/work_meter.h"

namespace {

using script_image::receipt;
using script_image::Script;

using namespace linked_scripts;

void store_image(const std::vector<Script> &scripts, uint32_t version) {
  linked_scripts::store_image(script_image::files(scripts), version);
}

TEST(ScriptletReload, GlobalsSurviveANewConfiguration) {
  store_image({{"COUNT", "store = store or {} store.count = (store.count or 0) + 1", "GUID-COUNT"}}, 1);
  const std::string first = receipt({"Milk 1.15", "COUNT"});
  EXPECT_EQ(print(first), first);
  ASSERT_EQ(field("store", "count"), "1");

  store_image({{"TALLY", "store.count = store.count + 100", "GUID-TALLY"}}, 2);
  const std::string second = receipt({"COUNT", "TALLY"});
  EXPECT_EQ(print(second), second);
  EXPECT_EQ(field("store", "count"), "101") << "the new image's script found the old one's global";
  EXPECT_TRUE(engine().has_debug_line("EXECUTE LUA SCRIPT GUID-TALLY"));
}

// Seeds: the shapes scripts take, and the ones that must be stopped.
const char *const seeds[] = {
    "local t = {} for i = 1, 100 do t[i] = i * i end store = t",
    "ext_in = {a = '1'} ext_out = {} for k, v in pairs(ext_in) do ext_out[k] = v .. '!' end",
    "local s = string.format('%05d|%x|%s|%q', 42, 255, 'ab', 'q\"') x = s:upper():sub(2, 5)",
    "local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) y = co(1) y = co(y)",
    "local ok, e = pcall(error, {}) z = ok or type(e) == 'table'",
    "setmetatable(_G, {__index = function(_, k) return k end}) w = undefined_name",
    "local t = setmetatable({}, {__gc = true, __index = table}) t:insert(1) t:insert(2) n = t:concat(',')",
    "table.sort({3, 1, 2}, function(a, b) return a < b end) s = ('x'):rep(10):gsub('x', 'y')",
    "local a = 2147483647 local b = a + 1 local c = -b -- comment",
    "local p = newproxy(true) getmetatable(p).__gc = function() error('late') end p = nil",
    "for i = 2147483640, 2147483647 do last = i end",
    "string = nil table = nil coroutine = nil",
    "while true do end",
    "local t = {} while true do t[#t + 1] = {} end",
    "local function f() return f() + 1 end f()",
    "x = 1 / 0",
    "error(setmetatable({}, {__tostring = function() return 'obj' end}))",
    "ext_html = string.rep('<p>', 100) shop = {name = 'n', [1] = 2, t = {}}",
    "env.event('X', 1) env.event({}) env.display_alert_image(1, 2, 3, 't') env.dump_heap('x') "
    "env.force_signs_negative({}) env.activation_output(nil) t = {env.get_time_local()}",
    "a, b = data.search_guid('GUID-PROBE', 'k') c = data.search_guid({}, 1) system.log(nil) "
    "system.log('m', 'ERROR') kbd.output({}) scan.output('ab') system.persist(env)",
    "local v = system.version() x = v.major + system.random() % 7 .. env.posid() .. env.print_mode() "
    ".. tostring(env.get_site_param()) .. env.is_idle() .. env.is_online()",
    "print.guid({a = 1, [2] = ''}, 1, '#', '#99999999999', 'GUID-PROBE', {}) print.objects({}, nil, {[0] = 5}) "
    "print.render(('x'):rep(300)) print.debug() print.string({}) x = print.test(1, 2)",
    "for i = 1, 50 do timer.set(i % 7, i, function() error('late') end) end timer.cancel(3) "
    "timer.set({}, 1, timer.cancelAll) timer.isActive(timer) collectgarbage('collect')",
    "w = crypt.make_key('133457799bbcdff1') crypt.set_des_key(w, {}) c = crypt.des_chunk_hex(w) "
    "crypt.set_des_key(w, 1) p = crypt.des_chunk_hex(c or '') crypt.set_des_key(nil, nil) crypt.des_chunk_hex(-1)",
    "b = crypt.encrypt_pin('4111111111111111', 1234, crypt.make_key('0123456789ABCDEF')) "
    "crypt.encrypt_pin(41111, '12345678901234', '') crypt.make_key(string.rep('F', 16), 1) crypt.make_key(b)",
    "local t = {1, {a = 'x'}} t[2].up = t pcall(journ.send, t, 7, 'M') journ.send({2, tostring}, 65537, 'M') "
    "journ.send({}, 'x') journ.send({'\\1', {[{}] = 1}}, 7, 'M', 'SECURE', {}) journ.send({n = 1}, 7, 'M', 'AUDITABLE') "
    "g = journ.get('GUID-PROBE') g = journ.get() g = {journ.is_valid(), journ.source(), journ.suppression()} "
    "journ.send({1, {a = t}}, 7, 'M')",
    "tran.set('f', 'v', {}, nil, 'x') tran.set('f') tran.set({}, 1) f = tran.get('f', {}) tran.rollback({}) "
    "tran.rollback('printed') tran.add_product({[{}] = 1, q = {}, d = 'D'}) tran.add_product(5) "
    "f = tran.get_fields() f = tran.get_line(-1) tran.vvm_used('k') tran.vvm_set_result(nil, 'x') "
    "tran.barcode_resolved({}) tran.enable_product_scan('x') f = tran.get_persistent({}) tran.rollback('ALL')",
};

const char *const fragments[] = {"end", "do", "(", ")", "{", "}", "..", "=", "local", "function", "return",
                                 "nil", "#", "[", "]", ",", "\"", "'", "--", "\\", "\0", "\x1bLua", "0x",
                                 "2147483648", "-", "%", "^", "..."};

std::string mutate(std::mt19937 &rng, const std::string &seed) {
  std::string s = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0: if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng()); break;
      case 1: if (at < s.size()) s.erase(at, 1 + rng() % 8); break;
      case 2: s.insert(at, fragments[rng() % std::size(fragments)]); break;
      case 3: s.insert(at, seeds[rng() % std::size(seeds)]); break;
      default: s.resize(at); break;
    }
  }
  return s;
}

std::string random_text(std::mt19937 &rng) {
  const char *const known[] = {"ext_in", "ext_out", "ext_html", "shop", "store", "_G", "string", "print",
                               "a", "name", "1", "", "__index"};
  if (rng() % 4) return known[rng() % std::size(known)];
  std::string s(rng() % 12, '\0');
  for (char &c : s) c = static_cast<char>(1 + rng() % 255);
  return s;
}

void random_host_call(std::mt19937 &rng) {
  const auto &slave = engine().slave();
  const std::string root = random_text(rng), name = random_text(rng), value = random_text(rng);
  const uint8_t *out_name = nullptr, *out_value = nullptr;
  switch (rng() % 4) {
    case 0: slave.slave_put_lua_value(u8(root.c_str()), u8(name.c_str()), u8(value.c_str())); break;
    case 1:
      slave.slave_put_lua_value(u8(root.c_str()), rng() % 2 ? u8(name.c_str()) : nullptr, nullptr);
      break;
    case 2:
      slave.slave_get_lua_value(u8(root.c_str()), static_cast<uint16_t>(rng() % 8), &out_name, &out_value);
      if (out_name) (void)std::string(reinterpret_cast<const char *>(out_name));
      break;
    default: slave.slave_get_lua_value_by_name(u8(root.c_str()), u8(name.c_str()), &out_value); break;
  }
  // A text handed out is readable whole until the next call.
  if (out_value) (void)std::string(reinterpret_cast<const char *>(out_value));
}

std::set<std::string> global_names() {
  lua_State *L = scriptlet_get();
  std::set<std::string> names;
  lua_pushnil(L);
  while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) names.insert(lua_tostring(L, -2));
    lua_pop(L, 1);
  }
  return names;
}

// A mangled script may keep all of the interpreter's memory in a global,
// and then no script runs until it lets go: the bound guards the engine,
// not one script from another. The loop's host lets go for it.
void forget_new_globals(const std::set<std::string> &standard) {
  lua_State *L = scriptlet_get();
  const std::set<std::string> now = global_names();
  for (const std::string &name : now) {
    if (standard.count(name)) continue;
    lua_pushstring(L, name.c_str());
    lua_pushnil(L);
    lua_rawset(L, LUA_GLOBALSINDEX);
  }
  // Protected: a finaliser a script left may raise an error.
  if (lua_cpcall(L, [](lua_State *state) { return lua_gc(state, LUA_GCCOLLECT, 0); }, nullptr) != 0) lua_pop(L, 1);
}

TEST(ScriptletFuzz, MangledScriptsAndHostCallsNeverCostTheNextReceipt) {
  // With a key-encryption key the crypt calls go all the way; the probe
  // checks that DES still answers right after them.
  std::filesystem::create_directories(engine().data_dir() + "crypt");
  std::ofstream(engine().data_dir() + "crypt/kek") << "3C9E0A5172F4D8B6E1207C4F9A35D6B8";
  std::filesystem::permissions(engine().data_dir() + "crypt/kek",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  store_image({{"PROBE",
                "probe.ok = 1 crypt.set_des_key(crypt.make_key('133457799BBCDFF1'), 0) "
                "probe.des = crypt.des_chunk_hex('0123456789ABCDEF')",
                "GUID-PROBE"}},
              3);
  const int iterations = std::getenv("SCRIPTLET_FUZZ_ITERATIONS") ? std::atoi(std::getenv("SCRIPTLET_FUZZ_ITERATIONS")) : 300;
  const std::set<std::string> standard = global_names();
  std::mt19937 rng(20261214);
  int statuses[6] = {};  // how the runs ended: 0 ok, 2 run error, 3 load error, 4 memory
  for (int i = 0; i < iterations; ++i) {
    // Every tenth script is a seed as it stands, so each of them runs too.
    std::string script = i % 10 == 0 ? seeds[(i / 10) % std::size(seeds)] : mutate(rng, seeds[rng() % std::size(seeds)]);
    const int status = run(script, static_cast<uint16_t>(rng() % 4));
    ASSERT_TRUE(status >= 0 && status <= 5) << status;
    ++statuses[status];
    for (int c = 0; c < 3; ++c) random_host_call(rng);
    if (i % 25 != 24) continue;
    // The host makes a fresh table the probe writes into: whatever the
    // mangled scripts did to the globals, the receipt prints whole and its
    // script runs.
    SCOPED_TRACE("after script " + std::to_string(i) + ": " + script);
    forget_new_globals(standard);
    engine().slave().slave_put_lua_value(u8("probe"), nullptr, nullptr);
    const std::string job = receipt({"Milk 1.15", "PROBE", "TOTAL 1.15"});
    ASSERT_EQ(print(job), job);
    ASSERT_EQ(field("probe", "ok"), "1") << "interpreter memory " << scriptlet_memory_used();
    ASSERT_EQ(field("probe", "des"), "85E813540F0AB405");
    ASSERT_NE(scriptlet_get(), nullptr);
  }
  // The loop reached every way a run ends.
  EXPECT_GT(statuses[0], 0);
  EXPECT_GT(statuses[2], 0);
  EXPECT_GT(statuses[3], 0);
  EXPECT_GT(statuses[4], 0);
  const auto &lines = engine().debug_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
    return l.find("script stopped: more than ") != std::string::npos;
  }));
}

// Heavy calls, whose work is done in C, in random scripts: subjects of
// random size and content, repeated a random number of times or without
// end, some in a timer's callback. Every run and callback ends within the
// budget (the work counted, its charged bytes included, stays under the
// limit but for the last interval), a run that does not end by itself is
// stopped with an error, and the next receipt prints with its script.
const char *const heavy_calls[] = {
    "S:find('%b()')",
    "S:find(S .. 'b', 1, true)",
    "S:find('[' .. S .. ']')",
    "S:match('(.-)y$')",
    "S:gsub('x', 'yz')",
    "S:gsub('(x+)', T)",
    "string.rep(S, N)",
    "S .. S",
    "string.format('%s%q%d', S, S, N)",
    "S:upper()",
    "S:lower()",
    "S:reverse()",
    "S:sub(2)",
    "S:byte(1, N)",
    "string.char(unpack(B))",
    "table.concat(T, S)",
    "table.insert(T, 1, S)",
    "table.remove(T, 1)",
    "table.sort(T)",
    "table.maxn(T)",
    "tostring(S) .. tostring(T)",
    "tonumber(S)",
    "S < S",
    "loadstring(S)",
    "select('#', unpack(B))",
    "data.search_guid('GUID-PROBE', S)",
    "collectgarbage()",
};

std::string heavy_script(std::mt19937 &rng) {
  const char *const fillers[] = {"(", "x", " ", "a", "()", "x y"};
  const int size = 1 + static_cast<int>(rng() % 300000);
  std::string code = "local S = string.rep('" + std::string(fillers[rng() % std::size(fillers)]) + "', " +
                     std::to_string(size) + ") local N = " + std::to_string(rng() % 8000) +
                     " local B = {} for i = 1, " + std::to_string(rng() % 8000) +
                     " do B[i] = 65 end local T = {} for i = 1, " + std::to_string(rng() % 20000) +
                     " do T[i] = S:sub(1, " + std::to_string(rng() % 64) + ") end ";
  const bool in_timer = rng() % 4 == 0;
  if (in_timer) code += "timer.set('heavy', 10, function() ";
  code += rng() % 3 == 0 ? "while true do " : "for i = 1, " + std::to_string(1 + rng() % 400) + " do ";
  for (int c = 1 + static_cast<int>(rng() % 3); c > 0; --c)
    code += std::string("local r = ") + heavy_calls[rng() % std::size(heavy_calls)] + " ";
  return code + (in_timer ? "end end)" : "end");
}

// Scripts before may have taken standard libraries from the globals or
// given the globals a metatable; the loop's host puts back what it uses.
int reopen_libraries(lua_State *L) {
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_pushnil(L);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
  lua_pushcfunction(L, luaopen_base);
  lua_call(L, 0, 0);
  // A library opened again fills its first table, which may no longer be
  // the global of its name.
  const std::pair<const char *, lua_CFunction> libraries[] = {
      {"table", luaopen_table}, {"string", luaopen_string}, {"data", ldata_register}};
  for (const auto &[name, open] : libraries) {
    lua_pushcfunction(L, open);
    lua_pushstring(L, name);
    lua_call(L, 1, 1);
    lua_setglobal(L, name);
  }
  return 0;
}

// The count may pass its limit by a check's interval, and by the charge of
// the largest block the interpreter can take, counted at once.
constexpr int64_t COUNT_MOST = SCRIPTLET_INSTRUCTION_LIMIT + SCRIPTLET_HOOK_INTERVAL +
                               int64_t{SCRIPTLET_MEMORY_LIMIT / WORK_LUA_HEAP_BYTES_PER_INSTRUCTION};

TEST(ScriptletFuzz, HeavyCallsEndWithinTheBudgetAndTheNextReceiptPrints) {
  store_image({{"PROBE", "probe.ok = 1", "GUID-PROBE"}}, 4);
  ASSERT_EQ(lua_cpcall(scriptlet_get(), reopen_libraries, nullptr), 0);
  const int iterations = std::getenv("SCRIPTLET_FUZZ_ITERATIONS") ? std::atoi(std::getenv("SCRIPTLET_FUZZ_ITERATIONS")) : 40;
  std::mt19937 rng(20261215);
  int stopped = 0;
  for (int i = 0; i < iterations; ++i) {
    const std::string script = heavy_script(rng);
    SCOPED_TRACE("script " + std::to_string(i) + ": " + script);
    const size_t mark = debug_mark();
    const int status = run(script);
    EXPECT_LE(scriptlet_budget_used(), COUNT_MOST);
    const auto budget_errors = debug_since(mark, "script stopped: more than ");
    if (!budget_errors.empty()) ++stopped;
    if (script.find("timer.set") != std::string::npos) {
      EXPECT_EQ(status, 0);
      engine().run_for(50);  // the callback runs
      EXPECT_LE(scriptlet_budget_used(), COUNT_MOST);
    } else if (script.find("while true") != std::string::npos) {
      // Without end, only an error ends it: the budget's or one of the
      // call's own (2), or the memory bound's (4).
      EXPECT_TRUE(status == 2 || status == 4) << status;
    }
    engine().slave().slave_put_lua_value(u8("probe"), nullptr, nullptr);
    const std::string job = receipt({"Milk 1.15", "PROBE", "TOTAL 1.15"});
    ASSERT_EQ(print(job), job);
    ASSERT_EQ(field("probe", "ok"), "1") << "interpreter memory " << scriptlet_memory_used();
  }
  EXPECT_GT(stopped, 0) << "the loop reached the budget";
}

}  // namespace
