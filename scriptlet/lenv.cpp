// `env`: the terminal, its clock, the host's alert images and engine events.
#include <cstdio>

#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/script_args.h"

namespace {

int posid(lua_State *L) {
  char text[12];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(slave_id()));
  lua_pushstring(L, text);
  return 1;
}

int print_mode(lua_State *L) {
  const bool duplicate = (config->parseOpts & PARSE_SUPPRESSED_MODE) != 0 || slave_suppress_req() != 0;
  lua_pushstring(L, duplicate ? "DUPLICATE" : "ALL");
  return 1;
}

int get_heap_stats(lua_State *L) {
  heap_stats_t stats;
  heap_get_stats(&stats);
  for (uint32_t value : {stats.used, stats.max, stats.allocs, stats.frees})
    lua_pushinteger(L, static_cast<lua_Integer>(value));
  return 4;
}

int push_time(lua_State *L, const rtc_t &t) {
  for (int value : {int{t.year}, int{t.mon}, int{t.mday}, int{t.hour}, int{t.min}, int{t.sec}, int{t.wday}})
    lua_pushinteger(L, value);
  return 7;
}

int get_time_local(lua_State *L) {
  rtc_t t;
  rtc_localtime(&t);
  return push_time(L, t);
}

int get_time_utc(lua_State *L) {
  rtc_t t;
  rtc_utctime(&t);
  return push_time(L, t);
}

// A heap dump writes a line for every live block, two numbers formatted in
// each: the lines are charged before they are written.
constexpr size_t DUMP_LINE_CHARGE = 2 * LUAI_CHARGENUM2STR + 40 * LUAI_CHARGEBYTE;

size_t live_blocks;
void count_block(const heap_block_info_t *) { ++live_blocks; }

int dump_heap(lua_State *L) {
  live_blocks = 0;
  heap_traverse_blocks(0, count_block);
  lua_charge(L, live_blocks * DUMP_LINE_CHARGE);
  filter_dump_heap(script_int_arg(L, 1));
  return 0;
}

int get_site_param(lua_State *L) {
  const char *name = script_text_arg(L, 1);
  const char *value = name ? find_param(name) : nullptr;
  if (value)
    lua_pushstring(L, value);
  else
    lua_pushnil(L);
  return 1;
}

// The heap keeps no trace; were it to, each line would go to the printer.
void trace_to_printer(const heap_block_info_t *info) {
  Print(PRNPORT, "%s\r\n", info && info->ud ? static_cast<const char *>(info->ud) : "");
}

int trace_heap(lua_State *) {
  heap_set_tracer(trace_to_printer);
  heap_check("CHK");
  return 0;
}

int force_signs_negative(lua_State *L) {
  if (lua_gettop(L) >= 1) filter_force_signs((script_int_arg(L, 1) & 0xFF) != 0);
  return 0;
}

int is_online(lua_State *L) {
  lua_pushinteger(L, net_is_active() ? 1 : 0);
  return 1;
}

int is_idle(lua_State *L) {
  lua_pushinteger(L, filterIdle() ? 1 : 0);
  return 1;
}

int set_alert_image_(lua_State *L) {
  if (lua_gettop(L) != 2) return 0;
  const char *guid = script_text_arg(L, 1);
  const char *token = script_text_arg(L, 2);
  if (guid && token) set_alert_image(guid, token);
  return 0;
}

int display_alert_image_(lua_State *L) {
  if (lua_gettop(L) != 5) return 0;
  const char *token = script_text_arg(L, 4);
  if (!token) return 0;
  display_alert_image(script_int_arg(L, 1), script_int_arg(L, 2), script_int_arg(L, 3), token,
                      lua_toboolean(L, 5) ? 1 : 0);
  return 0;
}

int activation_output(lua_State *L) {
  if (lua_gettop(L) != 1) return 0;
  if (const char *guid = script_text_arg(L, 1)) devmgr_set_activation(guid);
  return 0;
}

int event(lua_State *L) {
  if (lua_gettop(L) != 1) return 0;
  size_t length = 0;
  if (const char *name = script_text_arg(L, 1, &length)) {
    lua_charge(L, length * LUAI_CHARGEBYTE);  // matched against the event triggers
    filter_event(name);
  }
  return 0;
}

const luaL_Reg functions[] = {
    {"posid", posid},
    {"print_mode", print_mode},
    {"get_heap_stats", get_heap_stats},
    {"get_time_local", get_time_local},
    {"get_time_utc", get_time_utc},
    {"dump_heap", dump_heap},
    {"get_site_param", get_site_param},
    {"trace_heap", trace_heap},
    {"force_signs_negative", force_signs_negative},
    {"is_online", is_online},
    {"is_idle", is_idle},
    {"set_alert_image", set_alert_image_},
    {"display_alert_image", display_alert_image_},
    {"activation_output", activation_output},
    {"event", event},
    {nullptr, nullptr},
};

}  // namespace

int lenv_register(lua_State *L) {
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}
