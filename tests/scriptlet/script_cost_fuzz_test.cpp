// Every function a script can call, core and libraries, looped with hostile
// arguments (big texts and tables, counts at the edge of the range, values
// whose metamethods never end, functions that never return) in scripts run
// by receipts through the loaded engine: every run ends within its bound of
// CPU, whatever the function does, and the next receipt prints whole.
// SCRIPT_COST_FUZZ_RUNS sets how many scripts run (the routine run takes a
// sample); each run's CPU time is printed when it is high, and
// SCRIPT_COST_FUZZ_TRACE names each function before its run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_time.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "script_image.h"

namespace {

using script_image::receipt;
using script_image::Script;

const char *const functions[] = {
    // the base library and its coroutine table
    "assert", "collectgarbage", "dofile", "error", "gcinfo", "getfenv", "getmetatable", "ipairs", "load", "loadfile",
    "loadstring", "next", "pairs", "pcall", "rawequal", "rawget", "rawset", "select", "setfenv", "setmetatable",
    "tonumber", "tostring", "type", "unpack", "xpcall", "newproxy", "coroutine.create", "coroutine.resume",
    "coroutine.running", "coroutine.status", "coroutine.wrap", "coroutine.yield",
    // string and table
    "string.byte", "string.char", "string.dump", "string.find", "string.format", "string.gmatch", "string.gsub",
    "string.len", "string.lower", "string.match", "string.rep", "string.reverse", "string.sub", "string.upper",
    "table.concat", "table.insert", "table.maxn", "table.remove", "table.sort", "table.foreach", "table.foreachi",
    "table.getn", "table.setn",
    // the engine's libraries
    "env.posid", "env.print_mode", "env.get_heap_stats", "env.get_time_local", "env.get_time_utc", "env.dump_heap",
    "env.get_site_param", "env.trace_heap", "env.force_signs_negative", "env.is_online", "env.is_idle",
    "env.set_alert_image", "env.display_alert_image", "env.activation_output", "env.event", "system.persist",
    "system.version", "system.heap", "system.random", "system.log", "kbd.output", "kbd.lock", "kbd.unlock",
    "scan.output", "data.search_guid", "print.guid", "print.objects", "print.string", "print.debug", "print.test",
    "print.clear_feeds", "print.has_printed", "print.voucher_after_receipt", "print.render", "tran.set", "tran.get",
    "tran.set_persistent", "tran.get_persistent", "tran.force_print", "tran.force_suppress", "tran.force_duplicate",
    "tran.rollback", "tran.vvm_result", "tran.vvm_set_result", "tran.cancel_doc", "tran.is_suppressed",
    "tran.is_receipt", "tran.get_line", "tran.barcode_resolved", "tran.vvm_used", "tran.get_fields",
    "tran.enable_product_scan", "tran.product_scan_enabled", "tran.add_product", "journ.get", "journ.send",
    "journ.is_valid", "journ.source", "journ.suppression", "timer.set", "timer.cancel", "timer.cancelAll",
    "timer.isActive", "crypt.set_des_key", "crypt.des_chunk_hex", "crypt.make_key", "crypt.encrypt_pin",
};

// What the arguments are drawn from; the names are set up by every script.
const char *const arguments[] = {
    "nil", "true", "0", "-1", "1", "7", "65537", "2147483647", "-2147483648", "''", "'%s%d'", "'(.-)%1$'",
    "'a*b*c*d*e*f'", "S", "P", "K", "i", "i .. S:sub(1, 100)", "T", "H", "D", "M", "{}", "{M}", "L", "E", "F", "C",
    "tostring", "'collect'", "'step'", "'setpause'", "'setstepmul'", "'GUID-DATA'", "'#1'", "'LOG:' .. S",
};

const char *const setup =
    "local S = string.rep('x', 200000) local P = string.rep('(', 20000) .. string.rep('%b()', 50) "
    "local K = string.rep('0123456789ABCDEF', 4096) "
    "local T = {} for i = 1, 20000 do T[i] = 'v' .. i end "
    "local H = {} for i = 1, 20000 do H['k' .. i] = 'v' .. i end "
    "local D = {} for k = 0, 30 do D[2 ^ k] = k end for i = 1, 5000 do D[i] = i end "
    "local L = function() while true do end end "
    "local E = function() error(setmetatable({}, {__tostring = L})) end "
    "local F = function(...) return ... end "
    "local M = setmetatable({}, {__index = L, __newindex = L, __call = L, __tostring = L, __eq = L, __lt = L, "
    "__le = L, __concat = L, __len = L, __unm = L, __add = L, __gc = L}) "
    "local C = coroutine.create(L) ";

std::string random_script(std::mt19937 &rng, const std::string &function) {
  std::string args;
  for (int n = static_cast<int>(rng() % 5); n > 0; --n)
    args += std::string(args.empty() ? "" : ", ") + arguments[rng() % std::size(arguments)];
  std::string call = rng() % 2 ? function + "(" + args + ")" : "pcall(" + function + (args.empty() ? "" : ", ") + args + ")";
  std::string loop = rng() % 2 ? "local i = 0 while true do i = i + 1 " : "for i = 1, " + std::to_string(1 + rng() % 100000) + " do ";
  return std::string(setup) + loop + call + " end";
}

TEST(ScriptCostFuzz, EveryCallWithHostileArgumentsEndsWithinItsBound) {
  enginehost::Options options;  // a shop's host: the heap's reports cost it nothing
  options.record_memtrack = false;
  options.track_live_blocks = false;
  enginehost::EngineHost host(options);
  const char *env = std::getenv("SCRIPT_COST_FUZZ_RUNS");
  const size_t runs = env ? static_cast<size_t>(std::atoi(env)) : 40;
  std::mt19937 rng(20261216);
  std::vector<Script> scripts;
  std::vector<std::string> names;
  for (size_t i = 0; i < runs; ++i) {
    // The whole list in turn, each function with fresh arguments each round.
    const std::string function = functions[(i + rng() % std::size(functions)) % std::size(functions)];
    scripts.push_back({"RUN" + std::to_string(i) + "X", random_script(rng, function), "GUID-RUN" + std::to_string(i)});
    names.push_back(function);
  }
  scripts.push_back({"ALIVE", "store = store or {} store.alive = (store.alive or 0) + 1", "GUID-ALIVE"});
  script_image::Extras extras;
  extras.data = {{"GUID-DATA", "1111 a\n2222 b\n3333 c\n"}};
  std::filesystem::create_directories(host.data_dir() + "data");
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img",
                                     imagebuild::stored_config(imagebuild::build_image(script_image::files(scripts, extras)), 1)));
  host.start();
  ASSERT_TRUE(host.run_until_idle());
  double longest = 0;
  for (size_t i = 0; i < runs; ++i) {
    SCOPED_TRACE(scripts[i].code);
    host.output(1).clear();
    const std::string job = receipt({"Milk 1.15", scripts[i].word, "TOTAL 1.15"});
    if (std::getenv("SCRIPT_COST_FUZZ_TRACE")) std::fprintf(stderr, "run %zu: %s\n", i, names[i].c_str());
    const double before = thread_cpu_seconds();
    host.feed(0, job);
    EXPECT_TRUE(host.run_until_idle());
    const double spent = thread_cpu_seconds() - before;
    longest = std::max(longest, spent);
    if (spent > RUN_CPU_BOUND_SECONDS / 6) std::printf("%.3f s of CPU: %s\n", spent, names[i].c_str());
    EXPECT_LT(spent, RUN_CPU_BOUND_SECONDS) << names[i];
    EXPECT_EQ(host.output(1), job);
    host.output(1).clear();
    const std::string next = receipt({"Bread 2.40", "ALIVE", "TOTAL 2.40"});
    host.feed(0, next);
    ASSERT_TRUE(host.run_until_idle());
    ASSERT_EQ(host.output(1), next) << "after " << names[i];
  }
  const uint8_t *alive = nullptr;
  host.slave().slave_get_lua_value_by_name(reinterpret_cast<const uint8_t *>("store"),
                                           reinterpret_cast<const uint8_t *>("alive"), &alive);
  EXPECT_EQ(alive ? std::string(reinterpret_cast<const char *>(alive)) : "", std::to_string(runs));
  std::printf("longest run: %.3f s of CPU\n", longest);
}

}  // namespace
