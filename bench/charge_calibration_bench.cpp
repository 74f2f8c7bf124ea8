// What the instruction budget's charges stand for on this machine: the time
// of a VM instruction, and the time of a byte copied or scanned, or of a step
// that is not a byte, in the C functions that charge their work through
// lua_charge. Each case is a Lua chunk run on the engine's own Lua (the
// patched 5.1.5, with the engine's allocator and a count hook as the
// budget's) that returns `run`, one benchmark iteration, and the units of
// work that `run` does. Before it is timed, `run` goes once under a count
// hook of interval 1 with the charges set aside, which gives its exact
// number of VM instructions and what the current charges add up to.
//
// Counters, per iteration unless said otherwise:
//   vm_instr           VM instructions
//   units              units of the case's work (bytes, values, steps)
//   charged_instr      instructions the current charges add for that work
//   ref_ns_per_instr   the typical instruction: median of the instruction
//                      loops, measured at start in this process
//   ns_per_unit        CPU time per unit, less the VM instructions at the
//                      typical instruction's time (instruction loops: the
//                      time per instruction)
//   units_per_instr    units that take the typical instruction's time: the
//                      charge's calibration (bytes or steps per instruction)
//   charge_over_cost   instructions counted now (VM and charged) over the
//                      instructions the time is worth: above 1, the script
//                      is stopped before its time is up
// Under valgrind the reference is not measured (time means nothing there);
// bench/charge_calibration.py runs each case under callgrind and makes the
// same figures from instruction counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

extern "C" {
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
}

#include "scriptlet/scriptlet_alloc.h"

// The charges' two ways into the count (ldo.c), wrapped at link time
// (-Wl,--wrap): every charge is added up, and while instructions are counted
// one by one the charges are set aside, so that the count hook sees VM
// instructions only.
extern "C" void __real_luaD_charge(lua_State *L, size_t bytes);
extern "C" void __real_luaD_chargelater(lua_State *L, size_t bytes);

namespace {

// LUAI_CHARGEBYTES and LUAI_CHARGESTEP as the patch has them now.
constexpr double CHARGE_BYTES = 8;
constexpr double CHARGE_STEP = 16;
constexpr int BUDGET_HOOK_INTERVAL = 1000;  // the budget's hook interval
constexpr size_t BYTES_PER_ITERATION = 4u << 20;  // byte cases: K ops of N bytes
constexpr int REFERENCE_RUNS = 7;

bool counting_one_by_one = false;
uint64_t charged_bytes = 0;
uint64_t hooked_instructions = 0;

}  // namespace

extern "C" void __wrap_luaD_charge(lua_State *L, size_t bytes) {
  charged_bytes += bytes;
  if (!counting_one_by_one) __real_luaD_charge(L, bytes);
}

extern "C" void __wrap_luaD_chargelater(lua_State *L, size_t bytes) {
  charged_bytes += bytes;
  if (!counting_one_by_one) __real_luaD_chargelater(L, bytes);
}

namespace {

void budget_hook(lua_State *L, lua_Debug *) { hooked_instructions += static_cast<uint64_t>(lua_gethookcount(L)); }

enum class Kind { instruction, copy, scan, step, gc, script };

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::instruction: return "instr";
    case Kind::copy: return "copy";
    case Kind::scan: return "scan";
    case Kind::step: return "step";
    case Kind::gc: return "gc";
    case Kind::script: return "script";
  }
  return "?";
}

struct Case {
  const char *name;
  Kind kind;
  const char *unit;  // one unit of the work, for the label
  // Chunk run with N, K (ops per iteration) and `noise` (2N + 8192 random
  // lower-case letters); it returns run and the units one run does.
  const char *code;
  std::vector<int> sizes;
  std::function<int(int)> ops;
  // table.sort charges one step per comparison and nothing else: its
  // comparisons are its charges.
  bool units_are_charged_steps = false;
};

int bytes_ops(int n) { return std::max(1, static_cast<int>(BYTES_PER_ITERATION / static_cast<size_t>(n))); }
std::function<int(int)> fixed_ops(int k) {
  return [k](int) { return k; };
}

// The heap the collector cases work on: a chain of records that a global
// keeps, each a small table with a string and a table of its own.
#define RECORD_HEAP                                                                                 \
  "for i = 1, N do\n"                                                                               \
  "  records = {name = 'item ' .. i, price = i, qty = 1, tags = {i, i + 1, i + 2}, next = records}\n" \
  "end\n"

const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      // Plain instructions: loops whose every instruction is counted.
      {"empty_for", Kind::instruction, "instruction", R"(
        return function() for i = 1, N do end end)",
       {100000}, fixed_ops(1)},
      {"arith_locals", Kind::instruction, "instruction", R"(
        return function()
          local a, b, c = 0, 1, 2
          for i = 1, N do
            a = a + i
            b = a * 3 - b
            c = b % 7 + c
            if c > 1000 then c = 0 end
          end
          return a + b + c
        end)",
       {100000}, fixed_ops(1)},
      {"table_fields", Kind::instruction, "instruction", R"(
        local t = {1, 2, 3, 4}
        local r = {price = 115, qty = 2, total = 0}
        return function()
          for i = 1, N do
            t[1] = t[2] + t[3]
            r.total = r.price * r.qty
            t[4] = r.total + i
          end
        end)",
       {100000}, fixed_ops(1)},
      {"globals", Kind::instruction, "instruction", R"(
        return function()
          count = 0
          for i = 1, N do
            count = count + 1
            last = i
          end
        end)",
       {100000}, fixed_ops(1)},
      {"lua_call", Kind::instruction, "instruction", R"(
        local function add(x, y) return x + y end
        return function()
          local s = 0
          for i = 1, N do s = add(s, i) end
          return s
        end)",
       {100000}, fixed_ops(1)},
      {"c_call", Kind::instruction, "instruction", R"(
        local type = type
        return function()
          local k
          for i = 1, N do k = type(i) end
          return k
        end)",
       {100000}, fixed_ops(1)},
      {"method_call", Kind::instruction, "instruction", R"(
        local account = {total = 0}
        function account:add(x) self.total = self.total + x end
        return function()
          for i = 1, N do account:add(i) end
        end)",
       {100000}, fixed_ops(1)},
      {"new_table", Kind::instruction, "instruction", R"(
        return function()
          local t
          for i = 1, N do t = {price = i} end
          return t
        end)",
       {100000}, fixed_ops(1)},
      {"short_concat", Kind::instruction, "instruction", R"(
        local name = 'item '
        return function()
          local s
          for i = 1, N do s = name .. i end
          return s
        end)",
       {100000}, fixed_ops(1)},
      {"append", Kind::instruction, "instruction", R"(
        return function()
          local t
          for i = 1, N do
            if i % 1000 == 1 then t = {} end
            t[#t + 1] = i
          end
          return t
        end)",
       {100000}, fixed_ops(1)},
      {"closure", Kind::instruction, "instruction", R"(
        return function()
          local f
          for i = 1, N do f = function() return i end end
          return f
        end)",
       {100000}, fixed_ops(1)},
      // A trigger script's mix (21 instructions a round).
      {"mix", Kind::instruction, "instruction", R"(
        local r = {price = 115, qty = 2, total = 0}
        local function add(x, y) return x + y end
        local type = type
        return function()
          local s = 0
          for i = 1, N do
            r.total = r.price * r.qty
            s = add(s, r.total)
            count = i
            if type(s) ~= 'number' then break end
          end
          return s
        end)",
       {100000}, fixed_ops(1)},

      // Bytes copied. Results differ from one op to the next where the
      // script would make new text, so that each is a new string.
      {"rep_1", Kind::copy, "byte", R"(
        local rep, char = string.rep, string.char
        local units = {}
        for c = 1, 255 do units[c] = char(c) end
        return function()
          for j = 1, K do
            serial = serial + 1
            local r = rep(units[serial % 255 + 1], N)
          end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"rep_64", Kind::copy, "byte", R"(
        local rep, sub = string.rep, string.sub
        local pieces = {}
        for c = 1, 255 do pieces[c] = sub(noise, c, c + 63) end
        return function()
          for j = 1, K do
            serial = serial + 1
            local r = rep(pieces[serial % 255 + 1], N / 64)
          end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"sub", Kind::copy, "byte", R"(
        local sub = string.sub
        return function()
          for j = 1, K do
            serial = serial + 1
            local from = serial % 4096 + 1
            local r = sub(noise, from, from + N - 1)
          end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"concat", Kind::copy, "byte", R"(
        local body = string.sub(noise, 1, N - 8)
        return function()
          for j = 1, K do
            serial = serial + 1
            local r = serial .. body
          end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"upper", Kind::copy, "byte", R"(
        local upper = string.upper
        local source = string.sub(noise, 1, N)
        return function()
          for j = 1, K do local r = upper(source) end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"table_concat", Kind::copy, "byte", R"(
        local concat, sub = table.concat, string.sub
        local pieces = {}
        for i = 1, N / 64 do pieces[i] = sub(noise, i, i + 63) end
        return function()
          for j = 1, K do local r = concat(pieces) end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"format_s", Kind::copy, "byte", R"(
        local format = string.format
        local big = string.sub(noise, 1, N - 8)
        return function()
          for j = 1, K do
            serial = serial + 1
            local r = format('%s%d', big, serial)
          end
        end, N * K)",
       {4096, 262144}, bytes_ops},

      // Bytes scanned.
      {"find_plain_rare", Kind::scan, "byte", R"(
        local find = string.find
        local s = string.sub(noise, 1, N)
        return function()
          for j = 1, K do local a = find(s, '#!', 1, true) end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"find_plain_frequent", Kind::scan, "byte", R"(
        local find = string.find
        local s = string.rep('x', N)
        return function()
          for j = 1, K do local a = find(s, 'xy', 1, true) end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"tonumber_blank", Kind::scan, "byte", R"(
        local tonumber = tonumber
        local s = string.rep(' ', N)
        return function()
          for j = 1, K do local a = tonumber(s) end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"compare_equal", Kind::scan, "byte", R"(
        local common = string.rep('x', N - 1)
        local a, b = common .. 'a', common .. 'b'
        return function()
          local r
          for j = 1, K do r = a < b end
          return r
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"loadstring_blank", Kind::scan, "byte", R"(
        local loadstring = loadstring
        local s = string.rep(' ', N)
        return function()
          for j = 1, K do local f = loadstring(s) end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"match_balance", Kind::scan, "byte", R"(
        local find = string.find
        local s = '(' .. string.sub(noise, 1, N - 2) .. ')'
        return function()
          for j = 1, K do local a = find(s, '%b()') end
        end, N * K)",
       {4096, 262144}, bytes_ops},
      {"match_class", Kind::scan, "byte", R"(
        local find = string.find
        local s = string.sub(noise, 1, N)
        return function()
          for j = 1, K do local a = find(s, '^%a*$') end
        end, N * K)",
       {4096, 262144}, bytes_ops},

      // Steps that are not bytes.
      {"unpack", Kind::step, "value pushed", R"(
        local unpack = unpack
        local t = {}
        for i = 1, N do t[i] = i end
        return function()
          for j = 1, K do local a = unpack(t) end
        end, N * K)",
       {1000}, fixed_ops(100)},
      {"select", Kind::step, "value moved", R"(
        local select, unpack = select, unpack
        local t = {}
        for i = 1, N do t[i] = i end
        local function pick(...)
          for j = 1, K do local x = select(2, ...) end
        end
        return function() pick(unpack(t)) end, N * K)",
       {1000}, fixed_ops(100)},
      {"insert_remove", Kind::step, "element moved", R"(
        local insert, remove = table.insert, table.remove
        local t = {}
        for i = 1, N do t[i] = i end
        return function()
          for j = 1, K do
            insert(t, 1, j)
            remove(t, 1)
          end
        end, 2 * N * K)",
       {1000}, fixed_ops(20)},
      {"sort", Kind::step, "comparison", R"(
        local sort = table.sort
        local source, t = {}, {}
        local x = 12345
        for i = 1, N do x = x * 1103515245 + 12345; source[i] = x end
        return function()
          for j = 1, K do
            for i = 1, N do t[i] = source[i] end
            sort(t)
          end
        end)",
       {1000}, fixed_ops(4), true},
      // Every start backtracks over the rest: (N+1)(N+2)/2 + N + 1 calls of
      // the matcher, each one pattern item.
      {"match_backtrack", Kind::step, "match call", R"(
        local find = string.find
        local s = string.rep('x', N)
        return function()
          for j = 1, K do local a = find(s, 'x*y') end
        end, ((N + 1) * (N + 2) / 2 + N + 1) * K)",
       {1000}, fixed_ops(2)},
      // t[1..N] in the hash part (a constructor sizes it, so no rehash moves
      // them into the array) and keys at every power of two above N: the
      // border search doubles past the largest number and falls back to its
      // linear walk, 31 lookups and then N + 1.
      {"len_walk", Kind::step, "walk step", R"(
        local parts = {'return {'}
        for i = 1, N do parts[#parts + 1] = '[' .. i .. ']=true,' end
        local p = 1
        while true do
          if p > N then parts[#parts + 1] = '[' .. p .. ']=true,' end
          if p == 1073741824 then break end
          p = p * 2
        end
        parts[#parts + 1] = '}'
        local t = loadstring(table.concat(parts))()
        if #t ~= N then error('the border search did not walk: ' .. #t) end
        return function()
          local n
          for j = 1, K do n = #t end
          return n
        end, (N + 32) * K)",
       {1000, 10000}, fixed_ops(100)},

      // The collector. A step at a step multiplier of 1000 does at least
      // (1024 / 100) * 1000 = 10,000 of its work units (bytes traversed,
      // 10 a swept object) and overshoots by at most one object.
      {"gc_step", Kind::gc, "work unit", RECORD_HEAP R"(
        collectgarbage('setstepmul', 1000)
        collectgarbage('collect')
        local heap = collectgarbage('count') * 1024
        return function()
          for j = 1, K do collectgarbage('step') end
        end, 10000 * K, heap)",
       {5000}, fixed_ops(20)},
      {"gc_full", Kind::gc, "heap byte", RECORD_HEAP R"(
        collectgarbage('collect')
        local heap = collectgarbage('count') * 1024
        return function()
          for j = 1, K do collectgarbage('collect') end
        end, heap * K, heap)",
       {5000}, fixed_ops(2)},
      // With the pause at 0 and no step limit, every allocation runs the
      // collector over the whole heap: a cycle an instruction.
      {"gc_pause0_alloc", Kind::gc, "heap byte", RECORD_HEAP R"(
        collectgarbage('setpause', 0)
        collectgarbage('setstepmul', 0)
        collectgarbage('collect')
        local heap = collectgarbage('count') * 1024
        return function()
          local t
          for j = 1, K do t = {} end
          return t
        end, heap * K, heap)",
       {5000}, fixed_ops(4)},

      // A text built by appending 4,000 pieces of 50 bytes: 200 KB built,
      // 50 * (1 + 2 + ... + 4000) = 400,100,000 bytes copied.
      {"concat_4000x50", Kind::script, "byte", R"(
        local rep = string.rep
        return function()
          local s, x = '', rep('y', 50)
          for i = 1, 4000 do s = s .. x end
          return #s
        end, 400100000)",
       {1}, fixed_ops(1)},
  };
  return all;
}

uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::string noise_text(int n) {
  std::string s(static_cast<size_t>(n) * 2 + 8192, 'a');
  uint32_t x = 2463534242u;
  for (char &c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  return s;
}

int call_run(lua_State *L, int run_ref) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, run_ref);
  return lua_pcall(L, 0, 0, 0);
}

}  // namespace

// One timed iteration; named for callgrind's --toggle-collect.
[[gnu::noinline]] int calibration_timed_run(lua_State *L, int run_ref) { return call_run(L, run_ref); }

namespace {

// One case's interpreter, set up and ready to run.
class CaseState {
 public:
  CaseState(const Case &c, int n) : case_(c) {
    L_ = lua_newstate(scriptlet_lua_alloc, nullptr);
    if (!L_) {
      error_ = "no Lua state";
      return;
    }
    luaL_openlibs(L_);
    lua_sethook(L_, budget_hook, LUA_MASKCOUNT, BUDGET_HOOK_INTERVAL);
    const std::string code = std::string("local N, K, noise = ...\nlocal serial = 0\n") + c.code;
    if (luaL_loadbuffer(L_, code.data(), code.size(), c.name) != 0) {
      error_ = message("the chunk does not load");
      return;
    }
    lua_pushinteger(L_, n);
    lua_pushinteger(L_, c.ops(n));
    const std::string noise = noise_text(n);
    lua_pushlstring(L_, noise.data(), noise.size());
    if (lua_pcall(L_, 3, 3, 0) != 0) {
      error_ = message("the chunk failed");
      return;
    }
    units_ = lua_tonumber(L_, -2);
    heap_bytes_ = lua_tonumber(L_, -1);
    lua_pop(L_, 2);
    run_ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
  }
  ~CaseState() {
    if (L_) lua_close(L_);
  }
  CaseState(const CaseState &) = delete;
  CaseState &operator=(const CaseState &) = delete;

  lua_State *state() const { return L_; }
  int run_ref() const { return run_ref_; }
  const std::string &error() const { return error_; }
  bool ok() const { return error_.empty(); }
  double heap_bytes() const { return heap_bytes_; }

  // One run with every VM instruction counted and the charges set aside:
  // its instructions, its units and its charges in bytes.
  bool count() {
    const uint64_t instructions_before = hooked_instructions;
    const uint64_t charges_before = charged_bytes;
    counting_one_by_one = true;
    lua_sethook(L_, budget_hook, LUA_MASKCOUNT, 1);
    const int status = call_run(L_, run_ref_);
    lua_sethook(L_, budget_hook, LUA_MASKCOUNT, BUDGET_HOOK_INTERVAL);
    counting_one_by_one = false;
    if (status != 0) {
      error_ = message("run failed");
      return false;
    }
    vm_instructions_ = static_cast<double>(hooked_instructions - instructions_before);
    charged_ = static_cast<double>(charged_bytes - charges_before);
    if (case_.kind == Kind::instruction) units_ = vm_instructions_;
    if (case_.units_are_charged_steps) units_ = charged_ / CHARGE_STEP;
    return true;
  }

  double vm_instructions() const { return vm_instructions_; }
  double units() const { return units_; }
  double charged_instructions() const { return charged_ / CHARGE_BYTES; }
  // The error on top of the stack, or `otherwise`.
  std::string message(const char *otherwise) const {
    const char *text = lua_tostring(L_, -1);
    return text ? text : otherwise;
  }

 private:
  const Case &case_;
  lua_State *L_ = nullptr;
  int run_ref_ = LUA_NOREF;
  std::string error_;
  double units_ = 0;
  double heap_bytes_ = 0;
  double vm_instructions_ = 0;
  double charged_ = 0;
};

// The time of a typical instruction: each instruction loop's median of a few
// runs, and the median of those.
double measure_reference() {
  std::vector<double> per_loop;
  for (const Case &c : cases()) {
    if (c.kind != Kind::instruction) continue;
    CaseState s(c, c.sizes.front());
    if (!s.ok() || !s.count()) continue;
    std::vector<double> runs;
    for (int i = 0; i < REFERENCE_RUNS; ++i) {
      const uint64_t t0 = thread_cpu_ns();
      if (call_run(s.state(), s.run_ref()) != 0) break;
      runs.push_back(static_cast<double>(thread_cpu_ns() - t0) / s.vm_instructions());
    }
    if (runs.empty()) continue;
    std::sort(runs.begin(), runs.end());
    per_loop.push_back(runs[runs.size() / 2]);
  }
  if (per_loop.empty()) return 0;
  std::sort(per_loop.begin(), per_loop.end());
  return per_loop[per_loop.size() / 2];
}

double reference_ns_per_instr() {
  static const double reference = RUNNING_ON_VALGRIND ? 0 : measure_reference();
  return reference;
}

void run_case(benchmark::State &state, const Case &c, int n) {
  const double reference = reference_ns_per_instr();
  CaseState s(c, n);
  if (!s.ok() || !s.count()) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  if (call_run(s.state(), s.run_ref()) != 0) {  // warm, as the timed runs
    state.SkipWithError(s.message("warm-up run failed").c_str());
    return;
  }
  uint64_t cpu_ns = 0;
  for (auto _ : state) {
    const uint64_t t0 = thread_cpu_ns();
    const int status = calibration_timed_run(s.state(), s.run_ref());
    cpu_ns += thread_cpu_ns() - t0;
    if (status != 0) {
      state.SkipWithError(s.message("run failed").c_str());
      break;
    }
  }
  if (state.error_occurred()) return;
  const double per_run = static_cast<double>(cpu_ns) / static_cast<double>(state.iterations());
  const double instr = s.vm_instructions();
  const double units = s.units();
  state.counters["vm_instr"] = instr;
  state.counters["units"] = units;
  state.counters["charged_instr"] = s.charged_instructions();
  if (s.heap_bytes() > 0) state.counters["heap_bytes"] = s.heap_bytes();
  state.SetLabel(std::string(kind_name(c.kind)) + " " + c.unit);
  if (reference <= 0 || units <= 0) return;
  state.counters["ref_ns_per_instr"] = reference;
  const bool plain = c.kind == Kind::instruction;
  const double ns_per_unit = plain ? per_run / instr : (per_run - instr * reference) / units;
  state.counters["ns_per_unit"] = ns_per_unit;
  if (!plain && ns_per_unit > 0) state.counters["units_per_instr"] = reference / ns_per_unit;
  state.counters["charge_over_cost"] = (instr + s.charged_instructions()) * reference / per_run;
  if (std::string(c.name) == "mix") state.counters["ms_per_10M_instr"] = per_run / instr * 1e7 / 1e6;
}

void register_cases() {
  for (const Case &c : cases()) {
    for (int n : c.sizes) {
      std::string name = std::string(kind_name(c.kind)) + "/" + c.name;
      if (c.kind != Kind::instruction && c.kind != Kind::script) name += "/" + std::to_string(n);
      benchmark::RegisterBenchmark(name.c_str(), [&c, n](benchmark::State &state) { run_case(state, c, n); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_cases();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
